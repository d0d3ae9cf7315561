// The script part of a folder scan: which files inside the folder the configuration's
// texts refer to, plus the files of .claude/hooks, each with the SHA-256 of its bytes.
// Internal to the folder-trust component and its tests. Reads only; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rezaza::workspacetrust::internal {

// The words of one configuration text that may name a file: $CLAUDE_PROJECT_DIR (also in
// braces) stands for `folder`; quotes and backslashes are dropped; the text is split at
// blanks and shell punctuation; of each word only what follows its last "=" and precedes
// its first ":" is kept, without trailing "*".
std::vector<std::string> candidateTokens(std::string_view text, std::string_view folder);

struct ScriptScan {
  // Relative path to 64 hex digits, "missing" or "unreadable"; at most kMaxScriptFiles.
  std::map<std::string, std::string> table;
  std::vector<std::string> watch;  // absolute paths, ascending
  bool over_limit = false;         // an entry or byte past the limits was refused
};

// Hashes every regular file inside the canonical `folder` that a token of `texts` names (a
// path that does not exist is recorded as "missing" when the word looks like a path), then
// every file of .claude/hooks. Words beginning with "~" or "-", URLs and paths outside the
// folder are never looked at. At most kMaxScriptBytes bytes are read in all.
ScriptScan scanScripts(const std::string& folder, const std::vector<std::string>& texts);

}  // namespace rezaza::workspacetrust::internal

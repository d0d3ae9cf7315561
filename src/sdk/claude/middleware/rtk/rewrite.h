// Rewriting of shell commands so that known commands run through the rtk tool:
// "git status && npm test" becomes "rtk git status && rtk npm test".
// Pure functions on text; safe from any thread. Depends on the standard library only, so
// the fuzz target can build it with any compiler.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace rezaza::sdk::claude::middleware::rtk {

using NameSet = std::set<std::string, std::less<>>;

// The 38 command names that are rewritten unless a hook is given others.
const NameSet& DefaultCommands();
// The words that may stand in front of the real command and are stepped over (sudo, env,
// time, nice, ionice, stdbuf, command, exec).
const NameSet& WrapperWords();

struct RewriteRules {
  std::string binary = "rtk";             // the tool's program name
  NameSet commands = DefaultCommands();   // command names that are rewritten
  NameSet blocked;                        // command names never rewritten
  bool ultra_compact = false;             // insert "<binary> -u" instead of "<binary>"
};

// `command` with the tool put in front of every segment whose command word is one of
// `rules.commands` (and not blocked). When no segment changes, the result is `command`
// byte for byte. A rewritten segment has its words joined by single blanks; the blanks
// around segments and separators stay as written.
std::string RewriteCommand(const RewriteRules& rules, std::string_view command);

}  // namespace rezaza::sdk::claude::middleware::rtk

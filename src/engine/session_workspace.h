// Following the folder an agent works in: which tool calls may move it, the folder each such
// call is predicted to work in, and where its result says it went. The session manager
// (session_workspace.cpp) uses these on every message of a turn; the other backends call
// them for their own shell items.
//
// Threads: free functions without state, safe from any thread. Matching is done with RE2, so
// a command of any length is read in linear time; no input makes them throw.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/claude/types/content_blocks.h"
#include "sdk/claude/types/json_value.h"

namespace rezaza::server::agents::internal {

// Most tool calls of one session whose results are awaited; calls past it are not followed
// (the periodic branch refresh still sees where they went).
inline constexpr std::size_t kMaxPendingWorkspaceTools = 1024;

// One tool result of a user message: the call it answers, its content (any JSON shape) and
// whether it reports an error (false when not stated).
struct ToolResultRef {
  std::string ID;
  sdk::claude::types::Json Content;
  bool IsError = false;
};

// "Bash", "bash", "exec_command", "EnterWorktree", or a name ending in "__Bash".
bool isWorkspaceTool(std::string_view name);

// The folder a shell tool call will work in, from its input object and the session's folder:
// an explicit "cwd", "workdir" or "working_directory" (relative ones joined to the session's
// folder), moved by a leading `cd <dir>` or `git -C <dir>` of its "command" (else "cmd"),
// unwrapped by workspaceShellCommand. Relative words are joined and cleaned ("~" and
// variables are not expanded: a word holding "$" predicts nothing). Empty when neither an
// explicit folder nor a leading directory change is found.
std::string workspaceToolDirectory(const sdk::claude::types::Json& input, std::string_view session_dir);

// The script of `[/dir/](bash|zsh|sh) -c|-lc <script>` without its enclosing quotes, when the
// script is wholly enclosed in one kind of quote that it does not hold otherwise; else the
// command unchanged.
std::string workspaceShellCommand(std::string_view command);

// The tool results of a user message's content: tool-result blocks of a block list; in JSON
// form, every element of a list that is an object of "type" "tool_result" ("tool_use_id" and
// "is_error" read when they have the right kind). Text and every other shape: none.
std::vector<ToolResultRef> userToolResults(const std::variant<std::string, sdk::claude::types::ContentBlocks>& content);
std::vector<ToolResultRef> userToolResults(const sdk::claude::types::Json& content);

// The absolute folder a worktree-entering tool result names: the first answer of a list's
// elements; of an object its "worktree_path", "worktreePath", "cwd" or "path" beginning with
// "/", else its "text"; of a text the object it parses as, else its first "Worktree path:"
// line (any case; quotes and backquotes around the path dropped). Empty when none names an
// absolute path.
std::string enteredWorktreePath(const sdk::claude::types::Json& content);

}  // namespace rezaza::server::agents::internal

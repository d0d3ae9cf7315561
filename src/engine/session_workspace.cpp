// Following the folder and branch a session's agent works in.
#include "engine/session_workspace.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/files.h"
#include "base/json.h"
#include "base/time_value.h"
#include "base/try.h"
#include "engine/agent_session.h"
#include "engine/session_manager.h"
#include "git/session_git_run.h"
#include "logging/logger.h"
#include "policy/policy_text.h"

namespace rezaza::server::agents {

namespace types = sdk::claude::types;

namespace internal {

namespace {

// A tool result nests lists, objects and JSON texts; deeper than this is not a worktree.
constexpr int kMaxResultDepth = 16;

// A leading `cd [--] <dir>` or `git -C <dir>`, the word ending at white space, "&&", ";" or
// the end of the command.
const RE2& directoryChangePattern() {
  // The quoted and bare forms leave out characters the shell would expand, since the folder must
  // be known without running the command. `cd "my dir" && ls` captures "my dir" with its quotes;
  // `cd $HOME` does not match at all.
  static const RE2 re(R"(^\s*(?:cd\s+(?:--\s+)?|git\s+-C\s+)("[^"$`]+"|'[^']+'|[^\s;&|$`<>]+)(?:\s|&&|;|$))");
  return re;
}

const RE2& shellWrapperPattern() {
  // Matches a whole command such as `/bin/bash -lc 'ls'` and captures what follows the flag. The
  // dot does not match a newline, so a script of several lines is not taken as wrapped.
  static const RE2 re(R"(^(?:/[^ ]*/)?(?:bash|zsh|sh)\s+-(?:lc|c)\s+(.+)$)");
  return re;
}

// A missing key, a value that is not a string and an empty string all read as empty, so callers
// need only one test before trying the next key.
std::string nonEmptyText(const types::Json& input, const char* key) {
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

bool absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Folds ASCII letters only, which is enough for the fixed label it is compared with and does not
// depend on the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Gives nothing unless the block's type is "tool_result". A field that is missing or of the wrong
// type keeps the default of ToolResultRef instead of rejecting the block.
std::optional<ToolResultRef> resultOfObject(const types::Json& block) {
  if (!block.is_object()) return std::nullopt;
  auto type = block.find("type");
  if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "tool_result") {
    return std::nullopt;
  }
  ToolResultRef ref;
  if (auto id = block.find("tool_use_id"); id != block.end() && id->is_string()) ref.ID = id->get<std::string>();
  if (auto err = block.find("is_error"); err != block.end() && err->is_boolean()) ref.IsError = err->get<bool>();
  if (auto content = block.find("content"); content != block.end()) ref.Content = *content;
  return ref;
}

std::string worktreeOfText(const std::string& text, int depth);

// Searches depth first and returns the first absolute path, or an empty string. It and
// worktreeOfText call each other, because a text may itself hold a JSON object; each step down
// adds to the depth, which bounds the recursion.
std::string worktreeOf(const types::Json& value, int depth) {
  if (depth > kMaxResultDepth) return {};
  if (value.is_array()) {
    for (const auto& element : value) {
      if (std::string found = worktreeOf(element, depth + 1); !found.empty()) return found;
    }
    return {};
  }
  if (value.is_object()) {
    // The keys are tried in this order, and a relative value is passed over:
    // {"worktree_path":"wt","cwd":"/r/wt"} gives "/r/wt".
    for (const char* key : {"worktree_path", "worktreePath", "cwd", "path"}) {
      auto it = value.find(key);
      if (it != value.end() && it->is_string() && absolute(it->get_ref<const std::string&>())) {
        return it->get<std::string>();
      }
    }
    // Of an object's other members only "text" is followed, the one that holds the words of a text
    // block.
    if (auto text = value.find("text"); text != value.end()) return worktreeOf(*text, depth + 1);
    return {};
  }
  if (value.is_string()) return worktreeOfText(value.get_ref<const std::string&>(), depth);
  return {};
}

std::string worktreeOfText(const std::string& text, int depth) {
  // Only a JSON object is followed as JSON; any other text, a JSON array included, is read line by
  // line below.
  if (auto parsed = base::json::Parse(text); parsed.ok() && parsed->is_object()) return worktreeOf(*parsed, depth + 1);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t colon = line.find(':');
    // The line is split at its first colon, so the path may contain colons itself. "Worktree path:
    // `/r/wt`" gives "/r/wt" once the quotes are trimmed.
    if (colon == std::string_view::npos || !equalsIgnoreCase(TrimSpace(line.substr(0, colon)), "worktree path")) {
      continue;
    }
    std::string_view path = TrimSpace(line.substr(colon + 1));
    while (!path.empty() && (path.front() == '`' || path.front() == '"' || path.front() == '\'')) path.remove_prefix(1);
    while (!path.empty() && (path.back() == '`' || path.back() == '"' || path.back() == '\'')) path.remove_suffix(1);
    // A labelled line with a relative path does not end the search; a later line may still hold an
    // absolute one.
    if (absolute(path)) return std::string(path);
  }
  return {};
}

}  // namespace

// Only calls of these tools are remembered by observeWorkspaceMessage, so a folder change made
// through a tool of another name is not followed from its result. The suffix also admits a
// prefixed name such as "x__Bash".
bool isWorkspaceTool(std::string_view name) {
  return name == "Bash" || name == "bash" || name == "exec_command" || name == "EnterWorktree" ||
         name.ends_with("__Bash");
}

// Takes the script out of a shell wrapper so that its leading folder change can be seen: `bash -lc
// 'cd /r && ls'` becomes `cd /r && ls`. Whatever is not a wrapper around one quoted script comes
// back unchanged.
std::string workspaceShellCommand(std::string_view command) {
  const std::string_view trimmed = TrimSpace(command);
  re2::StringPiece script_piece;
  if (!RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), shellWrapperPattern(), &script_piece)) {
    return std::string(command);
  }
  const std::string_view script = TrimSpace(std::string_view(script_piece.data(), script_piece.size()));
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (script.size() >= 2 && (script.front() == '\'' || script.front() == '"') && script.back() == script.front()) {
    const std::string_view inner = script.substr(1, script.size() - 2);
    // The same quote inside means several quoted words or escaping, where cutting off the ends
    // would give a wrong script.
    if (inner.find(script.front()) == std::string_view::npos) return std::string(inner);
  }
  return std::string(command);
}

// Predicts the folder a call works in, or gives an empty string when the input names none. With
// the session in "/r", a workdir of "sub" and the command `cd lib && make`, the base becomes
// "/r/sub" and the result "/r/sub/lib".
std::string workspaceToolDirectory(const types::Json& input, std::string_view session_dir) {
  if (!input.is_object()) return {};
  std::string base_dir;
  bool explicit_dir = false;
  for (const char* key : {"cwd", "workdir", "working_directory"}) {
    if (std::string v = nonEmptyText(input, key); !v.empty()) {
      base_dir = std::move(v);
      explicit_dir = true;
      break;
    }
  }
  if (!explicit_dir) base_dir = std::string(session_dir);
  if (explicit_dir && !absolute(base_dir)) base_dir = base::JoinPath(session_dir, base_dir);

  std::string command = nonEmptyText(input, "command");
  if (command.empty()) command = nonEmptyText(input, "cmd");
  const std::string unwrapped = workspaceShellCommand(command);

  re2::StringPiece word_piece;
  // Without a leading folder change only a folder named in the input counts; the session's own
  // folder is not returned, as it would tell the caller nothing new.
  if (!RE2::PartialMatch(unwrapped, directoryChangePattern(), &word_piece)) return explicit_dir ? base_dir : "";
  const std::string_view word = trimQuotes(std::string_view(word_piece.data(), word_piece.size()));
  if (absolute(word)) return std::string(word);
  return base::JoinPath(base_dir, word);
}

// Content that is plain text holds no results. Blocks come either typed by the SDK or as an
// UnknownBlock with its raw JSON, and both end in the same ToolResultRef; raw JSON that does not
// parse is skipped.
std::vector<ToolResultRef> userToolResults(const std::variant<std::string, types::ContentBlocks>& content) {
  std::vector<ToolResultRef> out;
  const auto* blocks = std::get_if<types::ContentBlocks>(&content);
  if (blocks == nullptr) return out;
  for (const auto& block : *blocks) {
    if (const auto* result = dynamic_cast<const types::ToolResultBlock*>(block.get())) {
      out.push_back({.ID = result->ToolUseID, .Content = result->Content.get(), .IsError = result->IsError.value_or(false)});
    } else if (const auto* unknown = dynamic_cast<const types::UnknownBlock*>(block.get());
               unknown != nullptr && unknown->Type == "tool_result") {
      if (auto parsed = base::json::Parse(unknown->Raw); parsed.ok()) {
        if (auto ref = resultOfObject(*parsed)) out.push_back(std::move(*ref));
      }
    }
  }
  return out;
}

std::vector<ToolResultRef> userToolResults(const types::Json& content) {
  std::vector<ToolResultRef> out;
  if (!content.is_array()) return out;
  for (const auto& element : content) {
    if (auto ref = resultOfObject(element)) out.push_back(std::move(*ref));
  }
  return out;
}

std::string enteredWorktreePath(const types::Json& content) { return worktreeOf(content, 0); }

}  // namespace internal

void SessionManager::observeSessionWorkspace(const std::shared_ptr<AgentSession>& session,
                                             const std::string& directory) {
  if (directory.empty()) return;
  // The folder is inspected before the manager's lock is taken, so other sessions do not wait for
  // it.
  auto ws = internal::inspectSessionWorkspace(directory);
  if (!ws) return;
  {
    std::unique_lock lock(mu_);
    // An unchanged workspace ends here, which avoids a store write and a broadcast for each
    // repeated look.
    if (session->Options.Workspace == *ws && session->GitBranch == ws->Branch) return;
    // The branch is copied before the workspace is moved from in the next statement.
    session->GitBranch = ws->Branch;
    session->Options.Workspace = std::move(*ws);
  }
  // Runs after the manager's lock is released: state writes take the session's write lock first,
  // and holding the manager's lock here would reverse that order.
  persistSessionState(*session);
  broadcastSessionUpdate(session);
}

// Queues a look in a single slot per session, where an empty directory asks for a refresh. If "/a"
// and then "/b" arrive before the task takes the slot, only "/b" is looked at.
void SessionManager::observeSessionWorkspaceLater(const std::shared_ptr<AgentSession>& session,
                                                  std::string directory) {
  {
    std::lock_guard lock(session->workspace_look_mu);
    // A refresh reads the session's folder as the waiting look leaves it, so it adds nothing.
    if (!directory.empty() || !session->workspace_look_next) session->workspace_look_next = std::move(directory);
    // One task serves a session at a time; it will find the slot just filled.
    if (session->workspace_look_running) return;
    session->workspace_look_running = true;
  }
  // If no task can be started, the look runs on the calling thread. The running flag is already
  // set, so without this no later call would start one either.
  if (!spawnTask([this, session] { runWorkspaceLooks(session); }, true)) runWorkspaceLooks(session);
}

void SessionManager::runWorkspaceLooks(const std::shared_ptr<AgentSession>& session) {
  for (;;) {
    std::string directory;
    {
      std::lock_guard lock(session->workspace_look_mu);
      if (!session->workspace_look_next) {
        // Cleared under the same lock as the check for an empty slot, so a folder queued at this
        // moment is either taken by this loop or starts a new task.
        session->workspace_look_running = false;
        return;
      }
      directory = std::move(*session->workspace_look_next);
      // Moving the string out leaves the optional filled, so without the reset the loop would
      // never see an empty slot.
      session->workspace_look_next.reset();
    }
    bool live = false;
    {
      std::shared_lock lock(mu_);
      live = isLiveLocked(*session);
    }
    // An ended or deleted session keeps its stored state.
    if (!live) continue;
    if (workspace_look_probe_) workspace_look_probe_(directory);
    if (!directory.empty()) {
      observeSessionWorkspace(session, directory);
    } else if (auto refreshed = RefreshGitBranch(session->ID); !refreshed) {
      logging::Debug("Session {}: Failed to refresh git branch: {}", session->ID, refreshed.error().message());
    }
  }
}

// Follows one message: a system message's cwd is inspected at once, an assistant's tool calls are
// remembered by id, and a user message's results use up those entries. True means that some result
// gave no usable folder and the branch should be refreshed, which is left to the caller.
bool SessionManager::observeWorkspaceMessage(const std::shared_ptr<AgentSession>& session,
                                             const types::MessagePtr& message, WorkspaceLook look) {
  auto inspect = [&](const std::string& directory) {
    if (look == WorkspaceLook::kLater) {
      // An empty folder is dropped here because the queue would take it as a request for a
      // refresh.
      if (!directory.empty()) observeSessionWorkspaceLater(session, directory);
    } else {
      observeSessionWorkspace(session, directory);
    }
  };
  // The folder the CLI reports it works in is followed at once.
  if (const auto* sys = dynamic_cast<const types::SystemMessage*>(message.get())) {
    const auto& data = sys->Data.get();
    if (data.is_object()) {
      if (auto it = data.find("cwd"); it != data.end() && it->is_string()) {
        inspect(it->get<std::string>());
      }
    }
    return false;
  }

  // A call that may change folders: its predicted folder waits for the call's result.
  if (const auto* assistant = dynamic_cast<const types::AssistantMessage*>(message.get())) {
    // Most messages hold no such call: the session's folder is read (under the manager's
    // lock) only for one that does.
    std::optional<std::string> session_dir;
    // The calls are collected first, so the exclusive lock is taken once per message and not while
    // inputs are parsed.
    std::vector<std::pair<std::string, WorkspaceTool>> calls;
    for (const auto& block : assistant->Content) {
      const auto* use = dynamic_cast<const types::ToolUseBlock*>(block.get());
      if (use == nullptr || !internal::isWorkspaceTool(use->Name)) continue;
      if (!session_dir) {
        std::shared_lock lock(mu_);
        session_dir = session->Options.WorkingDirectory.value_or("");
      }
      calls.push_back({use->ID, {use->Name, internal::workspaceToolDirectory(use->Input.get(), *session_dir)}});
    }
    if (calls.empty()) return false;
    std::unique_lock lock(mu_);
    for (auto& [id, tool] : calls) {
      // Bounds the map, as calls whose results never arrive would otherwise stay and add up. An id
      // already held adds no entry and does not end the loop.
      if (session->workspace_tools.size() >= internal::kMaxPendingWorkspaceTools &&
          !session->workspace_tools.contains(id)) {
        break;
      }
      session->workspace_tools[id] = std::move(tool);
    }
    return false;
  }

  const auto* user = dynamic_cast<const types::UserMessage*>(message.get());
  if (user == nullptr) return false;
  {
    std::shared_lock lock(mu_);
    // With no call pending, the message's blocks need not be read at all.
    if (session->workspace_tools.empty()) return false;
  }
  bool refresh = false;
  for (const internal::ToolResultRef& result : internal::userToolResults(user->Content)) {
    WorkspaceTool tool;
    {
      // Locked for each result and released before inspect, which may take the same lock
      // exclusively on this thread. Removing the entry means a repeated result finds nothing and
      // is skipped.
      std::unique_lock lock(mu_);
      auto it = session->workspace_tools.find(result.ID);
      if (it == session->workspace_tools.end()) continue;
      tool = std::move(it->second);
      session->workspace_tools.erase(it);
    }
    if (result.IsError) {
      // A failed command may have stopped before or after its folder change, so the predicted
      // folder is not used.
      refresh = true;
      continue;
    }
    // The path of an entered worktree is read from the result; for the other tools the folder
    // predicted from the input is used.
    const std::string directory =
        tool.Name == "EnterWorktree" ? internal::enteredWorktreePath(result.Content) : tool.Path;
    // A folder that is not absolute would be read from the server's own folder.
    if (directory.empty() || directory.front() != '/') {
      // An empty folder is an ordinary case: `git switch dev` names none but changes the branch,
      // which the refresh picks up.
      refresh = true;
      continue;
    }
    inspect(directory);
  }
  return refresh;
}

// Looks again at the folder the session is in, and returns its branch and whether that differs
// from the branch held at the start.
base::Result<std::pair<std::string, bool>> SessionManager::RefreshGitBranch(std::string_view session_id) {
  std::shared_ptr<AgentSession> session;
  std::string before, directory;
  {
    std::shared_lock lock(mu_);
    session = RZ_TRY(getSessionLocked(session_id));
    before = session->GitBranch;
    const SessionOptions& o = session->Options;
    // The workspace last observed comes before the worktree and the configured folder, so a
    // refresh stays with an agent that has moved.
    if (o.Workspace && !o.Workspace->WorkingDirectory.empty()) {
      directory = o.Workspace->WorkingDirectory;
    } else if (!session->WorktreePath.empty()) {
      directory = session->WorktreePath;
    } else if (o.WorkingDirectory) {
      directory = *o.WorkingDirectory;
    }
  }
  if (directory.empty()) return std::pair{before, false};
  // Stamped before the look, so gitRefreshDue counts its three seconds from here even when the
  // look finds nothing.
  session->last_git_refresh.store(base::Time::Now().UnixNano());
  observeSessionWorkspace(session, directory);
  // The shared lock from above had to be released before the look, which takes this lock
  // exclusively, so the branch is read again under a new one.
  std::shared_lock lock(mu_);
  return std::pair{session->GitBranch, session->GitBranch != before};
}

}  // namespace rezaza::server::agents

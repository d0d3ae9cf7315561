// Following the folder and branch a session's agent works in.
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/time_value.h"
#include "base/try.h"
#include "engine/session_manager.h"
#include "git/git_runner.h"

namespace rezaza::server::agents {

namespace {

// How long one git inspection of a folder may take.
constexpr std::chrono::milliseconds kGitInspectTimeout{5000};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The folder's workspace as git sees it; nothing when git fails there.
std::optional<SessionWorkspace> inspectWorkspace(const std::string& directory) {
  auto run = git::RunGit({.dir = directory,
                          .args = {"rev-parse", "--show-toplevel", "--abbrev-ref", "HEAD", "--absolute-git-dir",
                                   "--git-common-dir"},
                          .timeout = kGitInspectTimeout});
  if (!run.status.ok()) return std::nullopt;
  const auto lines = splitLines(run.out);
  if (lines.size() < 4) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path git_dir = lines[2];
  std::filesystem::path common = lines[3];
  if (common.is_relative()) common = std::filesystem::path(directory) / common;
  const auto a = std::filesystem::weakly_canonical(git_dir, ec);
  const auto b = std::filesystem::weakly_canonical(common, ec);
  SessionWorkspace ws;
  ws.WorkingDirectory = directory;
  ws.Branch = lines[1];
  // A linked worktree has a git folder of its own beside the repository's common one.
  if (!ec && a != b) ws.WorktreePath = lines[0];
  return ws;
}

}  // namespace

void SessionManager::observeSessionWorkspace(const std::shared_ptr<AgentSession>& session,
                                             const std::string& directory) {
  if (directory.empty()) return;
  auto ws = inspectWorkspace(directory);
  if (!ws) return;
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    if (session->Options.Workspace != ws || session->GitBranch != ws->Branch) {
      session->GitBranch = ws->Branch;
      session->Options.Workspace = std::move(*ws);
      changed = true;
    }
  }
  if (!changed) return;
  persistSessionState(*session);
  broadcastSessionUpdate(session);
}

base::Result<std::pair<std::string, bool>> SessionManager::RefreshGitBranch(std::string_view session_id) {
  std::shared_ptr<AgentSession> session;
  std::string before, directory;
  {
    std::shared_lock lock(mu_);
    session = RZ_TRY(getSessionLocked(session_id));
    before = session->GitBranch;
    const SessionOptions& o = session->Options;
    if (o.Workspace && !o.Workspace->WorkingDirectory.empty()) {
      directory = o.Workspace->WorkingDirectory;
    } else if (!session->WorktreePath.empty()) {
      directory = session->WorktreePath;
    } else if (o.WorkingDirectory) {
      directory = *o.WorkingDirectory;
    }
  }
  if (directory.empty()) return std::pair{before, false};
  session->last_git_refresh.store(base::Time::Now().UnixNano());
  observeSessionWorkspace(session, directory);
  std::shared_lock lock(mu_);
  return std::pair{session->GitBranch, session->GitBranch != before};
}

}  // namespace rezaza::server::agents

// The git view of a session: status (with the files a worktree's branch changed), the
// GitHub origin and the diff.
#include <fmt/format.h>

#include "base/json_codec.h"
#include "database/repository.h"
#include "git/session_git.h"
#include "server/handlers/agent_session_handler.h"
#include "server/handlers/replies.h"

namespace rezaza::server::handlers {
namespace {

namespace json = base::json;

// Used by HandleGetGitDiff when the query names no `base`.
constexpr std::string_view kDefaultDiffBase = "main";

}  // namespace

// The order matters: the session must exist before its branch is refreshed, and the folder is
// asked for after the refresh so that it reflects a move to another worktree. When sessionRoute
// gives no ID, `replied` already holds the answer to return.
base::Status AgentSessionHandler::HandleGetGitStatus(platform::http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionRoute(c, replied);
  if (!id) return replied;
  auto session = sessions_->GetSessionRecord(*id);
  if (!session) return ReplyError(c, 404, fmt::format("session not found: {}", session.error().message()));
  // Takes over a branch or worktree the agent moved to since the last look.
  (void)sessions_->RefreshGitBranch(*id);
  auto folder = sessions_->SessionGitDirectory(*id);
  if (!folder) return ReplyError(c, 404, folder.error().message());
  // An empty folder means the session has none of its own, so the server's working directory
  // stands in.
  if (folder->empty()) {
    auto cwd = workingDir();
    if (!cwd) return ReplyError(c, 500, "could not determine working directory");
    *folder = *cwd;
  }
  auto status = agents::GetGitStatus(*folder);
  if (!status) return ReplyError(c, 500, status.error().message());

  if (status->IsWorktree) {
    // The branch the worktree was made from, when its record says so.
    auto record = sessions_->GetSessionRecord(*id);
    std::string recorded;
    // The ID on the record itself wins, and the one in the session's options is used only when the
    // record has none.
    const std::optional<std::string> worktree_id =
        !record ? std::nullopt : (record->WorktreeID ? record->WorktreeID : record->Options.WorktreeID);
    // A restored session knows its worktree from its recorded workspace.
    const std::string session_worktree =
        !record ? std::string()
                : (!record->WorktreePath.empty()         ? record->WorktreePath
                   : record->Options.Workspace           ? record->Options.Workspace->WorktreePath
                                                         : std::string());
    // The recorded source branch counts only if the session's worktree is the one git reports for
    // this folder. After a move to another worktree, the old record would name the wrong source.
    if (worktree_id && !worktree_id->empty() && session_worktree == status->WorktreePath && repo_ != nullptr) {
      if (auto wt = repo_->GetWorktree(*worktree_id); wt.ok() && wt->SourceBranch) {
        recorded = *wt->SourceBranch;
      }
    }
    if (auto files = agents::GetBranchChangedFiles(*folder, recorded); files.ok() && !files->empty()) {
      status->BranchFiles = std::move(*files);
      // With no recorded source this stores the branch itself, which the test below then treats as
      // unknown.
      status->SourceBranch = recorded.empty() ? status->Branch : recorded;
    }
    // A branch can't be its own source, so a conventional name is filled in. With nothing
    // recorded, `feature` gets `main`, and `main` gets `master`.
    if (status->SourceBranch.empty() || status->SourceBranch == status->Branch) {
      status->SourceBranch = status->Branch == "main" ? "master" : "main";
    }
  }
  return ReplyJSON(c, 200, json::Value(*status));
}

// Looks only at the session's own folder. Where the status and diff handlers fall back to the
// server's directory, an empty folder is a 400 here, so the reply can't describe a repository the
// session never named.
base::Status AgentSessionHandler::HandleGetGitRemote(platform::http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionRoute(c, replied);
  if (!id) return replied;
  auto session = sessions_->GetSessionRecord(*id);
  if (!session) return ReplyError(c, 404, fmt::format("session not found: {}", session.error().message()));
  const std::string folder = session->Options.WorkingDirectory.value_or("");
  if (folder.empty()) return ReplyError(c, 400, "no working directory set");
  auto url = agents::GetGitHubRemoteURL(folder);
  if (!url) return ReplyError(c, 404, "no GitHub remote found");
  auto repo = agents::ParseGitHubRepoFromURL(*url);
  if (!repo) return ReplyError(c, 404, "could not parse GitHub URL");
  json::Value body = json::Value::object();
  body["remote_url"] = *url;
  // ParseGitHubRepoFromURL gives a pair, with the owner first and the repository second.
  body["html_url"] = agents::GitHubWebURL(repo->first, repo->second);
  body["owner"] = repo->first;
  body["repo"] = repo->second;
  return ReplyJSON(c, 200, body);
}

base::Status AgentSessionHandler::HandleGetGitDiff(platform::http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionRoute(c, replied);
  if (!id) return replied;
  auto session = sessions_->GetSessionRecord(*id);
  if (!session) return ReplyError(c, 404, fmt::format("session not found: {}", session.error().message()));
  std::string folder = session->Options.WorkingDirectory.value_or("");
  if (folder.empty()) {
    auto cwd = workingDir();
    if (!cwd) return ReplyError(c, 500, "could not determine working directory");
    folder = *cwd;
  }
  std::string base = c.Query("base");
  if (base.empty()) base = kDefaultDiffBase;
  // `base` comes from the query string and ends up as a git revision, so it is checked before
  // GetGitDiffWithBase sees it. A rejected revision is the caller's error, 400, while a failing
  // diff is a 500.
  if (auto st = agents::ValidateGitRev(base); !st) return ReplyError(c, 400, st.error().message());
  auto diff = agents::GetGitDiffWithBase(folder, base);
  if (!diff) return ReplyError(c, 500, diff.error().message());
  return ReplyJSON(c, 200, json::Value(*diff));
}

}  // namespace rezaza::server::handlers

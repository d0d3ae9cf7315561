// The worktrees API under "/api": a project's git worktrees as the program recorded them
// (the `worktrees` table) beside those git itself lists, and making, removing, locking,
// unlocking and pruning them. A worktree made here is recorded; a recorded one is named by
// its record id. Git runs in the project's folder (git/git_worktree.h).
//
// Threads: the handler keeps no state between requests; any number may run at once.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}

namespace rezaza::server::handlers {

// The action text of removing a worktree with force: its uncommitted work is discarded.
inline constexpr std::string_view kDiscardWorktreeAction = "Discarding a worktree's changes";

class WorktreeHandler {
 public:
  explicit WorktreeHandler(database::Repository& repo) : repo_(repo) {}

  // GET /projects/:id/worktrees: 200 {"worktrees": the active records, newest first,
  // "git_worktrees": git's list (null when empty, on a git failure or outside a repository),
  // "project_id"}; 404 "Project not found: %v", 500 "Failed to get worktrees: %v".
  base::Status HandleListProjectWorktrees(platform::http::Ctx& c);
  // POST /projects/:id/worktrees with {"branch_name", "new_branch"?, "source_branch"?,
  // "auto_cleanup"? (true when absent)}: the worktree in `.worktrees/<first 8 of the new
  // record id>-<branch>` and its record; 201 {"success": true, "worktree"}. 400 "Invalid
  // request body", "branch_name is required", "Project path is not a git repository"; 404
  // "Project not found: %v"; 500 "Failed to create worktree: %v", "Failed to save worktree
  // record: %v" (the worktree is removed again).
  base::Status HandleCreateWorktree(platform::http::Ctx& c);
  // POST /projects/:id/worktrees/prune: 200 {"success": true, "message": "Stale worktrees
  // pruned"}; 400 "Project path is not a git repository", 404, 500 "Failed to prune
  // worktrees: %v". No record changes.
  base::Status HandlePruneWorktrees(platform::http::Ctx& c);
  // DELETE /worktrees/:id[?force=true] (force only for exactly "true"): git removes it, then
  // the record is marked removed; 200 {"success": true, "message": "Worktree removed
  // successfully"}; 404 "Worktree not found: %v", "Project not found: %v"; 500 "Failed to
  // remove worktree: %v", "Failed to update worktree record: %v".
  base::Status HandleRemoveWorktree(platform::http::Ctx& c);
  // POST /worktrees/:id/lock with {"reason"?} (a body that does not parse gives no reason):
  // 200 {"success": true, "message": "Worktree locked"}; 404 as for removal, 500 "Failed to
  // lock worktree: %v". The record is not changed.
  base::Status HandleLockWorktree(platform::http::Ctx& c);
  // POST /worktrees/:id/unlock: 200 {"success": true, "message": "Worktree unlocked"}; 404 as
  // for removal, 500 "Failed to unlock worktree: %v".
  base::Status HandleUnlockWorktree(platform::http::Ctx& c);

 private:
  database::Repository& repo_;
};

// The six routes on the "/api" group. A removal with force=true is a privileged action
// (kDiscardWorktreeAction); without force git itself refuses a worktree with changes.
// `handler` must outlive the router.
void RegisterWorktree(platform::http::RouteGroup& api, WorktreeHandler& handler);

}  // namespace rezaza::server::handlers

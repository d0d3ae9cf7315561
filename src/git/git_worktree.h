// Git worktrees of sessions and projects: where a new one goes, making it on a new or an
// existing branch, listing what git knows, removing, pruning, locking and unlocking, and
// finding the main worktree of a linked one. Every operation runs `git` in the repository
// folder through git/git_runner.h; the operations that change worktrees put git's combined
// output (trimmed) into their error, followed by the run's own error.
//
// Threads: free functions without state of their own, safe from any thread. RemoveWorktree
// invalidates the shared status cache of session_git.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/result.h"

namespace rezaza::server::agents {

// One worktree as `git worktree list --porcelain` reports it.
struct WorktreeInfo {
  std::string Path;       // "path": absolute
  std::string Branch;     // "branch": short name, "(detached)", empty for a bare entry
  std::string HEAD;       // "head": commit id
  bool IsMain = false;    // "is_main": the first entry (or the bare one)
  bool IsBare = false;    // "is_bare"
  bool Locked = false;    // "locked": with or without a reason
  bool Prunable = false;  // "prunable"

  bool operator==(const WorktreeInfo&) const = default;
};

// JSON form (session_git_json.cpp), keys in the field order above.
void to_json(base::json::Value& j, const WorktreeInfo& info);

// `<repo>/.worktrees/<name>-<sanitised branch>`, lexically cleaned; the branch with each
// "/", "\", " ", "..", "~", "^", ":", "?", "*", "[" and "]" replaced by "-", scanned left to
// right without overlaps ("..." gives "-.", a lone "." stays).
std::string GenerateWorktreePath(std::string_view repo, std::string_view name, std::string_view branch);

enum class BranchMode { kNewBranch, kExistingBranch };

// "git worktree add -b <branch> -- <path> [<base>]" (new branch; the base only when not
// empty) or "git worktree add -- <path> <branch>" (existing branch; the base is ignored), run
// in `repo`, after the parent folder of `path` was made (0755). A branch or base that begins
// with "-" never reaches git. Errors: "not a git repository: %s", "branch name is required",
// ValidateGitRev's "invalid git revision %q", "failed to create worktree parent directory:
// %w", "failed to create worktree: <git's output>: %w". Nothing is made when the repository
// test or a name check fails.
base::Status CreateWorktree(std::string_view repo, std::string_view path, std::string_view branch, BranchMode mode,
                            std::string_view base = {});

enum class RemoveMode { kNormal, kForce };

// "git worktree remove [--force] -- <path>" in `repo`; on success the cached status of the
// worktree and then of the repository is dropped (InvalidateGitStatus). Without force git
// refuses a worktree with changes. Errors: "not a git repository: %s", "failed to remove
// worktree: <git's output>: %w".
base::Status RemoveWorktree(std::string_view repo, std::string_view path, RemoveMode mode);

// The repository's worktrees in git's order. Errors: "not a git repository: %s", "failed to
// list worktrees: %w".
base::Result<std::vector<WorktreeInfo>> ListWorktrees(std::string_view repo);

// "git worktree prune". Errors: "not a git repository: %s", "failed to prune worktrees:
// <git's output>: %w".
base::Status PruneWorktrees(std::string_view repo);

// "git worktree lock [--reason=<reason>] -- <path>"; the reason goes to git only as the
// option's value, whatever its text. Errors: "not a git repository: %s", "failed to lock
// worktree: <git's output>: %w".
base::Status LockWorktree(std::string_view repo, std::string_view path, std::string_view reason);

// "git worktree unlock -- <path>". Errors: "not a git repository: %s", "failed to unlock
// worktree: <git's output>: %w".
base::Status UnlockWorktree(std::string_view repo, std::string_view path);

// The top level of the main worktree of the repository `folder` belongs to (from git's
// common folder, in absolute form). Errors: "not a git repository: %s", "failed to get common
// git dir: %w", "failed to get toplevel: %w", "could not determine main worktree path from
// common dir: %s".
base::Result<std::string> GetMainWorktreePath(std::string_view folder);

}  // namespace rezaza::server::agents

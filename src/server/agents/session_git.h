// What session creation and ending need of git and of the working folder: folder
// validation, the current branch, and making, finding and removing the worktree of a
// session. Every git call runs the real `git` executable with a bounded wait.
//
// Threads: free functions, safe from any thread; each call runs its own git child.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::server::agents {

// How long one git command of these helpers may run.
inline constexpr std::chrono::seconds kGitCommandTimeout{30};

// OK for an existing, readable folder; otherwise "working directory path cannot be empty",
// "directory does not exist: %s", "cannot access directory %s: %w", "directory is not
// readable: %s" or "path is not a directory: %s".
base::Status ValidateWorkingDirectory(std::string_view path);

// The folder's current branch ("rev-parse --abbrev-ref HEAD", trimmed); empty when the
// folder is empty or git fails.
std::string GetGitBranch(std::string_view folder);

// `<repo>/.worktrees/<short id>-<branch>` with each of "/", "\", " ", "..", "~", "^", ":",
// "?", "*", "[", "]" in the branch replaced by "-".
std::string GenerateWorktreePath(std::string_view repo, std::string_view short_id, std::string_view branch);

enum class BranchMode { kNewBranch, kExistingBranch };

// "git worktree add -b <branch> <folder>" (new) or "git worktree add <folder> <branch>"
// (existing), run in `repo`. Errors: "not a git repository: %s", "branch name is
// required", "failed to create worktree parent directory: %w", "failed to create
// worktree: <git's output>: %w".
base::Status CreateWorktree(std::string_view repo, std::string_view folder, std::string_view branch, BranchMode mode);

// "git worktree remove [--force] <folder>" in `repo`. Errors: "not a git repository: %s",
// "failed to remove worktree: <git's output>: %w".
enum class RemoveMode { kNormal, kForce };
base::Status RemoveWorktree(std::string_view repo, std::string_view folder, RemoveMode mode);

// The main repository folder of a worktree (from git's common directory). Errors: "not a
// git repository: %s", "failed to get common git dir: %w", "failed to get toplevel: %w",
// "could not determine main worktree path from common dir: %s".
base::Result<std::string> GetMainWorktreePath(std::string_view folder);

}  // namespace rezaza::server::agents

// Git for sessions (src/git): folder checks, branches, worktrees, status, remotes and diffs,
// each a real `git` child; the engine and the socket front build on it.
//
// What the sessions need of git and of the working folder: folder validation, the current
// branch, making, finding and removing the worktree of a session, and what the session
// view shows (status with its 3 s cache, the GitHub origin, diffs and the files a branch
// changed). Every git call runs the real `git` executable with a bounded wait.
//
// Threads: free functions, safe from any thread; each call runs its own git children. The
// status cache has one lock, held only for map work, never while git runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/result.h"
#include "git/git_status_subscriber.h"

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

// "git worktree add -b <branch> -- <folder>" (new) or "git worktree add -- <folder> <branch>"
// (existing), run in `repo`. Errors: "not a git repository: %s", "branch name is
// required", "invalid branch name %q" (a name ValidateGitRev refuses, such as one that
// begins with "-"), "failed to create worktree parent directory: %w", "failed to create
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

// ---- What the session view shows (session_git_status.cpp, session_git_diff.cpp) ----

// How long a computed status is served from the cache.
inline constexpr std::chrono::seconds kGitStatusCacheTTL{3};
// How long the probe of a folder's top level and git folders may run.
inline constexpr std::chrono::seconds kGitWorkspaceProbeTimeout{5};

// The folder's status: a cached one younger than kGitStatusCacheTTL (a copy), else "status
// --porcelain -b" run now, one run shared by concurrent callers of the same folder text.
// The top level and the worktree mark come from the folder's probe (left empty when it
// fails). No pull request is looked up. Errors: "not a git repository", "failed to get
// git status: %w".
base::Result<GitStatusData> GetGitStatus(std::string_view folder);
// The same, never from the cache (the result refreshes it).
base::Result<GitStatusData> FetchGitStatus(std::string_view folder);

// The trimmed URL of the remote "origin". Errors: "not a git repository", "failed to get
// remote URL: %w".
base::Result<std::string> GetGitHubRemoteURL(std::string_view folder);
// Owner and repository of a GitHub URL in its SSH form (git@github.com:o/r.git, also
// ssh://git@github.com/o/r) or HTTPS form (https://github.com/o/r, a trailing ".git" and
// "/" dropped). Errors: "not a GitHub repository" for any other host, "invalid GitHub
// repository path" unless exactly two non-empty path parts remain.
base::Result<std::pair<std::string, std::string>> ParseGitHubRepoFromURL(std::string_view url);

// OK for a revision of 1 to 255 bytes that does not start with "-", holds no "..", and
// consists of [A-Za-z0-9._/@^~+-] only; else "invalid git revision %q".
base::Status ValidateGitRev(std::string_view rev);

struct GitDiffFile {
  std::string Path;          // "path"
  std::string Status;        // "status": "added", "deleted", "modified" or "renamed"
  std::int64_t Additions = 0;  // "additions"
  std::int64_t Deletions = 0;  // "deletions"
  std::string Diff;            // "diff"
};
struct GitDiffData {
  std::int64_t FilesChanged = 0;  // "stats"."filesChanged"
  std::int64_t Additions = 0;     // "stats"."additions"
  std::int64_t Deletions = 0;     // "stats"."deletions"
  std::vector<GitDiffFile> Files;  // "files", [] when empty
};

// The diff the session view shows. A working tree with changes (or no base): staged,
// unstaged and untracked changes against HEAD, untracked files as new-file diffs. A clean
// tree with a base: nothing on "main" or "master", else what HEAD changed since its merge
// base with `base` ("<base>...HEAD"). Errors: ValidateGitRev's for a non-empty base, "not a
// git repository", "failed to get git status: %w", "failed to get branch diff: %w".
base::Result<GitDiffData> GetGitDiffWithBase(std::string_view folder, std::string_view base);

// The files HEAD changed since it left `source` ("<source>...HEAD"); an empty source is the
// first of main, master, origin/main, origin/master that exists. A source that does not
// resolve is tried as "origin/<source>". Errors: "not a git repository", "could not
// determine source branch", "source branch %s not found", "failed to get branch diff: %w".
base::Result<std::vector<BranchFileChange>> GetBranchChangedFiles(std::string_view folder, std::string_view source);

// JSON forms (session_git_json.cpp): the four file lists are always arrays.
void to_json(base::json::Value& j, const BranchFileChange& change);
void to_json(base::json::Value& j, const GitStatusData& status);
void to_json(base::json::Value& j, const GitDiffData& diff);

}  // namespace rezaza::server::agents

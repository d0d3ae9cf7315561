// Git for sessions (src/git): folder checks, branches, worktrees, status with the pull
// request, remotes and diffs, each a real `git` or `gh` child through git_runner.h; the
// engine and the socket front build on it. The worktree operations are in git_worktree.h.
//
// What the sessions need of git and of the working folder: folder validation, the current
// branch, and what the session view shows (status with its 3 s cache, the GitHub origin,
// diffs and the files a branch changed). Every git and gh call goes through the runner of git/git_runner.h: a bounded
// wait, a capped output, no shell.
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

namespace rezaza::base::json {
class ObjectDecoder;
}  // namespace rezaza::base::json

namespace rezaza::server::agents {

// OK for an existing, readable folder; otherwise "working directory path cannot be empty",
// "directory does not exist: %s", "cannot access directory %s: %w", "directory is not
// readable: %s" or "path is not a directory: %s".
base::Status ValidateWorkingDirectory(std::string_view path);

// "rev-parse --git-dir" succeeds in the folder (inside a work tree or a git folder, bare
// ones included); false for an empty folder or a folder git cannot enter.
bool IsGitRepository(std::string_view folder);

// The folder's current branch ("rev-parse --abbrev-ref HEAD", trimmed); empty when the
// folder is empty or git fails.
std::string GetGitBranch(std::string_view folder);

// ---- What the session view shows (session_git_status.cpp, session_git_diff.cpp) ----

// How long a computed status is served from the cache.
inline constexpr std::chrono::seconds kGitStatusCacheTTL{3};
// How long the probe of a folder's top level and git folders may run.
inline constexpr std::chrono::seconds kGitWorkspaceProbeTimeout{5};

// The folder's status: a cached one younger than kGitStatusCacheTTL (the caller's own
// copy), else FetchGitStatus. The top level and the worktree mark come from the folder's
// probe, the pull request from gh (cached 120 s); either left empty when it fails. Errors:
// "not a git repository" (also for an empty, deleted or non-repository folder), "failed to
// get git status: %w" (a run past its deadline or its output cap too).
base::Result<GitStatusData> GetGitStatus(std::string_view folder);
// The status computed now, or joined while a computation of the same folder text runs;
// the caller gets its own copy. Only the computation's leader stores it, and only when no
// invalidation came in between. A failure removes the folder's entry.
base::Result<GitStatusData> FetchGitStatus(std::string_view folder);
// Forgets the folder's cached status and keeps every computation already running (of any
// folder) from storing its result; the next caller starts a new computation.
void InvalidateGitStatus(std::string_view folder);

// The trimmed URL of the remote "origin". Errors: "not a git repository", "failed to get
// remote URL: %w".
base::Result<std::string> GetGitHubRemoteURL(std::string_view folder);
// Owner and repository of a remote URL on the GitHub host (git::GitHubHost()) in its SSH
// form (git@<host>:o/r.git, also ssh://git@<host>/o/r) or HTTPS form (https://<host>/o/r,
// a trailing ".git" and "/" dropped). Errors: "not a GitHub repository" for any other host
// or scheme, "invalid GitHub repository path" unless exactly two non-empty path parts
// remain.
base::Result<std::pair<std::string, std::string>> ParseGitHubRepoFromURL(std::string_view url);
// The repository's web address on the GitHub host: https://<host>/<owner>/<repo>.
std::string GitHubWebURL(std::string_view owner, std::string_view repo);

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
void to_json(base::json::Value& j, const GitHubPRInfo& pr);
void DecodeJson(base::json::ObjectDecoder& d, GitHubPRInfo& pr);
void to_json(base::json::Value& j, const GitStatusData& status);
void to_json(base::json::Value& j, const GitDiffData& diff);

}  // namespace rezaza::server::agents

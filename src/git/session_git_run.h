// The inner steps of the git operations of session_git.h: the repository probe, the
// workspace probe, the status computation and its parsers, the pull-request lookup with its
// cache, and the seams through which tests replace the clocks and computations.
//
// Threads: free functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "git/git_runner.h"
#include "git/git_worktree.h"
#include "git/session_git.h"
#include "policy/policy_text.h"

namespace rezaza::server::agents::internal {

// The text cut at every "\n"; a final newline adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);

// ---- Worktrees (git_worktree.cpp) ----

// The branch with each "/", "\", " ", "..", "~", "^", ":", "?", "*", "[" and "]" replaced by
// "-", scanning left to right without overlaps ("..." gives "-.", a lone "." stays).
std::string sanitizeBranchName(std::string_view branch);

// The records of `git worktree list --porcelain`: one opened by each "worktree " line and
// closed by the next empty line (or the end); lines are trimmed, unknown ones ignored. The
// first record is the main one unless a record is bare (a bare record is always main).
std::vector<WorktreeInfo> parseWorktreeListOutput(std::string_view output);

// ---- Diffs (session_git_diff.cpp) ----

// Most bytes of diff text one diff answer carries; the files past it are listed with empty
// diffs and zero counts.
inline constexpr std::size_t kDiffAnswerMaxBytes = 64u << 20;
// Replaces that bound (0 puts back kDiffAnswerMaxBytes).
void SetDiffAnswerMaxBytesForTesting(std::size_t max_bytes);

// ---- Workspace probe (session_git_workspace.cpp) ----

enum class WithBranch { kNo, kYes };

// "rev-parse --path-format=absolute --show-toplevel --absolute-git-dir --git-common-dir"
// (then "--abbrev-ref HEAD" with the branch), under kGitWorkspaceProbeTimeout; the trimmed
// standard output split into lines. Errors: the run's, "unexpected git workspace response"
// unless there are exactly 3 lines (4 with the branch).
base::Result<std::vector<std::string>> runWorkspaceRevParse(std::string_view folder, WithBranch branch);
// Top level from line 1; a linked worktree (git folder and common folder differ once
// lexically cleaned) gets WorktreePath = the top level. Branch stays empty.
SessionWorkspace workspaceFromLines(const std::vector<std::string>& lines);
// The probe without the branch.
base::Result<SessionWorkspace> inspectWorkspacePaths(std::string_view folder);
// The probe with the branch; when that fails (an unborn branch), the probe without it and
// the branch of GetGitBranch on the top level.
base::Result<SessionWorkspace> inspectSessionWorkspace(std::string_view folder);

// ---- Status (session_git_status.cpp) ----

std::string parseBranchLine(std::string_view line);
std::pair<std::int64_t, std::int64_t> parseAheadBehind(std::string_view line);
// The branch of the first line for the pull-request lookup: "HEAD" when detached, empty for
// an unborn branch or no "## " header.
std::string statusHeaderBranch(std::string_view output);
GitStatusData parseGitStatusOutput(std::string_view output);
// The uncached status: git status, the workspace probe and the pull request.
base::Result<GitStatusData> computeGitStatus(std::string_view folder);

using StatusClock = std::function<std::chrono::steady_clock::time_point()>;
using StatusCompute = std::function<base::Result<GitStatusData>(std::string_view)>;
// Replace the clock that ages cached statuses and the computation itself; an empty
// function puts back the real one. The cache is emptied as well.
void SetGitStatusClockForTesting(StatusClock clock);
void SetGitStatusComputeForTesting(StatusCompute compute);

// ---- Pull requests (session_git_github.cpp) ----

// How long an answer of gh (a pull request or its absence) is kept.
inline constexpr std::chrono::seconds kGitHubPRCacheTTL{120};

using PRFetch = std::function<base::Result<std::optional<GitHubPRInfo>>()>;
// The pull request of the branch: "gh CLI not found" without gh; no lookup (none) for a
// branch ValidateGitRev refuses; else cachedGitHubPR keyed folder + NUL + branch.
base::Result<std::optional<GitHubPRInfo>> gitHubPRForBranch(std::string_view folder, std::string_view branch);
// A fresh cached answer, else one fetch per key at a time whose success is cached.
base::Result<std::optional<GitHubPRInfo>> cachedGitHubPR(const std::string& key, const PRFetch& fetch);
// "gh pr view <branch> --json number,title,url,state" in the folder. A failed run is none
// (no error); output that is not such an object fails with "failed to parse PR info: %w".
base::Result<std::optional<GitHubPRInfo>> fetchGitHubPRForBranch(std::string_view folder, std::string_view branch,
                                                                 std::chrono::milliseconds timeout = git::kGHTimeout);

using PRClock = std::function<std::chrono::steady_clock::time_point()>;
using PRFetchFor = std::function<base::Result<std::optional<GitHubPRInfo>>(std::string_view, std::string_view)>;
// Replace the clock and the fetch of the pull-request cache; an empty function puts back the
// real one. The cache is emptied as well.
void SetGitHubPRClockForTesting(PRClock clock);
void SetGitHubPRFetchForTesting(PRFetchFor fetch);

}  // namespace rezaza::server::agents::internal

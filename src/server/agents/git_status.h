// The git status of a working tree as the UI shows it (branch, ahead and behind, the four
// file lists), read with the real `git` executable, and its JSON form.
//
// Threads: free functions, safe from any thread; each call runs its own git children.
#pragma once

#include <chrono>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "server/agents/git_status_subscriber.h"

namespace rezaza::server::agents {

// How long one git run of a status read may take before the child is killed.
inline constexpr std::chrono::seconds kGitStatusTimeout{10};

// True when `folder` lies inside a git working tree.
bool IsGitRepository(std::string_view folder);

// The status of the working tree at `folder`. Errors: "not a git repository" (also for a
// folder that does not exist), "failed to get git status: <git's error>".
base::Result<GitStatusData> GetGitStatus(std::string_view folder);

// Reads the output of "git status --porcelain=v2 --branch -z" (the parts other than the
// workspace paths).
GitStatusData ParsePorcelainV2(std::string_view output);

// The JSON object of a status; the file lists are always arrays.
base::json::Value GitStatusJSON(const GitStatusData& status);

}  // namespace rezaza::server::agents

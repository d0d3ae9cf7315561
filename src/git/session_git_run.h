// The git runner shared by the status, remote and diff operations of session_git.h.
//
// Threads: free functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "policy/policy_text.h"
#include "git/session_git.h"

namespace rezaza::server::agents::internal {

// Most bytes kept from one git command's standard output (a diff of a huge file); past it
// the command counts as failed.
inline constexpr std::size_t kGitOutputMaxBytes = 32u << 20;

struct GitOutput {
  std::string out;      // standard output, untrimmed
  std::string err;      // standard error
  bool exited = false;  // git ran and exited by itself (with any status)
  base::Status status;  // OK for exit status 0
};

// Runs `git -C folder args...` in a process group of its own, killed after `timeout`.
GitOutput RunGit(std::string_view folder, std::vector<std::string> args,
                 std::chrono::seconds timeout = kGitCommandTimeout);
bool IsGitRepository(std::string_view folder);

// The text cut at every "\n"; a final newline adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace rezaza::server::agents::internal

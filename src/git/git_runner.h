// The one way the program runs the `git` and `gh` command-line tools: an argument list (no
// shell), the folder as working directory, a process group of its own that is killed at the
// deadline, and a cap on the output kept. Every git and gh call goes through here.
//
// Threads: free functions, safe from any thread; each call runs and reaps its own child.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace rezaza::git {

// How long one git run may take unless the caller asks for less (a stalled network file
// system or a held lock must not hold a caller for good).
inline constexpr std::chrono::milliseconds kGitTimeout{30'000};
// How long one gh run may take: it talks to GitHub over the network.
inline constexpr std::chrono::milliseconds kGHTimeout{10'000};
// Most bytes kept from one run (both streams together); past it the child is killed and
// the run fails.
inline constexpr std::size_t kOutputMaxBytes = 32u << 20;

enum class Streams {
  kSplit,     // standard output and standard error apart
  kCombined,  // standard error into standard output, interleaved
};

struct RunOptions {
  std::string dir;                // working directory; empty: this process's
  std::vector<std::string> args;  // the tool's arguments
  // The deadline; absent: kGitTimeout for git, kGHTimeout for gh.
  std::optional<std::chrono::milliseconds> timeout;
  Streams streams = Streams::kSplit;
  // "KEY=value" entries added to this process's environment for the child.
  std::vector<std::string> extra_env;
};

struct RunResult {
  std::string out;  // standard output, untrimmed (with kCombined both streams)
  std::string err;  // standard error (kSplit only)
  // The child was started (false: the tool is missing or the folder does not exist).
  bool started = false;
  // The child exited by itself, with any status (false when it was killed at the deadline
  // or the output cap, or was never started).
  bool exited = false;
  // OK for exit status 0; otherwise the start error, "exit status N", "context deadline
  // exceeded" or "captured output exceeds N bytes".
  base::Status status;
};

// Runs `git -c core.quotePath=false <args>` (paths with bytes past ASCII come out as they
// are; UnquoteGitPath undoes the quoting git still applies). Standard input is /dev/null.
RunResult RunGit(RunOptions options);

// Runs `gh <args>` with standard input closed and GH_PROMPT_DISABLED=1, so that it never
// waits for a person.
RunResult RunGH(RunOptions options);

// Whether a `gh` executable is on the search path.
bool HaveGH();

}  // namespace rezaza::git

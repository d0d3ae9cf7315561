#include "git/git_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/run_capture.h"

extern char** environ;

namespace rezaza::git {

namespace {

RunResult run(std::string program, std::chrono::milliseconds timeout, RunOptions options) {
  RunResult result;
  if (!options.dir.empty()) {
    // A folder that is gone or is no folder: the tool never starts.
    struct stat st {};
    if (::stat(options.dir.c_str(), &st) != 0) {
      result.status = base::PathError("chdir", options.dir, errno);
      return result;
    }
    if (!S_ISDIR(st.st_mode)) {
      result.status = base::PathError("chdir", options.dir, ENOTDIR);
      return result;
    }
  }
  std::optional<std::vector<std::string>> env;
  if (!options.extra_env.empty()) {
    env.emplace();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env->emplace_back(*e);
    env->insert(env->end(), options.extra_env.begin(), options.extra_env.end());
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  auto captured = base::RunCapture(
      ctx,
      {.path = std::move(program),
       .args = std::move(options.args),
       .dir = std::move(options.dir),
       .env = std::move(env),
       .stdin_mode = base::Stdio::kNull,
       .stdout_mode = base::Stdio::kPipe,
       .stderr_mode = options.streams == Streams::kCombined ? base::Stdio::kStdout : base::Stdio::kPipe,
       // Its own group, so that the deadline ends whatever the tool started too (a
       // credential helper, an ssh).
       .group = base::ProcessGroup::kNew},
      {.max_bytes = kOutputMaxBytes});
  cancel();
  if (!captured) {
    // A missing tool, a read failure or the output cap: the child (if any) is gone.
    result.started = !base::HasKind(captured.error(), base::kExecNotFoundKind);
    result.status = captured.error();
    return result;
  }
  result.started = true;
  result.exited = captured->context_err.ok() && captured->status.exited();
  result.out = std::move(captured->stdout_text);
  result.err = std::move(captured->stderr_text);
  // A child killed at the deadline reads as the deadline, not as "signal: killed".
  result.status = captured->context_err.ok() ? captured->Check() : captured->context_err;
  return result;
}

}  // namespace

RunResult RunGit(RunOptions options) {
  const auto timeout = options.timeout.value_or(kGitTimeout);
  options.args.insert(options.args.begin(), {"-c", "core.quotePath=false"});
  return run("git", timeout, std::move(options));
}

RunResult RunGH(RunOptions options) {
  const auto timeout = options.timeout.value_or(kGHTimeout);
  options.extra_env.emplace_back("GH_PROMPT_DISABLED=1");
  return run("gh", timeout, std::move(options));
}

bool HaveGH() { return base::LookPath("gh").ok(); }

}  // namespace rezaza::git

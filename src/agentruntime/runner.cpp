/*
 * Runs a CLI as a child process and folds the outcome of base::RunCapture into a RunResult, so a
 * failure reaches the caller as data.
 */
#include "agentruntime/runner.h"

#include "agentruntime/cli_env.h"
#include "base/run_capture.h"

namespace rezaza::agentruntime {

RunResult ExecRunner::Run(const base::ContextPtr& ctx, const std::string& program,
                          const std::vector<std::string>& args) {
  RunResult out;
  auto captured = base::RunCapture(ctx, {.path = program,
                                         .args = args,
                                         .env = CliEnv(),
                                         .stdin_mode = base::Stdio::kNull,
                                         .stdout_mode = base::Stdio::kPipe,
                                         .stderr_mode = base::Stdio::kStdout});
  if (!captured) {
    out.error = captured.error();
    return out;
  }
  out.output = std::move(captured->stdout_text);
  // A child killed by a signal gets -1 with `error` unset, which tells it apart from a run that
  // failed.
  out.exit_code = captured->status.exited() ? captured->status.code : -1;
  return out;
}

}  // namespace rezaza::agentruntime

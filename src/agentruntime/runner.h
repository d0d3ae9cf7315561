// Probe commands: one short run of an agent CLI with its output collected.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rezaza::agentruntime {

// What one probe gave: standard output and standard error together, the exit code (-1 for
// a death by signal, the kill at the deadline included, and for a run that failed), and the
// error of a run that could not be started or waited for.
struct RunResult {
  std::string output;
  int exit_code = -1;
  std::optional<base::Error> error;
};

// Runs one probe command. Implementations are safe from any thread.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunResult Run(const base::ContextPtr& ctx, const std::string& program,
                        const std::vector<std::string>& args) = 0;
};

// The real runner: the program with CliEnv(), an empty standard input and both output
// streams into one buffer. The end of `ctx` kills the child (SIGKILL); reading then stops
// at once, so a run lasts at most until the context's end plus the reap.
class ExecRunner : public Runner {
 public:
  RunResult Run(const base::ContextPtr& ctx, const std::string& program,
                const std::vector<std::string>& args) override;
};

}  // namespace rezaza::agentruntime

// The running `claude auth login` process of a sign-in flow.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace rezaza::agentruntime {

// Threading: Read and Wait belong to the flow's output task; WriteStdin and CloseStdin may
// run on other threads at the same time as each other and as Read.
class ClaudeProc {
 public:
  virtual ~ClaudeProc() = default;
  // Up to `size` bytes of standard output and standard error together; 0 at the end of
  // data, which comes once the process has ended and what it wrote has been read.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t size) = 0;
  // Writes to the process's standard input; after CloseStdin, fails.
  virtual base::Status WriteStdin(std::string_view data) = 0;
  virtual void CloseStdin() = 0;
  // Blocks until the process has ended; its exit error ("exit status 1", "signal: killed").
  virtual base::Status Wait() = 0;
};

using ClaudeLoginStarter = std::function<base::Result<std::shared_ptr<ClaudeProc>>(
    const base::ContextPtr& ctx, const std::string& path, const std::vector<std::string>& args)>;

// Starts `path args` with CliEnv() in HomeDir(), without a terminal: standard input is a
// pipe, standard output and standard error share one pipe. The end of `ctx` kills the
// process (SIGKILL); the wait for it is then bounded at 2 s. Errors: those of the start.
base::Result<std::shared_ptr<ClaudeProc>> StartClaudeLogin(const base::ContextPtr& ctx, const std::string& path,
                                                           const std::vector<std::string>& args);

}  // namespace rezaza::agentruntime

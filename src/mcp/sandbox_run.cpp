// The bounded runner of Bash and Grep, and their environment.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "base/context_fd.h"
#include "base/fd_io.h"
#include "mcp/sandbox_internal.h"
#include "mcp/sandbox_tools.h"
#include "policy/sandbox_settings.h"

extern char** environ;

namespace rezaza::mcp {

namespace {

// The session's own tokens: with them a command could act as the tool server (publish a
// port through /internal/apps without the approval deploy_app needs, post to the control
// endpoints, drive the GPU control plane).
constexpr std::array<std::string_view, 3> kSessionTokenVariables = {
    "REZAZA_APPS_TOKEN", "REZAZA_VORN_PROXY_TOKEN", "REZAZA_CONTROL_PLANE_TOKEN"};

constexpr std::size_t kPipeReadChunk = 64 * 1024;
// The reads still made from a pipe once the grace after the exit has passed.
constexpr int kLateReads = 4;

}  // namespace

std::vector<std::string> sandboxCommandEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  server::agents::StripSandboxCredentials(env);
  std::erase_if(env, [](const std::string& entry) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    return std::find(kSessionTokenVariables.begin(), kSessionTokenVariables.end(), name) !=
           kSessionTokenVariables.end();
  });
  return env;
}

namespace sandbox {

RunOutcome RunBounded(const base::ContextPtr& ctx, const std::vector<std::string>& argv, const std::string& dir,
                      std::chrono::milliseconds timeout, std::size_t cap, std::chrono::milliseconds grace) {
  RunOutcome out;
  if (argv.empty()) {
    out.status = base::Error("no program");
    return out;
  }
  auto child = base::Spawn({.path = argv[0],
                            .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                            .dir = dir,
                            .env = sandboxCommandEnv(),
                            .stdin_mode = base::Stdio::kNull,
                            .stdout_mode = base::Stdio::kPipe,
                            .stderr_mode = base::Stdio::kStdout,
                            .group = base::ProcessGroup::kNew});
  if (!child.ok()) {
    out.status = child.error();
    return out;
  }
  base::UniqueFd pipe = child->TakeStdout();
  base::ContextFd ctx_fd(ctx);
  const auto start = base::Clock::now();
  const auto deadline = start + timeout;
  std::optional<base::Clock::time_point> exited_at;
  (void)start;
  int late_reads = 0;
  std::string buf(kPipeReadChunk, '\0');
  bool eof = false;
  bool canceled = false;

  for (;;) {
    if (!exited_at && child->WaitFor(std::chrono::milliseconds(0)).ok()) exited_at = base::Clock::now();
    if (eof && exited_at) break;
    const auto now = base::Clock::now();
    if (now >= deadline) {
      out.timed_out = true;
      break;
    }
    auto until = deadline;
    bool last_look = false;
    if (exited_at) {
      // The shell is gone; what it left running may still hold the pipe. After the grace
      // only what is in the pipe already is read (a pipe holds at most a few reads' worth).
      if (now >= *exited_at + grace) {
        if (++late_reads > kLateReads) break;
        last_look = true;
        until = now;
      } else {
        until = std::min(until, *exited_at + grace);
      }
    }
    const int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    pollfd fds[3] = {{eof ? -1 : pipe.get(), POLLIN, 0},
                     {exited_at ? -1 : child->exit_fd(), POLLIN, 0},
                     {ctx_fd.fd(), POLLIN, 0}};
    // Without a descriptor for the exit or the context, look again now and then.
    const bool blind = child->exit_fd() < 0 || !ctx_fd.ok();
    const int n = base::PollRetrying(fds, 3, blind ? std::min(wait_ms, 50) : wait_ms);
    if (n < 0) {
      out.status = base::SyscallError("poll", errno);
      break;
    }
    if (ctx && ctx->Done()) {
      canceled = true;
      break;
    }
    if (last_look && (eof || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)) break;
    if (!eof && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = base::ReadRetrying(pipe.get(), buf.data(), buf.size());
      if (got <= 0) {
        eof = true;
      } else {
        // Past the cap the bytes are read and dropped, so the command never blocks on a
        // full pipe and memory stays bounded.
        const std::size_t room = cap > out.output.size() ? cap - out.output.size() : 0;
        const std::size_t take = std::min(room, static_cast<std::size_t>(got));
        out.output.append(buf.data(), take);
        if (take < static_cast<std::size_t>(got)) out.truncated = true;
      }
    }
  }
  // Whatever is left of the group (a background job, a command past its limit) ends here.
  (void)child->SignalGroup(SIGKILL);
  pipe.Reset();
  auto status = child->Wait();
  if (canceled) {
    out.status = ctx->Err();
  } else if (out.timed_out) {
    out.status = base::Error("timed out");
  } else if (!out.status.ok()) {
    // the poll failure stays
  } else if (!status.ok()) {
    out.status = status.error();
  } else if (!status->success()) {
    out.status = base::ExitError(*status);
  }
  return out;
}

}  // namespace sandbox
}  // namespace rezaza::mcp

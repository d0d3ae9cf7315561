/*
 * Runs the sign-in command as a child process with piped input and output, and turns its end into
 * an event that a blocked read can notice. A background task waits for the child, stores the exit
 * result for Wait, then closes the write end of a second pipe whose read end Read polls beside the
 * output. Standard input and the exit result each have their own mutex, so a slow write holds up
 * neither reading nor Wait.
 */
#include "agentruntime/claude_login_proc.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "agentruntime/cli_env.h"
#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/process.h"
#include "base/task.h"
#include "base/try.h"
#include "base/unique_fd.h"

namespace rezaza::agentruntime {
namespace {

// How long the process may take to die after its kill.
constexpr auto kKillWait = std::chrono::seconds(2);

class ExecClaudeProc : public ClaudeProc {
 public:
  // Members initialise in declaration order, so both pipe ends are taken out of `child` before
  // child_ takes over the rest.
  ExecClaudeProc(const base::ContextPtr& ctx, base::Process child, base::UniqueFd exited_read,
                 base::UniqueFd exited_write)
      : stdin_(child.TakeStdin()),
        out_(child.TakeStdout()),
        exited_(std::move(exited_read)),
        child_(std::move(child)) {
    // The derived context lets either the caller's cancellation or the destructor's cancel_ end
    // the waiter's wait, which leads to the kill.
    auto [own, cancel] = base::WithCancel(ctx);
    cancel_ = cancel;
    waiter_ = base::Task([this, own = own, signal = std::move(exited_write)]() mutable {
      waitForExit(own);
      signal.Reset();  // The reader sees the process's end once it has read what is left.
    });
  }

  // Cancelling must come before the join: otherwise Join would last as long as the process chose
  // to run.
  ~ExecClaudeProc() override {
    cancel_();
    waiter_.Join();
  }

  base::Result<std::size_t> Read(char* buf, std::size_t size) override {
    for (;;) {
      if (drained_) {
        const ssize_t got = ::read(out_.get(), buf, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        // Another holder of the pipe can keep it open, so an empty pipe counts as the end of data
        // here.
        if (errno == EAGAIN) return 0;
        return base::SyscallError("read", errno);
      }
      pollfd fds[2] = {{out_.get(), POLLIN, 0}, {exited_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::SyscallError("poll", errno);
      }
      // Output is tested before the exit event, so when both are ready the data goes out first. A
      // hang-up also sets revents, and the read then returns 0.
      if (fds[0].revents != 0) {
        const ssize_t got = ::read(out_.get(), buf, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::SyscallError("read", errno);
      }
      if (fds[1].revents != 0) {
        // The process has ended: hand out what is still buffered, then the end of data, even
        // when something it started still holds the pipe open.
        if (::fcntl(out_.get(), F_SETFL, ::fcntl(out_.get(), F_GETFL) | O_NONBLOCK) < 0) {
          return base::SyscallError("fcntl", errno);
        }
        drained_ = true;
      }
    }
  }

  base::Status WriteStdin(std::string_view data) override {
    // Held for the whole write, so CloseStdin cannot close the descriptor while it is in use.
    std::lock_guard lock(stdin_mu_);
    if (!stdin_) return base::Error("write |1: file already closed");
    return base::WriteAllNoSigpipe(stdin_.get(), data, "|1");
  }

  void CloseStdin() override {
    std::lock_guard lock(stdin_mu_);
    stdin_.Reset();
  }

  base::Status Wait() override {
    std::unique_lock lock(exit_mu_);
    // The predicate covers a process that ended before this call; exit_ is never cleared, so later
    // calls return the same result.
    exit_cv_.wait(lock, [&] { return exit_.has_value(); });
    return *exit_;
  }

 private:
  void waitForExit(const base::ContextPtr& ctx) {
    base::Status result;
    auto st = child_.Wait(ctx);
    if (!st) {
      (void)child_.Kill();
      st = child_.WaitFor(kKillWait);
    }
    if (!st) {
      result = st.error();
    } else if (!st->success()) {
      result = base::ExitError(*st);
    }
    std::lock_guard lock(exit_mu_);
    // Stored before the waiter closes the exit pipe, so once Read sees that event, Wait returns
    // without blocking.
    exit_ = result;
    exit_cv_.notify_all();
  }

  std::mutex stdin_mu_;  // Guards stdin_.
  base::UniqueFd stdin_;
  base::UniqueFd out_;     // Read's own.
  base::UniqueFd exited_;  // Read's own: readable (end of file) once the process has ended.
  bool drained_ = false;   // Read's own.

  std::mutex exit_mu_;  // Guards exit_.
  std::condition_variable exit_cv_;
  std::optional<base::Status> exit_;

  base::Process child_;
  base::CancelFunc cancel_;
  base::Task waiter_;  // Last.
};

}  // namespace

base::Result<std::shared_ptr<ClaudeProc>> StartClaudeLogin(const base::ContextPtr& ctx, const std::string& path,
                                                           const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps the write end out of the child; an inherited copy would hold back the end
  // of file that Read waits for.
  if (::pipe2(fds, O_CLOEXEC) < 0) return base::SyscallError("pipe", errno);
  base::UniqueFd exited_read(fds[0]), exited_write(fds[1]);
  base::Process child = RZ_TRY(base::Spawn({.path = path,
                                            .args = args,
                                            .dir = HomeDir(),
                                            .env = CliEnv(),
                                            .stdin_mode = base::Stdio::kPipe,
                                            .stdout_mode = base::Stdio::kPipe,
                                            .stderr_mode = base::Stdio::kStdout}));
  return std::shared_ptr<ClaudeProc>(
      std::make_shared<ExecClaudeProc>(ctx, std::move(child), std::move(exited_read), std::move(exited_write)));
}

}  // namespace rezaza::agentruntime

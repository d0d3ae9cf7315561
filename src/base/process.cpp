#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/child_groups.h"
#include "base/context_fd.h"
#include "base/fd_io.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/spawner.h"
#include "base/try.h"

extern char** environ;

namespace rezaza::base {
namespace {

// Without pidfd (or a context descriptor) the waiters look at this period.
constexpr auto kExitPollPeriod = std::chrono::milliseconds(5);

// Go's signal names (its Linux table), which its ExitStatus texts use.
constexpr std::string_view kSignalNames[] = {
    "",                          "hangup",
    "interrupt",                 "quit",
    "illegal instruction",       "trace/breakpoint trap",
    "aborted",                   "bus error",
    "floating point exception",  "killed",
    "user defined signal 1",     "segmentation fault",
    "user defined signal 2",     "broken pipe",
    "alarm clock",               "terminated",
    "stack fault",               "child exited",
    "continued",                 "stopped (signal)",
    "stopped",                   "stopped (tty input)",
    "stopped (tty output)",      "urgent I/O condition",
    "CPU time limit exceeded",   "file size limit exceeded",
    "virtual timer expired",     "profiling timer expired",
    "window changed",            "I/O possible",
    "power failure",             "bad system call",
};

Error ProcessDoneError() { return Error("os: process already finished"); }

// Moves a new descriptor above the standard three, so that setting up the child's
// 0, 1 and 2 can never overwrite one of its sources.
Result<UniqueFd> AboveStdio(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return SyscallError("fcntl", errno);
  return UniqueFd(moved);
}

struct SpawnPipe {
  UniqueFd read;
  UniqueFd write;
};

Result<SpawnPipe> MakeSpawnPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SyscallError("pipe2", errno);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  SpawnPipe p;
  p.read = RZ_TRY(AboveStdio(r.Release()));
  p.write = RZ_TRY(AboveStdio(w.Release()));
  return p;
}

// What the child does before exec, all prepared beforehand: between vfork and exec the
// child of this threaded process runs in this process's memory, so it may only make
// async-signal-safe calls (no allocation, no lock another thread may hold) and writes nothing
// but its own stack frames and errno.
struct ChildPlan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: stay in this process's folder
  int stdio[3] = {-1, -1, -1};  // the descriptor each stream becomes; -1: inherited
  bool stderr_to_stdout = false;
  bool new_group = false;
  pid_t parent = -1;
  int report = -1;  // close-on-exec; a failed step writes its Failure here
};

// Which step of the child failed, with its errno; nothing arrives when exec succeeded.
struct Failure {
  int step;
  int err;
};
constexpr int kStepStart = 0;
constexpr int kStepChdir = 1;
constexpr int kStepExec = 2;

[[noreturn]] void ChildFails(const ChildPlan& plan, int step) {
  const Failure f{step, errno};
  [[maybe_unused]] ssize_t n = ::write(plan.report, &f, sizeof f);
  ::_exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  if (plan.new_group && ::setpgid(0, 0) != 0) ChildFails(plan, kStepStart);
  // The child ends with this process, however this process ends. The signal is tied to the
  // forking thread, which is why only the spawner thread (which never ends) forks.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFails(plan, kStepStart);
  // This process died before the signal was armed: nobody waits for this child.
  if (::getppid() != plan.parent) ::_exit(127);
  // Every source is above 2 (AboveStdio), so no dup2 overwrites a later one's source; dup2
  // clears close-on-exec on the copy.
  for (int target = 0; target < 3; ++target) {
    if (plan.stdio[target] >= 0 && ::dup2(plan.stdio[target], target) < 0) ChildFails(plan, kStepStart);
  }
  if (plan.stderr_to_stdout && ::dup2(1, 2) < 0) ChildFails(plan, kStepStart);
  // Whatever else is open here (a descriptor some library made without O_CLOEXEC) stays
  // out of the child; the report pipe closes itself at exec.
  if (plan.report > 3) ::close_range(3, static_cast<unsigned>(plan.report - 1), 0);
  ::close_range(static_cast<unsigned>(plan.report + 1), ~0U, 0);
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) ChildFails(plan, kStepChdir);
  // The child starts with no blocked signals and every signal at its default action,
  // whatever this process (which may ignore SIGPIPE, be started ignoring SIGINT or SIGHUP,
  // or block signals in its threads) uses: the same reset as a pseudo-terminal child's.
  // Handlers would be reset by exec anyway; ignored dispositions would survive it. glibc's
  // internal signals refuse the call, which leaves them as they are.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(plan.exe, plan.argv, plan.envp);
  ChildFails(plan, kStepExec);
}

ExitStatus StatusFromSiginfo(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
    st.core_dumped = info.si_code == CLD_DUMPED;
  }
  return st;
}

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, so the two calls go through syscall().
int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int SendPidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int PollTimeoutMs(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 24 * 3600 * 1000));
}

}  // namespace

std::string SignalName(int sig) {
  if (sig > 0 && sig < static_cast<int>(std::size(kSignalNames))) return std::string(kSignalNames[sig]);
  return fmt::format("signal {}", sig);
}

std::string ExitStatus::ToString() const {
  std::string text = signal == 0 ? fmt::format("exit status {}", code) : "signal: " + SignalName(signal);
  if (core_dumped) text += " (core dumped)";
  return text;
}

Error ExitError(const ExitStatus& status) {
  return Error::OfKind(kExitErrorKind, status.ToString()).WithDetail(status);
}

struct Process::State {
  pid_t pid = -1;
  bool group = false;
  UniqueFd pidfd;  // stays open until the handle goes, so pollers never see it reused
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
  std::string record;  // this group's record of the child groups, when there is one

  std::mutex mu;  // Guards everything below; held while reaping, so a pid is never
                  // signalled after it was reaped (and possibly reused).
  std::optional<ExitStatus> status;
  std::optional<Error> wait_error;

  // Reaps the child if it has ended; returns true when the outcome is known.
  bool TryReapLocked() {
    if (status || wait_error) return true;
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      wait_error = SyscallError("wait", errno);
      return true;
    }
    if (info.si_pid == 0) return false;
    status = StatusFromSiginfo(info);
    return true;
  }

  Result<ExitStatus> OutcomeLocked() const {
    if (status) return *status;
    return *wait_error;
  }

  // Kills and reaps whatever is left; for the destructor.
  void EndAndReap() {
    if (group) ::killpg(pid, SIGKILL);
    ForgetChildGroup(record);
    std::lock_guard lock(mu);
    if (status || wait_error) return;
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
    }
  }

  Result<ExitStatus> WaitUntil(const ContextPtr& ctx, std::optional<Clock::time_point> deadline);
};

Result<ExitStatus> Process::State::WaitUntil(const ContextPtr& ctx,
                                             std::optional<Clock::time_point> deadline) {
  ContextFd waker(ctx);
  while (true) {
    {
      std::lock_guard lock(mu);
      if (TryReapLocked()) return OutcomeLocked();
    }
    if (ctx && ctx->Done()) return ctx->Err().error();
    int timeout_ms = -1;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return DeadlineExceededError();
      timeout_ms = PollTimeoutMs(left);
    }
    if (!pidfd || !waker.ok()) {
      timeout_ms = timeout_ms < 0 ? PollTimeoutMs(kExitPollPeriod)
                                  : std::min(timeout_ms, PollTimeoutMs(kExitPollPeriod));
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (waker.fd() >= 0) fds[n++] = {waker.fd(), POLLIN, 0};
    ::poll(fds, n, timeout_ms);
  }
}

Process::Process() = default;
Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (state_) state_->EndAndReap();
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (state_) state_->EndAndReap();
}

pid_t Process::pid() const { return state_ ? state_->pid : -1; }
bool Process::has_group() const { return state_ && state_->group; }
int Process::exit_fd() const { return state_ ? state_->pidfd.get() : -1; }
int Process::stdin_fd() const { return state_ ? state_->in.get() : -1; }
int Process::stdout_fd() const { return state_ ? state_->out.get() : -1; }
int Process::stderr_fd() const { return state_ ? state_->err.get() : -1; }
UniqueFd Process::TakeStdin() { return state_ ? std::move(state_->in) : UniqueFd(); }
UniqueFd Process::TakeStdout() { return state_ ? std::move(state_->out) : UniqueFd(); }
UniqueFd Process::TakeStderr() { return state_ ? std::move(state_->err) : UniqueFd(); }
void Process::CloseStdin() {
  if (state_) state_->in.Reset();
}
void Process::CloseStdout() {
  if (state_) state_->out.Reset();
}
void Process::CloseStderr() {
  if (state_) state_->err.Reset();
}

Status Process::WriteStdin(std::string_view data) {
  if (!state_ || !state_->in) return Error("write |1: file already closed");
  return WriteAllNoSigpipe(state_->in.get(), data, "|1");
}

Status Process::Signal(int sig) {
  if (!state_) return Error("os: process not initialized");
  std::lock_guard lock(state_->mu);
  if (state_->status || state_->wait_error) return ProcessDoneError();
  int rc = state_->pidfd ? SendPidfdSignal(state_->pidfd.get(), sig)
                         : ::kill(state_->pid, sig);
  if (rc != 0) return errno == ESRCH ? ProcessDoneError() : SyscallError("kill", errno);
  return OkStatus();
}

Status Process::SignalGroup(int sig) {
  if (!state_) return Error("os: process not initialized");
  if (!state_->group) return Error("process has no group of its own");
  std::lock_guard lock(state_->mu);
  if (::killpg(state_->pid, sig) != 0) return errno == ESRCH ? ProcessDoneError() : SyscallError("kill", errno);
  return OkStatus();
}

Status Process::Kill() { return has_group() ? SignalGroup(SIGKILL) : Signal(SIGKILL); }

Result<ExitStatus> Process::Wait(const ContextPtr& ctx) {
  if (!state_) return Error("os: process not initialized");
  return state_->WaitUntil(ctx, std::nullopt);
}

Result<ExitStatus> Process::Wait() { return Wait(nullptr); }

Result<ExitStatus> Process::WaitFor(Clock::duration timeout) {
  if (!state_) return Error("os: process not initialized");
  return state_->WaitUntil(nullptr, DeadlineAfter(timeout));
}

std::optional<ExitStatus> Process::exit_status() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->status;
}

void Process::Release() {
  if (state_) ForgetChildGroup(state_->record);
  state_.reset();
}

Result<Process> Spawn(const SpawnOptions& options) {
  // A bare name is searched in this process's PATH; anything with a slash runs as given.
  std::string exe = options.path;
  if (exe.find('/') == std::string::npos) exe = RZ_TRY(LookPath(exe));
  if (!options.dir.empty()) {
    struct stat st;
    if (::stat(options.dir.c_str(), &st) != 0) return PathError("chdir", options.dir, errno);
  }
  if (options.stdin_mode == Stdio::kStdout || options.stdout_mode == Stdio::kStdout) {
    return Error("exec: only stderr can go to stdout");
  }

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(options.path.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  auto state = std::make_unique<Process::State>();
  state->group = options.group == ProcessGroup::kNew;
  ChildPlan plan;
  UniqueFd child_ends[3];  // the child's sides of its streams, closed here after the fork
  auto route = [&](int target, Stdio mode, UniqueFd* parent_end) -> Status {
    switch (mode) {
      case Stdio::kInherit:
        return OkStatus();
      case Stdio::kNull: {
        int fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return PathError("open", "/dev/null", errno);
        child_ends[target] = RZ_TRY(AboveStdio(fd));
        break;
      }
      case Stdio::kStdout:
        plan.stderr_to_stdout = true;
        return OkStatus();
      case Stdio::kPipe: {
        SpawnPipe p = RZ_TRY(MakeSpawnPipe());
        *parent_end = target == 0 ? std::move(p.write) : std::move(p.read);
        child_ends[target] = target == 0 ? std::move(p.read) : std::move(p.write);
        break;
      }
    }
    plan.stdio[target] = child_ends[target].get();
    return OkStatus();
  };
  RZ_TRY(route(0, options.stdin_mode, &state->in));
  RZ_TRY(route(1, options.stdout_mode, &state->out));
  RZ_TRY(route(2, options.stderr_mode, &state->err));
  SpawnPipe report = RZ_TRY(MakeSpawnPipe());

  plan.exe = exe.c_str();
  plan.argv = argv.data();
  plan.envp = options.env ? envp.data() : environ;
  plan.dir = options.dir.empty() ? nullptr : options.dir.c_str();
  plan.new_group = state->group;
  plan.parent = ::getpid();
  plan.report = report.write.get();

  pid_t pid = -1;
  int fork_errno = 0;
  RZ_TRY(RunOnSpawnerThread([&] {
    // vfork: the child borrows this process's memory until its exec, so nothing is copied.
    // A fork would copy the page tables with the address space locked, and every thread of
    // this process that faulted a page or mapped memory meanwhile would wait for it (tens of
    // milliseconds on a busy machine, a stall on every message road). The child only makes
    // system calls on the prepared plan and never returns, so it leaves this thread's stack
    // as it found it; it starts with the spawner thread's mask (every signal blocked), so no
    // handler of this process runs in it before it resets them. This thread waits here until
    // the child has exec'd or exited.
    pid = ::vfork();
    if (pid == 0) RunChild(plan);
    if (pid < 0) fork_errno = errno;
    // Closed before the next fork, so no later child holds them open until its exec.
    report.write.Reset();
    for (auto& end : child_ends) end.Reset();
  }));
  if (pid < 0) return PathError("fork/exec", exe, fork_errno);
  // Like posix_spawn, wait until the child has exec'd: a failed step is an error here, not
  // a child exiting 127. The report pipe closes at exec, or carries the failed step.
  Failure failure{};
  const ssize_t n = ReadRetrying(report.read.get(), &failure, sizeof failure);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
    }
    if (failure.step == kStepChdir) return PathError("chdir", options.dir, failure.err);
    return PathError("fork/exec", exe, failure.err);
  }
  state->pid = pid;
  // A pidfd (always close-on-exec) lets waiters sleep in poll; without one they poll.
  state->pidfd.Reset(OpenPidfd(pid));
  if (state->group) state->record = RecordChildGroup(pid);
  return Process(std::move(state));
}

}  // namespace rezaza::base

#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/context_fd.h"
#include "base/fd_io.h"
#include "base/files.h"
#include "base/os_error.h"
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

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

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

void Process::Release() { state_.reset(); }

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
  SpawnSetup setup;
  UniqueFd child_ends[3];  // the child's ends of the pipes, closed here after the spawn
  auto route = [&](int target, Stdio mode, UniqueFd* parent_end) -> Status {
    switch (mode) {
      case Stdio::kInherit:
        return OkStatus();
      case Stdio::kNull:
        posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
        return OkStatus();
      case Stdio::kStdout:
        posix_spawn_file_actions_adddup2(setup.actions(), 1, 2);
        return OkStatus();
      case Stdio::kPipe: {
        SpawnPipe p = RZ_TRY(MakeSpawnPipe());
        *parent_end = target == 0 ? std::move(p.write) : std::move(p.read);
        child_ends[target] = target == 0 ? std::move(p.read) : std::move(p.write);
        posix_spawn_file_actions_adddup2(setup.actions(), child_ends[target].get(), target);
        return OkStatus();
      }
    }
    return OkStatus();
  };
  RZ_TRY(route(0, options.stdin_mode, &state->in));
  RZ_TRY(route(1, options.stdout_mode, &state->out));
  RZ_TRY(route(2, options.stderr_mode, &state->err));
  // Whatever else is open here (a descriptor some library made without O_CLOEXEC) stays
  // out of the child.
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(setup.actions(), options.dir.c_str());

  // The child starts with no blocked signals and every signal at its default action,
  // whatever this process (which may ignore SIGPIPE, be started ignoring SIGINT or SIGHUP,
  // or block signals in its threads) uses: the same reset as a pseudo-terminal child's.
  // Handlers are reset by exec anyway; ignored dispositions would survive it.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigfillset(&defaults);  // glibc leaves out its internal signals
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(setup.attr(), &empty);
  posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  if (state->group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(setup.attr(), 0);
  }
  posix_spawnattr_setflags(setup.attr(), flags);

  pid_t pid = -1;
  // glibc's posix_spawn waits until the child has exec'd and returns the errno of a
  // failed exec (or file action), so a missing program is an error here, not a child
  // exiting 127.
  int rc = ::posix_spawn(&pid, exe.c_str(), setup.actions(), setup.attr(), argv.data(),
                         options.env ? envp.data() : environ);
  if (rc != 0) return PathError("fork/exec", exe, rc);
  state->pid = pid;
  // A pidfd (always close-on-exec) lets waiters sleep in poll; without one they poll.
  state->pidfd.Reset(OpenPidfd(pid));
  return Process(std::move(state));
}

}  // namespace rezaza::base

/*
 * Runs a program on a new pseudo-terminal and carries its output, input, size, signals and exit
 * status. Start forks the child and learns over a pipe whether exec worked before it builds a Pty.
 * The master is non-blocking, so Read and Write try the call first and then sleep in WaitFor,
 * which also watches the eventfd that Close writes. state_mu_ ties signalling to reaped_, so that
 * a process id is signalled only while the child is unreaped. Wait sets that flag, and the
 * destructor kills the child and then waits for it.
 */
#include "platform/pty/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/os_error.h"

extern char** environ;

namespace rezaza::platform::pty {

namespace {

// The program found in PATH (base::LookPath); a name with a '/', or one not found, is
// used as given, so that exec reports why it cannot run it.
std::string ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  auto found = base::LookPath(name);
  return found.ok() ? *found : name;
}

// Child side after fork: only async-signal-safe calls. Reports errno on `err_fd` and
// exits when something fails; on success exec closes `err_fd`.
[[noreturn]] void RunChild(const char* path, char* const* argv, char* const* envp, const char* dir,
                           int err_fd) {
  // A blocked signal stays blocked across exec, so the mask inherited from the forking thread is
  // emptied for the program.
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  // Ignored signals would also stay ignored after exec. The numbers that refuse a change, such as
  // SIGKILL, just make the call fail.
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  int stage = 0;  // 0: chdir, 1: exec
  if (dir != nullptr && ::chdir(dir) != 0) {
    int report[2] = {stage, errno};
    (void)!::write(err_fd, report, sizeof report);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which must not run
    // or be flushed twice.
    _exit(127);
  }
  // From here a report means exec. The descriptors from 3 up are only marked close-on-exec, not
  // closed, so `err_fd` can still carry the errno of a failed execve.
  stage = 1;
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, envp);
  int report[2] = {stage, errno};
  (void)!::write(err_fd, report, sizeof report);
  _exit(127);
}

}  // namespace

Pty::Pty(pid_t pid, base::UniqueFd master, base::UniqueFd wake)
    : pid_(pid), master_(std::move(master)), wake_(std::move(wake)) {}

base::Result<std::unique_ptr<Pty>> Pty::Start(const Options& options) {
  std::string program = ResolveProgram(options.path);
  // Everything the child needs is built before the fork, because allocating memory afterwards is
  // not async-signal-safe.
  std::vector<std::string> argv_store;
  // argv[0] stays the name as given, while execve gets the resolved path: "sh" may run as /bin/sh
  // and still see "sh".
  argv_store.push_back(options.path);
  for (const auto& a : options.args) argv_store.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only once `argv_store` is complete; a later push_back could move the
  // strings and leave them dangling.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char* const* env_ptr = environ;
  if (options.env) {
    env_store = *options.env;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env_ptr = envp.data();
  }
  winsize ws{};
  winsize* ws_ptr = nullptr;
  if (options.size) {
    ws.ws_row = static_cast<unsigned short>(options.size->rows);
    ws.ws_col = static_cast<unsigned short>(options.size->cols);
    ws_ptr = &ws;
  }
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return base::SyscallError("pipe", errno);
  base::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  // Made before the fork, so that a failure here leaves no child to clean up.
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::SyscallError("eventfd", errno);

  int master_fd = -1;
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  pid_t pid = ::forkpty(&master_fd, nullptr, nullptr, ws_ptr);
  if (pid < 0) return base::SyscallError("forkpty", errno);
  if (pid == 0) RunChild(program.c_str(), argv.data(), env_ptr, dir, err_write.get());

  // The parent's copy of the write end must go, or the read below would never see the end of the
  // pipe after a successful exec.
  err_write.Reset();
  base::UniqueFd master(master_fd);
  ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  int report[2] = {0, 0};
  ssize_t n;
  // Blocks until the child has either exec'd, which closes the pipe and gives 0 bytes, or reported
  // its stage and errno.
  do {
    n = ::read(err_read.get(), report, sizeof report);
  } while (n < 0 && errno == EINTR);
  // A full report means the child is exiting, so it is reaped here; no Pty will exist to do it.
  if (n == static_cast<ssize_t>(sizeof report)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (report[0] == 0) return base::PathError("chdir", options.dir, report[1]);
    return base::PathError("fork/exec", options.path, report[1]);
  }
  int flags = ::fcntl(master.get(), F_GETFL, 0);
  ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);
  return std::unique_ptr<Pty>(new Pty(pid, std::move(master), std::move(wake)));
}

Pty::~Pty() {
  bool reaped;
  {
    std::lock_guard lock(state_mu_);
    // The lock ends with this block because Wait takes state_mu_ itself.
    reaped = reaped_;
    if (!reaped) {
      ::kill(-pid_, SIGKILL);  // the program leads its own session and group
      ::kill(pid_, SIGKILL);
    }
  }
  if (!reaped) (void)Wait();
}

base::Status Pty::WaitFor(short events) {
  while (true) {
    // Close never has its wake-up consumed: nothing reads the eventfd, so it stays readable and
    // ends every later poll too.
    if (closed_.load()) return base::Error("read /dev/ptmx: file already closed");
    pollfd fds[2] = {{master_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::SyscallError("poll", errno);
    }
    if (fds[1].revents != 0 || closed_.load()) return base::Error("read /dev/ptmx: file already closed");
    // Success only means that a retry is worthwhile. A hang-up on the master also lands here, and
    // the caller's next read or write reports it.
    return base::OkStatus();
  }
}

base::Result<std::size_t> Pty::Read(char* buf, std::size_t size) {
  while (true) {
    if (closed_.load()) return std::size_t{0};
    ssize_t n = ::read(master_.get(), buf, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return std::size_t{0};
    if (errno == EINTR) continue;
    if (errno == EIO) return std::size_t{0};  // the program's side has closed
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::SyscallError("read /dev/ptmx", errno);
    // A failed wait, normally because of Close, is given to the reader as the end of output.
    if (!WaitFor(POLLIN)) return std::size_t{0};
  }
}

base::Status Pty::Write(std::string_view data) {
  while (!data.empty()) {
    if (closed_.load()) return base::Error("write /dev/ptmx: file already closed");
    ssize_t n = ::write(master_.get(), data.data(), data.size());
    if (n > 0) {
      // The terminal may take only part of the data; the loop goes on with the rest, so success
      // means that all of it was written.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = WaitFor(POLLOUT); !st) return base::Error("write /dev/ptmx: file already closed");
      continue;
    }
    return base::SyscallError("write /dev/ptmx", errno);
  }
  return base::OkStatus();
}

base::Status Pty::Resize(WinSize size) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(size.rows);
  ws.ws_col = static_cast<unsigned short>(size.cols);
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return base::SyscallError("ioctl TIOCSWINSZ", errno);
  return base::OkStatus();
}

base::Result<WinSize> Pty::Size() const {
  winsize ws{};
  if (::ioctl(master_.get(), TIOCGWINSZ, &ws) != 0) return base::SyscallError("ioctl TIOCGWINSZ", errno);
  return WinSize{ws.ws_row, ws.ws_col};
}

base::Status Pty::Signal(int signal) {
  // Held across the kill, so that Wait cannot reap the child between the check and the signal and
  // free its id for another process.
  std::lock_guard lock(state_mu_);
  if (reaped_) return base::Error("os: process already finished");
  if (::kill(pid_, signal) != 0) return base::SyscallError("kill", errno);
  return base::OkStatus();
}

base::Status Pty::Kill() { return Signal(SIGKILL); }

namespace {

// The session id of a process from /proc/<pid>/stat (field 6, after the command name in
// parentheses, which may itself hold blanks and parentheses), or -1.
pid_t sessionOf(const char* pid_dir) {
  std::string path = std::string("/proc/") + pid_dir + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // The last ')' ends the command name even if the name holds one: in "42 (a) b) S 1 42 40" the
  // scan starts at " S 1 42 40" and gives session 40.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return -1;
  char state = 0;
  int ppid = 0, pgrp = 0, session = -1;
  if (std::sscanf(p + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) return -1;
  return session;
}

}  // namespace

void Pty::KillSession() {
  // Held for the whole scan: while the leader is unreaped its id cannot be reused, so the session
  // id compared below keeps its meaning.
  std::lock_guard lock(state_mu_);
  if (reaped_) return;
  // The program leads its own session, so its pid is the session id. Kill the leader's group
  // first; then every other member, found by scanning the process table.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (struct dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t member = static_cast<pid_t>(std::atoi(e->d_name));
    // A process that vanished during the scan gives -1, which matches no session.
    if (member != pid_ && sessionOf(e->d_name) == pid_) ::kill(member, SIGKILL);
  }
  ::closedir(proc);
}

base::Result<ExitStatus> Pty::Wait() {
  // A second caller sleeps here until the first has stored the status, then returns that copy.
  std::lock_guard wait_lock(wait_mu_);
  if (status_) return *status_;
  // Wait without reaping first, so that Signal never hits a recycled process id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return base::SyscallError("wait", errno);
  }
  int status = 0;
  {
    // The child has already ended, so this reaps without a long wait; reaping and setting the flag
    // are one step to Signal and KillSession.
    std::lock_guard lock(state_mu_);
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return base::SyscallError("wait", errno);
    }
    reaped_ = true;
  }
  // One field is filled: exit status 3 gives code 3 and no signal, death by SIGKILL gives signal 9
  // and no code.
  ExitStatus es;
  if (WIFEXITED(status)) es.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) es.signal = WTERMSIG(status);
  status_ = es;
  return es;
}

void Pty::Close() {
  // The exchange lets only the first call write to the eventfd. The flag is set before the write,
  // so a woken thread finds it set.
  if (!closed_.exchange(true)) {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
}

}  // namespace rezaza::platform::pty

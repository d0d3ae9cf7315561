// Manager's operations on the pod: the SSH-ready check, the connection, and the shell and
// commands run over it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <csignal>
#include <mutex>

#include <fmt/core.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include "base/fd_io.h"
#include "base/files.h"
#include "base/try.h"
#include "base/unique_fd.h"
#include "gpu/known_hosts.h"
#include "gpu/manager.h"
#include "gpu/ssh_connection.h"
#include "gpu/ssh_key.h"

namespace rezaza::gpu {
namespace {

constexpr std::string_view kTerminalType = "xterm-256color";
constexpr int kDefaultCols = 80;
constexpr int kDefaultRows = 24;

struct TermSize {
  int cols = 0;
  int rows = 0;
};

std::optional<TermSize> terminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return TermSize{.cols = ws.ws_col, .rows = ws.ws_row};
}

// The local terminal in raw mode for the guard's life; the previous mode comes back on
// every path out of Shell.
class RawMode {
 public:
  static base::Result<std::unique_ptr<RawMode>> Enter(int fd) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return base::Error(std::string("tcgetattr: ") + std::strerror(errno));
    termios raw = saved;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) return base::Error(std::string("tcsetattr: ") + std::strerror(errno));
    return std::unique_ptr<RawMode>(new RawMode(fd, saved));
  }
  ~RawMode() { ::tcsetattr(fd_, TCSAFLUSH, &saved_); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
};

// SIGWINCH turned into a readable pipe for the shell's loop, for the guard's life. The
// handler only writes one byte (async-signal-safe); the previous disposition comes back at
// the end. One shell of a process watches at a time.
std::atomic<int> g_winch_write_fd{-1};

class WindowChangeWatch {
 public:
  static std::unique_ptr<WindowChangeWatch> Start() {
    static std::mutex one_watch;
    std::unique_lock lock(one_watch, std::try_to_lock);
    if (!lock.owns_lock()) return nullptr;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    auto watch = std::unique_ptr<WindowChangeWatch>(new WindowChangeWatch(std::move(lock), fds[0], fds[1]));
    g_winch_write_fd.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      const int saved_errno = errno;
      int fd = g_winch_write_fd.load();
      if (fd >= 0) (void)!::write(fd, "w", 1);
      errno = saved_errno;
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, &watch->previous_);
    return watch;
  }
  ~WindowChangeWatch() {
    ::sigaction(SIGWINCH, &previous_, nullptr);
    g_winch_write_fd.store(-1);
  }
  int read_fd() const { return read_.get(); }

 private:
  WindowChangeWatch(std::unique_lock<std::mutex> lock, int read_fd, int write_fd)
      : lock_(std::move(lock)), read_(read_fd), write_(write_fd) {}
  std::unique_lock<std::mutex> lock_;
  base::UniqueFd read_;
  base::UniqueFd write_;
  struct sigaction previous_ {};
};

base::Status writeOut(int fd, std::string_view data, std::string_view name) {
  return base::WriteAllNoSigpipe(fd, data, name);
}

}  // namespace

base::Result<GPUSession> Manager::sshReadySession() {
  GPUSession session = RZ_TRY(Status());
  if (session.SSHHost.empty() || session.SSHPort == 0) {
    return base::Errorf("GPU session {} does not have SSH connection details yet (pod may still be starting)",
                        session.PodID);
  }
  // The address comes from an outside service and reaches the connection and the command
  // lines of `ssh` and `rsync`: nothing but a host name or an IP literal passes.
  if (!ValidSSHHost(session.SSHHost) || !ValidSSHPort(session.SSHPort)) {
    return base::Errorf("GPU session {} has invalid SSH connection details", session.PodID);
  }
  return session;
}

base::Result<std::unique_ptr<SSHConnection>> Manager::dialSSH(const GPUSession& session) {
  std::string text = RZ_TRY_WRAP(base::ReadFile(ssh_key_path_), "failed to read SSH key " + ssh_key_path_);
  auto parsed = ParsePrivateKey(text);
  OPENSSL_cleanse(text.data(), text.size());
  ssh_key key = RZ_TRY_WRAP(std::move(parsed), "failed to parse SSH key");
  std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> key_owned(key, ssh_key_free);
  const int port = static_cast<int>(session.SSHPort);
  auto conn = SSHConnection::Dial(session.SSHHost, port, key, KnownHostsPathFor(ssh_key_path_));
  if (!conn) return base::Wrap(conn.error(), fmt::format("failed to connect to {}:{}", session.SSHHost, port));
  return std::move(*conn);
}

base::Status Manager::Shell() {
  GPUSession session = RZ_TRY(sshReadySession());
  auto conn = RZ_TRY(dialSSH(session));
  auto channel = RZ_TRY_WRAP(conn->OpenSession(), "failed to create SSH session");

  // Declared before the channel's use and after the connection, so they end first: the
  // watch, then the terminal mode; the channel and the connection close after them.
  std::unique_ptr<RawMode> raw;
  std::unique_ptr<WindowChangeWatch> watch;
  RemoteIO io{
      .on_stdout = [](std::string_view d) { return writeOut(STDOUT_FILENO, d, "/dev/stdout"); },
      .on_stderr = [](std::string_view d) { return writeOut(STDERR_FILENO, d, "/dev/stderr"); },
      .input_fd = STDIN_FILENO,
  };
  if (::isatty(STDIN_FILENO)) {
    raw = RZ_TRY_WRAP(RawMode::Enter(STDIN_FILENO), "failed to set terminal raw mode");
    TermSize size = terminalSize(STDIN_FILENO).value_or(TermSize{.cols = kDefaultCols, .rows = kDefaultRows});
    RZ_TRY_WRAP(channel->RequestPty(kTerminalType, size.cols, size.rows), "failed to request PTY");
    watch = WindowChangeWatch::Start();
    if (watch) {
      io.wake_fd = watch->read_fd();
      SSHChannel* ch = channel.get();
      io.on_wake = [ch]() -> base::Status {
        if (auto now = terminalSize(STDIN_FILENO)) return ch->ChangePtySize(now->cols, now->rows);
        return base::OkStatus();
      };
    }
  }
  RZ_TRY_WRAP(channel->RequestShell(), "failed to start shell");
  base::Status result = channel->Serve(io);
  watch.reset();
  raw.reset();
  return result;
}

base::Status Manager::Run(std::string_view command) {
  GPUSession session = RZ_TRY(sshReadySession());
  auto conn = RZ_TRY(dialSSH(session));
  auto channel = RZ_TRY_WRAP(conn->OpenSession(), "failed to create SSH session");
  RZ_TRY_WRAP(channel->RequestExec(command), "failed to start command");
  // Each remote stream goes to its local twin as its bytes arrive, on the channel's loop.
  RemoteIO io{
      .on_stdout = [](std::string_view d) { return writeOut(STDOUT_FILENO, d, "/dev/stdout"); },
      .on_stderr = [](std::string_view d) { return writeOut(STDERR_FILENO, d, "/dev/stderr"); },
  };
  return channel->Serve(io);
}

CaptureResult Manager::RunCapture(std::string_view command) {
  CaptureResult result;
  bool truncated = false;
  bool started = false;
  auto run = [&]() -> base::Status {
    GPUSession session = RZ_TRY(sshReadySession());
    auto conn = RZ_TRY(dialSSH(session));
    auto channel = RZ_TRY_WRAP(conn->OpenSession(), "failed to create SSH session");
    started = true;
    RZ_TRY(channel->RequestExec(command));
    // Both streams into one buffer in arrival order; what goes past the limit is read and
    // dropped, so a command that prints without end costs no memory.
    auto keep = [&](std::string_view d) -> base::Status {
      const std::size_t room = kMaxCaptureBytes - std::min(kMaxCaptureBytes, result.output.size());
      if (d.size() > room) truncated = true;
      result.output.append(d.substr(0, room));
      return base::OkStatus();
    };
    RemoteIO io{.on_stdout = keep, .on_stderr = keep};
    return channel->Serve(io);
  };
  base::Status st = run();
  if (truncated) result.output += kTruncatedMarker;
  if (!st) {
    // The check's, the connection's and the session's own failures come back as they are;
    // from the start of the command on, a failure is the command's.
    result.status = started ? base::Status(base::Error(fmt::format("command failed: {}\nOutput: {}",
                                                                   st.error().message(), result.output))
                                               .WithCause(st.error()))
                            : st;
  }
  return result;
}

}  // namespace rezaza::gpu

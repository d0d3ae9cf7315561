/*
 * Keeps one running copy per user and id, and passes a later copy's arguments to it over a Unix
 * socket. Acquire holds a file lock while it tries to hand its arguments over; when nobody
 * answers, it replaces the socket and listens itself. The listening copy's task runs Serve, which
 * takes one connection at a time and gives each valid argument list to the callback. A message is
 * one line holding a JSON array of strings, answered with "ok", and both ends first check that the
 * peer has the same user id.
 */
#include "desktop/shell/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fd_io.h"
#include "base/try.h"

namespace rezaza::desktop::shell {

namespace {

// Call it straight after the failure, before another call can overwrite errno.
base::Error Errno(std::string_view what) { return base::Errorf("{}: {}", what, std::strerror(errno)); }

base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating zero, which the zeroed struct already supplies.
  if (path.size() >= sizeof addr.sun_path) return base::Errorf("instance socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Reads up to a line feed, at most `max` bytes, until `deadline`.
base::Result<std::string> ReadLine(int fd, std::size_t max, std::chrono::steady_clock::time_point deadline) {
  std::string data;
  char buf[4096];
  while (data.find('\n') == std::string::npos) {
    // Worked out anew on each pass, so a peer that sends byte by byte cannot stretch the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Error("timed out");
    pollfd p{.fd = fd, .events = POLLIN};
    // A timeout or poll error goes back to the deadline check, which ends the loop.
    if (base::PollRetrying(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = base::ReadRetrying(fd, buf, sizeof buf);
    if (n < 0) return Errno("read");
    // End of input is no error: what arrived so far is returned, possibly empty, and the caller
    // judges it.
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Counts every byte received, including those after the line feed.
    if (data.size() > max) return base::Error("too much data");
  }
  if (auto eol = data.find('\n'); eol != std::string::npos) data.resize(eol);
  return data;
}

// Compares the user id the kernel recorded for the other end; a failed query counts as a stranger.
bool PeerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Hands `args` to the copy listening on `path`; false when none answers there.
bool HandOver(const sockaddr_un& addr, const std::vector<std::string>& args) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (!PeerIsUs(fd.get())) return false;
  // dump() escapes line feeds inside arguments, so the one added here is the only raw one and
  // marks the end.
  const std::string line = nlohmann::json(args).dump() + "\n";
  if (!base::WriteAllNoSigpipe(fd.get(), line, "instance socket")) return false;
  // The running copy replies before it runs its callback, so this wait does not include the
  // callback's work.
  auto answer = ReadLine(fd.get(), 64, std::chrono::steady_clock::now() + kHandoverAnswerLimit);
  return answer && *answer == "ok";
}

}  // namespace

base::Result<std::string> SingleInstance::SocketPath(std::string_view id) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return fmt::format("{}/{}.sock", runtime, id);
  // Without a runtime folder: a folder of this user's own, that nobody else can enter.
  const std::string dir = fmt::format("/tmp/{}-{}", id, ::getuid());
  // An existing folder is normal from the second start on; the checks below decide whether it may
  // be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir " + dir);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link under this name fails the folder test.
  if (::lstat(dir.c_str(), &st) != 0) return Errno("stat " + dir);
  // The mask 077 picks the group and other bits: mode 0700 passes, 0750 leaves 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return base::Errorf("{} is not a private folder of this user", dir);
  }
  return dir + "/instance.sock";
}

// A null pointer means a running copy took the arguments; an object means this copy is now the
// listening one.
base::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(std::string_view id,
                                                                      const std::vector<std::string>& args,
                                                                      ArgsFunc on_args) {
  const std::string path = RZ_TRY(SocketPath(id));
  const sockaddr_un addr = RZ_TRY(Address(path));
  // Copies that start at the same moment take turns here, so none removes the socket another
  // has just bound. The lock goes with its descriptor.
  base::UniqueFd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return Errno("open " + path + ".lock");
  // Waits while another copy holds the lock. It is kept until Acquire returns, so the next copy
  // finds a socket that already listens.
  if (::flock(lock.get(), LOCK_EX) != 0) return Errno("flock " + path + ".lock");
  // Twice: a copy that starts at the same moment may bind between our attempts.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (HandOver(addr, args)) return std::unique_ptr<SingleInstance>();
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Errno("socket");
    // Nobody answered: a socket left there is stale.
    ::unlink(path.c_str());
    // The socket file gets its mode when bind creates it, so the mask must be set beforehand. It
    // applies to the whole process and is put back at once.
    const mode_t old = ::umask(077);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0) {
      // The path was taken again after the unlink: the next round tries to hand over to whoever
      // bound it.
      if (errno == EADDRINUSE) continue;
      return Errno("bind " + path);
    }
    if (::listen(fd.get(), 8) != 0) return Errno("listen " + path);
    base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return Errno("eventfd");
    return std::unique_ptr<SingleInstance>(
        new SingleInstance(path, std::move(fd), std::move(wake), std::move(on_args)));
  }
  return base::Errorf("cannot take the instance socket {}", path);
}

SingleInstance::SingleInstance(std::string path, base::UniqueFd listen_fd, base::UniqueFd wake_fd, ArgsFunc on_args)
    : path_(std::move(path)),
      listen_fd_(std::move(listen_fd)),
      wake_fd_(std::move(wake_fd)),
      on_args_(std::move(on_args)) {
  // Started in the body, once the members Serve uses are set.
  accept_ = base::Task([this](std::stop_token stop) { Serve(stop); });
}

SingleInstance::~SingleInstance() {
  accept_.RequestStop();
  // Serve polls without a timeout, so the stop request alone would not wake it; an eventfd takes
  // an 8-byte value.
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
  // Waits for a callback still running, so that nothing uses the descriptors or `on_args_` once
  // the members are destroyed.
  accept_.Join();
  ::unlink(path_.c_str());
}

void SingleInstance::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{.fd = listen_fd_.get(), .events = POLLIN}, {.fd = wake_fd_.get(), .events = POLLIN}};
    if (base::PollRetrying(fds, 2, -1) < 0) return;
    // Tested before accepting, so a shutdown wins over a waiting connection.
    if (fds[1].revents != 0) return;
    base::UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    HandleConnection(conn.get());
  }
}

// Each early return sends no "ok", which the sender's HandOver takes as a refusal. The whole list
// is checked first, so the callback never gets part of one.
void SingleInstance::HandleConnection(int fd) {
  if (!PeerIsUs(fd)) return;
  auto line = ReadLine(fd, kMaxHandoverBytes, std::chrono::steady_clock::now() + kHandoverReadLimit);
  if (!line) return;
  nlohmann::json parsed = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return;
  std::vector<std::string> args;
  for (const auto& a : parsed) {
    if (!a.is_string()) return;
    args.push_back(a.get<std::string>());
  }
  (void)base::WriteAllNoSigpipe(fd, "ok\n", "instance socket");
  // Runs on the accept task, not the main thread, and the next connection waits until it returns.
  if (on_args_) on_args_(std::move(args));
}

}  // namespace rezaza::desktop::shell

#include "base/fd_io.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/os_error.h"

namespace rezaza::base {

ssize_t WriteNoSigpipe(int fd, const void* data, size_t len) {
  // Block SIGPIPE for this thread around the write; if the write raised one that was not
  // already pending, take it off the queue before unblocking so it is never delivered.
  sigset_t pipe_set;
  sigset_t old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  // A blocked write whose reader goes away returns the bytes it wrote so far and raises
  // SIGPIPE all the same, so look at what is pending, not at the result.
  sigpending(&pending);
  if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
    static constexpr timespec kNoWait = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &kNoWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

Status WriteAllNoSigpipe(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = WriteNoSigpipe(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

ssize_t ReadRetrying(int fd, void* data, size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd, data, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int PollRetrying(pollfd* fds, nfds_t count, int timeout_ms) {
  // An interrupted wait starts again with the whole timeout; callers that need a firm
  // deadline pass -1 and watch a descriptor instead.
  for (;;) {
    const int n = ::poll(fds, count, timeout_ms);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace rezaza::base

/*
 * Puts a thread to sleep on an atomic word and wakes it through Linux futex calls, leaving errno
 * as it was; Waiter in the header supplies the word and the loop around the wait.
 */
#include "base/channel.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace rezaza::base::channel_internal {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is a plain int");

bool FutexWait(std::atomic<int>* word, int asleep, const std::optional<Clock::time_point>& deadline) {
  timespec until{};
  if (deadline) {
    // The steady clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET.
    const auto since = deadline->time_since_epoch();
    // A deadline at or before the clock's epoch has passed already, and a negative timespec would
    // be rejected by the kernel.
    if (since.count() <= 0) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    until.tv_sec = static_cast<time_t>(seconds.count());
    until.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  }
  const int saved = errno;  // callers' errno stays theirs
  const long r = syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, asleep,
                         deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  // Only a timeout gives false. A changed word (EAGAIN) or a signal (EINTR) gives true, so the
  // caller must check the word again.
  const bool timed_out = r == -1 && errno == ETIMEDOUT;
  errno = saved;
  return !timed_out;
}

void FutexWake(std::atomic<int>* word) {
  const int saved = errno;
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  errno = saved;
}

}  // namespace rezaza::base::channel_internal

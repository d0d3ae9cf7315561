#include "base/wait_group.h"

#include <cstdio>
#include <cstdlib>

namespace rezaza::base {

void WaitGroup::Add(std::int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("base::WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  // Notified under the lock: a waiter may destroy the group as soon as it sees zero.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, DeadlineAfter(timeout), [&] { return count_ == 0; });
}

std::int64_t WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace rezaza::base

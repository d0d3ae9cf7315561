// WaitGroup: waits for a counted set of jobs to finish (Go's sync.WaitGroup).
//
//   base::WaitGroup done;
//   done.Add(jobs.size());
//   for (auto& job : jobs) executor.Post([&] { Run(job); done.Done(); });
//   done.Wait();
//
// Threading: every method is safe from any thread. Wait may return while the Done that
// released it is still returning; the group may be destroyed as soon as Wait returns.
// Taking the count below zero is a programmer error and ends the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"

namespace rezaza::base {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds `n` (which may be negative) to the count; waiters wake when it reaches zero.
  void Add(std::int64_t n = 1);
  // Add(-1).
  void Done() { Add(-1); }

  // Blocks until the count is zero.
  void Wait() const;
  // Blocks until the count is zero or `timeout` passes; true when the count is zero.
  bool WaitFor(Clock::duration timeout) const;

  std::int64_t Count() const;

 private:
  mutable std::mutex mu_;  // Guards everything below.
  mutable std::condition_variable cv_;
  std::int64_t count_ = 0;
};

}  // namespace rezaza::base

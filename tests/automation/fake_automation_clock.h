// A clock for tests of the session automations: long waits end only when the test moves the
// clock on, short pauses take a short real while.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "automation/automation_clock.h"

namespace rezaza::server::agents::testing {

// Pauses shorter than `manual_from` last a short real while (`real_step`, less when their
// context ends); longer ones (the verify limit, the watchdog) wait until Advance moves the
// time past their end or their context ends. Now() moves only with Advance and Set.
class FakeAutomationClock final : public AutomationClock {
 public:
  explicit FakeAutomationClock(base::Time start = base::Time::Now()) : now_(start) {}

  base::Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(base::Duration d, const base::ContextPtr& ctx) override {
    if (d < manual_from) {
      if (!ctx) {
        std::this_thread::sleep_for(real_step);
        return true;
      }
      return !ctx->WaitFor(real_step);
    }
    std::unique_lock lock(mu_);
    const base::Time end = now_.Add(d);
    sleepers_.push_back(d);
    bool passed = false;
    for (;;) {
      if (!now_.Before(end)) {
        passed = true;
        break;
      }
      if (ctx && ctx->Done()) break;
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), d));
    return passed;
  }

  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
    cv_.notify_all();
  }
  void Set(base::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
    cv_.notify_all();
  }
  // Waits (really, at most `bound`) until a long pause of length `d` is pending.
  bool WaitForSleeper(base::Duration d, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        if (std::find(sleepers_.begin(), sleepers_.end(), d) != sleepers_.end()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits (really, at most `bound`) until no long pause of length `d` is pending.
  bool WaitForNoSleeper(base::Duration d, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        if (std::find(sleepers_.begin(), sleepers_.end(), d) == sleepers_.end()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  base::Duration manual_from = std::chrono::seconds(60);
  std::chrono::milliseconds real_step{100};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::Time now_;
  std::vector<base::Duration> sleepers_;
};

}  // namespace rezaza::server::agents::testing

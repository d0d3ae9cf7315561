// Bounded polling for tests that wait on another thread or process to reach a state.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace rezaza::testing {

// The default bound: generous for a loaded machine, since only a failing test waits it out.
inline constexpr std::chrono::milliseconds kEventuallyBound{20'000};
// The longest pause between two looks. The first pause is 1 ms and each doubles up to this,
// so a state reached at once is seen at once and a long wait costs little.
inline constexpr std::chrono::milliseconds kEventuallyMaxStep{10};

// Polls `pred` on the calling thread until it returns true (true) or `bound` has passed
// (false, after one last look).
template <class Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds bound = kEventuallyBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  std::chrono::milliseconds step{1};
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, kEventuallyMaxStep);
  }
  return pred();
}

}  // namespace rezaza::testing

/*
 * Checks that WaitGroup counts jobs down across threads, that a timed wait fails while a job
 * remains, that the group may be freed once Wait returns, and that a count below zero ends the
 * process.
 */
#include "base/wait_group.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rezaza::base {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitReturnsOnceEveryJobIsDone) {
  constexpr int kJobs = 16;
  WaitGroup group;
  std::atomic<int> finished{0};
  // Counted before any thread starts, since Wait returns at once on a count of zero.
  group.Add(kJobs);
  std::vector<std::jthread> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.emplace_back([&] {
      std::this_thread::sleep_for(1ms);
      finished.fetch_add(1);
      group.Done();
    });
  }
  group.Wait();
  EXPECT_EQ(finished, kJobs);
  EXPECT_EQ(group.Count(), 0);
}

TEST(WaitGroupTest, WaitForTimesOutWhileJobsRemain) {
  WaitGroup group;
  EXPECT_TRUE(group.WaitFor(0ms));  // nothing to wait for
  group.Wait();
  group.Add(2);
  group.Done();
  EXPECT_FALSE(group.WaitFor(5ms));
  EXPECT_EQ(group.Count(), 1);
  std::jthread last([&] { group.Done(); });
  EXPECT_TRUE(group.WaitFor(1h));
}

TEST(WaitGroupTest, GroupMayBeDestroyedAsSoonAsWaitReturns) {
  for (int i = 0; i < 200; ++i) {
    auto group = std::make_unique<WaitGroup>();
    group->Add(1);
    std::jthread worker([g = group.get()] { g->Done(); });
    group->Wait();
    // The worker may still be inside Done at this point, so Done must not touch the group once
    // Wait can return.
    group.reset();
  }
}

TEST(WaitGroupDeathTest, NegativeCounterIsFatal) {
  WaitGroup group;
  EXPECT_DEATH(group.Done(), "negative counter");
}

}  // namespace
}  // namespace rezaza::base

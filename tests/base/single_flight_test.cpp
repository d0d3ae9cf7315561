#include "base/single_flight.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/status_matchers.h"

namespace rezaza::base {
namespace {

using namespace std::chrono_literals;

// Polls until `n` callers share the run for `key`.
template <class Flight>
void WaitForCallers(const Flight& flight, const std::string& key, int n) {
  while (flight.CallersForTesting(key) < n) std::this_thread::sleep_for(100us);
}

TEST(SingleFlightTest, ConcurrentCallsShareOneRunAndItsResult) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    SingleFlight<std::string, std::string> flight;
    std::atomic<int> runs{0};
    std::latch release(1);
    auto run = [&]() -> Result<std::string> {
      ++runs;
      release.wait();
      if (fails) return Error("not a git repository");
      return std::string("status");
    };
    constexpr int kCallers = 8;
    std::vector<Result<std::string>> results(kCallers, Error("unset"));
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] { results[i] = flight.Do("/repo", run); });
      }
      WaitForCallers(flight, "/repo", kCallers);
      release.count_down();
    }
    EXPECT_EQ(runs, 1);
    for (const auto& r : results) {
      if (fails) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "not a git repository");
      } else {
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, "status");
      }
    }
    EXPECT_EQ(flight.CallersForTesting("/repo"), 0);
  }
}

TEST(SingleFlightTest, FinishedRunIsNotReused) {
  SingleFlight<int, int> flight;
  int runs = 0;
  auto run = [&]() -> Result<int> { return ++runs; };
  RZ_ASSERT_OK_AND_ASSIGN(int first, flight.Do(1, run));
  RZ_ASSERT_OK_AND_ASSIGN(int second, flight.Do(1, run));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

TEST(SingleFlightTest, ForgetStartsNewRunWhileOldOneFinishes) {
  SingleFlight<std::string, int> flight;
  std::latch release_old(1);
  Result<int> old_leader = Error("unset"), old_waiter = Error("unset");
  std::jthread leader([&] {
    old_leader = flight.Do("/repo", [&]() -> Result<int> {
      release_old.wait();
      return 1;
    });
  });
  WaitForCallers(flight, "/repo", 1);
  std::jthread waiter([&] { old_waiter = flight.Do("/repo", []() -> Result<int> { return -1; }); });
  WaitForCallers(flight, "/repo", 2);

  flight.Forget("/repo");
  RZ_ASSERT_OK_AND_ASSIGN(int fresh, flight.Do("/repo", []() -> Result<int> { return 2; }));
  EXPECT_EQ(fresh, 2);

  release_old.count_down();
  leader.join();
  waiter.join();
  ASSERT_TRUE(old_leader.ok() && old_waiter.ok());
  EXPECT_EQ(*old_leader, 1);
  EXPECT_EQ(*old_waiter, 1);
}

TEST(SingleFlightTest, DifferentKeysRunInParallel) {
  SingleFlight<std::string, int> flight;
  std::latch both(2);
  auto run = [&]() -> Result<int> {
    both.arrive_and_wait();  // returns only if the other key's run is going too
    return 0;
  };
  std::jthread a([&] { EXPECT_TRUE(flight.Do("a", run).ok()); });
  std::jthread b([&] { EXPECT_TRUE(flight.Do("b", run).ok()); });
}

TEST(SingleFlightTest, ThrowingRunFailsWaitersInsteadOfHangingThem) {
  SingleFlight<std::string, int> flight;
  std::latch release(1);
  Result<int> joined = Error("unset");
  std::jthread leader([&] {
    EXPECT_THROW((void)flight.Do("k",
                                 [&]() -> Result<int> {
                                   release.wait();
                                   throw std::runtime_error("boom");
                                 }),
                 std::runtime_error);
  });
  WaitForCallers(flight, "k", 1);
  std::jthread waiter([&] { joined = flight.Do("k", []() -> Result<int> { return 0; }); });
  WaitForCallers(flight, "k", 2);
  release.count_down();
  leader.join();
  waiter.join();
  EXPECT_FALSE(joined.ok());
}

TEST(SingleFlightTest, AWaiterLeavesOnItsOwnContextWhileTheRunGoesOn) {
  SingleFlight<std::string, int> flight;
  std::latch release(1);
  Result<int> led = Error("unset");
  std::jthread leader([&] {
    led = flight.Do(Background(), "k", [&]() -> Result<int> {
      release.wait();
      return 7;
    });
  });
  WaitForCallers(flight, "k", 1);
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  Result<int> left = flight.Do(ctx, "k", []() -> Result<int> { return 0; });
  ASSERT_FALSE(left.ok());
  EXPECT_TRUE(IsDeadlineExceeded(left.error()));
  EXPECT_EQ(flight.CallersForTesting("k"), 1);  // it left the run
  Result<int> joined = Error("unset");
  std::jthread waiter([&] { joined = flight.Do(Background(), "k", []() -> Result<int> { return 0; }); });
  WaitForCallers(flight, "k", 2);
  release.count_down();
  leader.join();
  waiter.join();
  EXPECT_EQ(led.value(), 7);
  EXPECT_EQ(joined.value(), 7);
  auto [done, stop] = WithCancel(Background());
  stop();
  EXPECT_TRUE(IsContextCanceled(flight.Do(done, "k", []() -> Result<int> { return 1; }).error()));
}

}  // namespace
}  // namespace rezaza::base

#include "base/task.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"

namespace rezaza::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskTest, DestructorStopsAndJoins) {
  std::atomic<bool> finished{false};
  {
    Task task([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(5ms);  // still running when the destructor starts waiting
      finished = true;
    });
    EXPECT_TRUE(task.Joinable());
  }
  EXPECT_TRUE(finished);
}

TEST(TaskTest, JoinIsIdempotentAndEmptyTaskIsHarmless) {
  int runs = 0;
  Task task([&] { ++runs; });
  task.Join();
  EXPECT_FALSE(task.Joinable());
  task.Join();
  task.Close();
  EXPECT_EQ(runs, 1);

  Task empty;
  empty.RequestStop();
  empty.Join();
  empty.Close();
  EXPECT_FALSE(empty.Joinable());
}

TEST(TaskTest, ContextTaskEndsOnStopOrParentCancel) {
  auto [parent, cancel_parent] = WithCancel(Background());
  std::optional<Error> seen;
  Task stopped(parent, [&](const ContextPtr& ctx) {
    ctx->Wait();
    seen = ctx->Err().error();
  });
  stopped.Close();
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(IsContextCanceled(*seen));
  EXPECT_FALSE(parent->Done());  // stopping the task does not touch its parent

  std::atomic<bool> ended{false};
  Task child(parent, [&](const ContextPtr& ctx) {
    ctx->Wait();
    ended = true;
  });
  cancel_parent();
  child.Join();
  EXPECT_TRUE(ended);
}

TEST(TaskTest, MoveAssignmentStopsAndJoinsThePreviousThread) {
  std::atomic<bool> first_done{false};
  Task task([&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    first_done = true;
  });
  std::atomic<bool> second_ran{false};
  task = Task([&] { second_ran = true; });
  EXPECT_TRUE(first_done);
  task.Join();
  EXPECT_TRUE(second_ran);

  Task moved(std::move(task));
  EXPECT_FALSE(task.Joinable());  // NOLINT: moved-from is empty
}

TEST(TaskTest, DestroyingTaskFromItsOwnThreadDoesNotCrash) {
  std::optional<Task> task;
  std::latch started(1);
  std::atomic<bool> destroyed{false};
  task.emplace([&] {
    started.wait();
    task.reset();  // the owner goes away on the task's own thread
    destroyed = true;
  });
  started.count_down();
  while (!destroyed) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(task.has_value());
}

}  // namespace
}  // namespace rezaza::base

/*
 * Exercises the thread pool and the strands that run on top of it. Work goes in through Post,
 * whose result says whether it was accepted, and a WaitGroup or latch lets the test thread wait
 * for it without guessing at timing. The pool tests cover parallel running and shutdown, which
 * finishes queued work; the strand tests cover ordering and Close, which drops queued work
 * instead.
 */
#include "base/executor.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/wait_group.h"

namespace rezaza::base {
namespace {

using namespace std::chrono_literals;

TEST(ExecutorTest, SizedToMachineWithAtLeastTwo) {
  // hardware_concurrency may return 0 when the count is unknown, so the floor of 2 also covers
  // that case.
  const std::size_t want = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  EXPECT_EQ(Executor::DefaultThreads(), want);
  EXPECT_EQ(SharedExecutor().Threads(), want);
}

TEST(ExecutorTest, RunsEveryPostedFunction) {
  constexpr int kPosts = 50000;
  std::atomic<int> ran{0};
  WaitGroup done;
  // The full count is added before the first post. Adding one per post could let the count touch
  // zero early and release Wait too soon.
  done.Add(kPosts);
  for (int i = 0; i < kPosts; ++i) {
    ASSERT_TRUE(SharedExecutor().Post([&] {
      ran.fetch_add(1);
      done.Done();
    }));
  }
  done.Wait();
  EXPECT_EQ(ran, kPosts);
}

TEST(ExecutorTest, RunsFunctionsInParallel) {
  Executor executor(2);
  // With a single worker the first function would block on this latch for good and the test would
  // hang rather than fail.
  std::latch both(2);
  WaitGroup done;
  done.Add(2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(executor.Post([&] {
      both.arrive_and_wait();  // returns only if the other one runs at the same time
      done.Done();
    }));
  }
  done.Wait();
}

TEST(ExecutorTest, ShutdownRunsQueuedWorkThenRefusesPosts) {
  std::atomic<int> ran{0};
  Executor executor(2);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(executor.Post([&] {
      // The short sleep lets a backlog build up, so Shutdown has queued functions left to run.
      std::this_thread::sleep_for(1us);
      ran.fetch_add(1);
    }));
  }
  executor.Shutdown();
  EXPECT_EQ(ran, 1000);
  EXPECT_FALSE(executor.Post([&] { ran.fetch_add(1); }));
  executor.Shutdown();  // idempotent
  EXPECT_EQ(ran, 1000);
}

TEST(ExecutorTest, ShutdownFromOwnFunctionDoesNotDeadlock) {
  auto executor = std::make_unique<Executor>(2);
  std::atomic<bool> refused{false};
  WaitGroup done;
  done.Add(1);
  ASSERT_TRUE(executor->Post([&] {
    EXPECT_TRUE(executor->RunningInThisThread());
    // Shutdown is called on one of the pool's own workers, so waiting here for all workers to end
    // would mean waiting for itself. It must still refuse new posts by the time it returns.
    executor->Shutdown();
    refused = !executor->Post([] {});
    done.Done();
  }));
  done.Wait();
  EXPECT_TRUE(refused);
  EXPECT_FALSE(executor->RunningInThisThread());
  executor.reset();  // joins every worker
}

TEST(StrandTest, RunsEachStrandInOrderOneAtATime) {
  constexpr int kStrands = 8, kPosts = 20000;
  struct Lane {
    Strand strand;
    std::atomic<bool> inside{false};
    std::vector<int> order;  // Only touched by the strand's functions.
    bool overlapped = false;
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int s = 0; s < kStrands; ++s) lanes.push_back(std::make_unique<Lane>());
  WaitGroup done;
  done.Add(kStrands * kPosts);
  // Posting from several threads at once; each thread owns whole lanes so the expected
  // order per lane is the posting order.
  {
    std::vector<std::jthread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kPosts; ++i) {
          // Thread t owns lanes t and t + 4, so thread 1 posts to lanes 1 and 5. With one poster
          // per lane, the expected order is simply 0 to kPosts - 1.
          for (int s = t; s < kStrands; s += 4) {
            Lane* lane = lanes[s].get();
            ASSERT_TRUE(lane->strand.Post([lane, i, &done] {
              // exchange returns the previous value, so true means another function of the same
              // strand was still inside.
              if (lane->inside.exchange(true)) lane->overlapped = true;
              lane->order.push_back(i);
              lane->inside = false;
              done.Done();
            }));
          }
        }
      });
    }
  }
  // Lane fields other than the atomic have no lock, so they are read only after all 160000
  // functions have reported done.
  done.Wait();
  for (auto& lane : lanes) {
    EXPECT_FALSE(lane->overlapped);
    ASSERT_EQ(lane->order.size(), static_cast<std::size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(lane->order[i], i);
  }
}

TEST(StrandTest, DifferentStrandsRunInParallel) {
  Executor executor(2);
  Strand a(executor), b(executor);
  std::latch both(2);
  WaitGroup done;
  done.Add(2);
  // Both strands share two workers, and each function waits for the other at the latch. A pool
  // that ran strands one after another would hang here.
  for (Strand* s : {&a, &b}) {
    ASSERT_TRUE(s->Post([&] {
      both.arrive_and_wait();
      done.Done();
    }));
  }
  done.Wait();
}

TEST(StrandTest, CloseWaitsForRunningFunctionAndDropsTheRest) {
  Strand strand;
  std::atomic<bool> first_finished{false}, second_ran{false};
  std::latch first_started(1);
  std::atomic<bool> closing{false};
  ASSERT_TRUE(strand.Post([&] {
    first_started.count_down();
    // Runs on until Close has shut the strand (a Post then fails), however slowly the test
    // thread gets there, so the second function is still queued when Close begins.
    while (!closing) std::this_thread::sleep_for(1ms);
    while (strand.Post([] {})) std::this_thread::sleep_for(1ms);
    // Posts are already refused at this point, yet the function is still running. The pause gives
    // a Close that fails to wait time to return while first_finished is still false.
    std::this_thread::sleep_for(20ms);
    first_finished = true;
  }));
  ASSERT_TRUE(strand.Post([&] { second_ran = true; }));
  first_started.wait();
  closing = true;
  strand.Close();
  EXPECT_TRUE(first_finished);  // Close did not return while it ran
  EXPECT_FALSE(strand.Post([&] { second_ran = true; }));
  EXPECT_FALSE(second_ran);
}

TEST(StrandTest, CloseFromOwnFunctionReturnsAtOnce) {
  auto strand = std::make_unique<Strand>();
  std::atomic<bool> later_ran{false};
  WaitGroup done;
  done.Add(1);
  ASSERT_TRUE(strand->Post([&] {
    EXPECT_TRUE(strand->RunningInThisThread());
    // Close normally waits for the running function, which here is its own caller, so it has to
    // return without waiting.
    strand->Close();
    done.Done();
  }));
  strand->Post([&] { later_ran = true; });  // queued behind, or refused once closed
  done.Wait();
  EXPECT_FALSE(strand->RunningInThisThread());
  strand.reset();
  EXPECT_FALSE(later_ran);
}

TEST(StrandTest, PostAfterExecutorShutdownIsRefused) {
  Executor executor(2);
  Strand strand(executor);
  executor.Shutdown();
  // A plain bool is enough, since the refused function must not run on any thread.
  bool ran = false;
  EXPECT_FALSE(strand.Post([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace rezaza::base

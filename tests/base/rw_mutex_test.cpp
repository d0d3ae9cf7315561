#include "base/rw_mutex.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rezaza::base {
namespace {

using namespace std::chrono_literals;

// Polls until `mu` refuses a new reader (a writer is waiting), for at most two seconds.
bool WaitUntilReadersRefused(RWMutex& mu) {
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (!mu.try_lock_shared()) return true;
    mu.unlock_shared();
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(RWMutexTest, WaitingWriterGoesAheadOfNewReaders) {
  RWMutex mu;
  std::mutex order_mu;
  std::string order;
  auto record = [&](char c) {
    std::lock_guard lock(order_mu);
    order.push_back(c);
  };

  std::shared_lock first_reader(mu);
  std::jthread writer([&] {
    std::unique_lock lock(mu);
    record('w');
  });
  ASSERT_TRUE(WaitUntilReadersRefused(mu));
  std::jthread late_reader([&] {
    std::shared_lock lock(mu);
    record('r');
  });
  std::this_thread::sleep_for(20ms);  // the late reader is blocked behind the writer
  EXPECT_EQ(order, "");
  first_reader.unlock();
  writer.join();
  late_reader.join();
  EXPECT_EQ(order, "wr");
}

// Readers that wait for a writer's turn go next, together, ahead of the writers queued
// behind it; the writers then go before any reader that came later.
TEST(RWMutexTest, ReadersWaitingForAWriterGoAheadOfTheWritersQueuedBehindIt) {
  RWMutex mu;
  std::mutex order_mu;
  std::string order;
  auto record = [&](char c) {
    std::lock_guard lock(order_mu);
    order.push_back(c);
  };
  std::unique_lock first_writer(mu);
  std::atomic<int> inside{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      std::shared_lock lock(mu);
      record('r');
      // Both readers hold the lock at once: the writers wait for both.
      ++inside;
      while (inside.load() < 2) std::this_thread::yield();
    });
  }
  std::this_thread::sleep_for(20ms);  // the readers are blocked behind the first writer
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      std::unique_lock lock(mu);
      record('w');
    });
  }
  std::this_thread::sleep_for(20ms);  // and the writers too
  EXPECT_EQ(order, "");
  first_writer.unlock();
  threads.clear();
  EXPECT_EQ(order, "rrww");
}

TEST(RWMutexTest, ReadersShareAndExcludeWriters) {
  RWMutex mu;
  std::shared_lock a(mu);
  ASSERT_TRUE(mu.try_lock_shared());  // a second reader, with no writer waiting
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  a.unlock();
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

}  // namespace
}  // namespace rezaza::base

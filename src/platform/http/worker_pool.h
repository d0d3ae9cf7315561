// A bounded pool of threads for work that may block for long (one request of one HTTP
// connection, or a WebSocket or event stream for its life): an idle thread takes the next
// task, a new thread starts while fewer than `max_threads` run and none is idle, and a
// thread that stays idle for `idle_exit` ends. Threads get a small stack of their own
// size. A thread that cannot be started (the task limit is reached) is not an error as
// long as another runs: its task waits in the queue.
//
// Safe from any thread; the destructor waits for every queued and running task.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

#include "base/context.h"

namespace rezaza::platform::http {

struct WorkerPoolOptions {
  std::size_t max_threads = 256;
  std::size_t stack_size = 512 << 10;  // bytes
  base::Clock::duration idle_exit = std::chrono::seconds(30);
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`. False, with the task dropped, when no thread runs and none could be
  // started, or once the pool is being destroyed.
  bool Submit(std::function<void()> task);
  std::size_t thread_count() const;
  // Tasks waiting for a thread.
  std::size_t queued() const;
  // Queued tasks that no idle or starting thread is about to take: they wait until a busy
  // thread is done (the pool is at `max_threads`, or threads could not be started). Takes
  // no lock, so that a thread may ask after every task of its own.
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }
  // Makes the next `count` thread starts fail, as at the task limit.
  void FailThreadStartsForTesting(int count);

 private:
  struct Worker {
    pthread_t tid{};
    bool finished = false;
  };
  struct StartArgs;
  static void* ThreadMain(void* arg);
  void Run(std::list<Worker>::iterator self);
  bool StartThreadLocked();
  void PublishWaitingLocked();
  void ReapLocked(std::list<Worker>& out);

  const WorkerPoolOptions options_;
  mutable std::mutex mu_;  // Guards everything below.
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // threads started that have not yet looked at the queue
  std::size_t finished_ = 0;
  bool stopping_ = false;
  int fail_starts_ = 0;
  std::list<Worker> workers_;
  std::atomic<std::size_t> waiting_{0};  // written under mu_ (see waiting())
};

}  // namespace rezaza::platform::http

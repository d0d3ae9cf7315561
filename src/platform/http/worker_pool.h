// An elastic pool of threads for work that may block for long (one HTTP connection, with
// its WebSocket or event stream, per task): an idle thread takes the next task, a new
// thread starts when none is idle, and a thread that stays idle for `idle_exit` ends.
// Safe from any thread; the destructor waits for every running task.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace rezaza::platform::http {

class WorkerPool {
 public:
  explicit WorkerPool(base::Clock::duration idle_exit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  std::size_t thread_count() const;

 private:
  void Run(std::list<std::thread>::iterator self);
  void ReapLocked(std::vector<std::thread>& out);

  const base::Clock::duration idle_exit_;
  mutable std::mutex mu_;  // Guards everything below.
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
};

}  // namespace rezaza::platform::http

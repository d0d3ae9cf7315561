#include "platform/http/worker_pool.h"

namespace rezaza::platform::http {

WorkerPool::WorkerPool(base::Clock::duration idle_exit) : idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    finished_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::ReapLocked(std::vector<std::thread>& out) {
  for (auto it : finished_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  finished_.clear();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    ReapLocked(done);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else {
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      *self = std::thread([this, self] { Run(self); });
    }
  }
  for (auto& t : done) t.join();  // these have left Run already
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

void WorkerPool::Run(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_exit_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) {
        // Idle for too long: leave, and let the next Submit join this thread.
        finished_.push_back(self);
        return;
      }
    }
    if (queue_.empty()) return;  // stopping
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace rezaza::platform::http

#include "platform/http/worker_pool.h"

#include <memory>

namespace rezaza::platform::http {

struct WorkerPool::StartArgs {
  WorkerPool* pool;
  std::list<Worker>::iterator self;
};

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(options) {}

WorkerPool::~WorkerPool() {
  std::list<Worker> workers;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    workers.swap(workers_);
  }
  // Threads drain the queue before they leave.
  for (Worker& w : workers) pthread_join(w.tid, nullptr);
}

void WorkerPool::ReapLocked(std::list<Worker>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->finished) out.splice(out.end(), workers_, it);
    it = next;
  }
  finished_ = 0;
}

void* WorkerPool::ThreadMain(void* arg) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(arg));
  args->pool->Run(args->self);
  return nullptr;
}

bool WorkerPool::StartThreadLocked() {
  if (fail_starts_ > 0) {
    --fail_starts_;
    return false;
  }
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  auto* args = new StartArgs{this, self};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, options_.stack_size);
  int rc = pthread_create(&self->tid, &attr, &WorkerPool::ThreadMain, args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete args;
    workers_.erase(self);
    return false;
  }
  ++starting_;
  return true;
}

bool WorkerPool::Submit(std::function<void()> task) {
  std::list<Worker> done;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (finished_ > 0) ReapLocked(done);
    queue_.push_back(std::move(task));
    queued = true;
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else if (workers_.size() < options_.max_threads && !StartThreadLocked() && workers_.empty()) {
      queue_.pop_back();
      queued = false;
    }
    PublishWaitingLocked();
  }
  for (Worker& w : done) pthread_join(w.tid, nullptr);  // these have left Run already
  return queued;
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mu_);
  return workers_.size() - finished_;
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void WorkerPool::PublishWaitingLocked() {
  const std::size_t takers = idle_ + starting_;
  waiting_.store(queue_.size() > takers ? queue_.size() - takers : 0, std::memory_order_relaxed);
}

void WorkerPool::FailThreadStartsForTesting(int count) {
  std::lock_guard lock(mu_);
  fail_starts_ = count;
}

void WorkerPool::Run(std::list<Worker>::iterator self) {
  // waiting() is read without the lock, so the count is published only where it is true:
  // a thread that has just started or woken takes the first task before the lock is let
  // go, and publishing in between would show that task as waiting for a moment.
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      PublishWaitingLocked();
      bool woke = cv_.wait_for(lock, options_.idle_exit, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) {
        PublishWaitingLocked();
        // Idle for too long: leave, and let the next Submit join this thread.
        self->finished = true;
        ++finished_;
        return;
      }
    }
    if (queue_.empty()) return;  // stopping, and nothing left to do
    auto task = std::move(queue_.front());
    queue_.pop_front();
    PublishWaitingLocked();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace rezaza::platform::http

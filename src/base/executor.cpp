#include "base/executor.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

namespace rezaza::base {

namespace {

// What the calling thread is running, for the "from inside" checks.
thread_local const Executor* tl_executor = nullptr;
thread_local const void* tl_strand = nullptr;

// A strand hands its worker back after this many functions, so that one busy strand does
// not keep a worker from the other strands' work queued behind it.
constexpr int kStrandBatch = 64;

}  // namespace

std::size_t Executor::DefaultThreads() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

Executor::Executor(std::size_t threads) : threads_(std::max<std::size_t>(1, threads)) {
  workers_.reserve(threads_);
  for (std::size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
}

Executor::~Executor() { Shutdown(); }

bool Executor::Post(Fn fn) { return queue_.Send(std::move(fn)); }

void Executor::Shutdown() {
  queue_.Close();
  if (RunningInThisThread()) return;
  std::lock_guard lock(shutdown_mu_);
  for (std::jthread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

bool Executor::RunningInThisThread() const { return tl_executor == this; }

void Executor::Work() {
  tl_executor = this;
  // Receive drains what was queued before Close, then reports the end.
  while (std::optional<Fn> fn = queue_.Receive()) (*fn)();
}

Executor& SharedExecutor() {
  static Executor executor;
  return executor;
}

Executor& BlockingExecutor() {
  static Executor executor(kBlockingExecutorThreads);
  return executor;
}

struct Strand::State {
  explicit State(Executor& ex) : executor(ex) {}

  Executor& executor;
  std::mutex mu;  // Guards everything below.
  std::condition_variable idle_cv;  // Signalled when `running` clears after Close.
  channel_internal::RingQueue<Fn> queue;
  bool scheduled = false;  // A run of this strand is queued on or running on the executor.
  bool closed = false;
  bool running = false;  // One of its functions is running now.
};

bool Strand::Schedule(const std::shared_ptr<State>& st) {
  return st->executor.Post([st] { Run(st); });
}

void Strand::Run(const std::shared_ptr<State>& st) {
  std::unique_lock lock(st->mu);
  for (int ran = 0; !st->queue.empty() && !st->closed; ++ran) {
    if (ran == kStrandBatch) {
      lock.unlock();
      if (Schedule(st)) return;  // `scheduled` stays set for the new run.
      // The executor is shutting down; this worker finishes the strand instead.
      ran = 0;
      lock.lock();
      continue;
    }
    Fn fn = st->queue.Pop();
    st->running = true;
    lock.unlock();
    const void* outer = tl_strand;
    tl_strand = st.get();
    fn();
    fn = nullptr;  // Captures are destroyed while still counted as running.
    tl_strand = outer;
    lock.lock();
    st->running = false;
    if (st->closed) st->idle_cv.notify_all();
  }
  st->scheduled = false;
}

Strand::Strand(Executor& executor) : state_(std::make_shared<State>(executor)) {}

Strand::~Strand() { Close(); }

bool Strand::Post(Fn fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    state_->queue.Push(std::move(fn));
    if (state_->scheduled) return true;
    state_->scheduled = true;
  }
  if (Schedule(state_)) return true;
  // The executor is shut down, so nothing will ever run this strand again.
  channel_internal::RingQueue<Fn> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->scheduled = false;
    state_->closed = true;
    dropped = std::move(state_->queue);
  }
  return false;
}

void Strand::Close() {
  channel_internal::RingQueue<Fn> dropped;
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  dropped = std::move(state_->queue);
  if (!RunningInThisThread()) state_->idle_cv.wait(lock, [&] { return !state_->running; });
  lock.unlock();
  // `dropped` is destroyed here, without the lock: the captures' destructors may post.
}

bool Strand::RunningInThisThread() const { return tl_strand == state_.get(); }

}  // namespace rezaza::base

// A fixed pool of threads for short-lived work, and strands that keep one owner's work in
// order on it.
//
//   base::SharedExecutor().Post([=] { Notify(id); });
//
//   base::Strand writes;                       // one per connection, on the shared pool
//   writes.Post([this, frame = std::move(frame)]() mutable { WriteFrame(std::move(frame)); });
//
// Posted functions must not block for long (no waiting on peers, children or timers): they
// share a few threads with the whole process. A function that throws ends the process.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace rezaza::base {

// Threading: safe from any thread, including from functions running on it, except the
// destructor, which must not run on one of its workers. Functions run in roughly the order
// posted, on any of the workers, several at once.
class Executor {
 public:
  using Fn = std::move_only_function<void()>;

  // The pool size used by SharedExecutor: the machine's hardware threads, at least 2.
  static std::size_t DefaultThreads();

  explicit Executor(std::size_t threads = DefaultThreads());
  // Shuts down.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `fn` to run on a worker. False (and `fn` dropped unrun) once shut down.
  bool Post(Fn fn);

  // Refuses further posts, lets the workers run everything already queued, and joins them.
  // Idempotent; concurrent callers all return once the workers are joined. Called from one
  // of this executor's own functions, it only refuses further posts and returns at once (a
  // worker cannot wait for itself); the destructor, which must not run on a worker, joins.
  void Shutdown();

  std::size_t Threads() const { return threads_; }
  // True on one of this executor's worker threads.
  bool RunningInThisThread() const;

 private:
  void Work();

  const std::size_t threads_;
  Channel<Fn> queue_{kUnbounded};
  std::mutex shutdown_mu_;  // Serializes Shutdown.
  std::vector<std::jthread> workers_;  // Last: joined before the queue goes away.
};

// The process-wide pool of DefaultThreads() threads, started on first use. It is shut down
// at exit; a program that wants queued work finished before other globals are destroyed
// calls SharedExecutor().Shutdown() at the end of main.
Executor& SharedExecutor();

// The number of threads of BlockingExecutor.
inline constexpr std::size_t kBlockingExecutorThreads = 64;

// A second process-wide pool, for short tasks that may block for long on a person or a peer
// (a permission question waiting up to a minute for the user's answer, say). Such tasks must
// not hold SharedExecutor's few workers, or strands and every other short task would stall
// behind them. Started on first use, shut down at exit like SharedExecutor.
Executor& BlockingExecutor();

// Runs the functions posted to it one at a time, in the order posted, on an executor,
// without a thread of its own: at most one of them is queued on or running on the
// executor at any moment, and it runs the strand's functions in a batch.
//
// Threading: Post and Close are safe from any thread, including from the strand's own
// functions. Each function sees the effects of the ones before it. The executor must
// outlive the strand.
class Strand {
 public:
  using Fn = Executor::Fn;

  explicit Strand(Executor& executor = SharedExecutor());
  // Closes.
  ~Strand();
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // Queues `fn` behind the strand's earlier functions. False (and `fn` dropped unrun) once
  // the strand is closed or its executor shut down; functions still queued when the
  // executor refuses the strand are dropped too.
  bool Post(Fn fn);

  // Refuses further posts and drops the functions that have not started. From any other
  // thread it also waits for a running function to return, so that after Close nothing of
  // the strand runs and its owner may go away; from inside a strand function it returns at
  // once. Idempotent.
  void Close();

  // True while the calling thread is running one of this strand's functions.
  bool RunningInThisThread() const;

 private:
  struct State;
  static bool Schedule(const std::shared_ptr<State>& st);
  static void Run(const std::shared_ptr<State>& st);

  std::shared_ptr<State> state_;
};

}  // namespace rezaza::base

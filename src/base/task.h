// Task: a thread owned by the object that starts it (what a goroutine becomes here).
//
//   class Watcher {
//     ...
//     base::Task loop_;  // Last member: joined before the members it uses are destroyed.
//   };
//   loop_ = base::Task([this](std::stop_token stop) { while (!stop.stop_requested()) Poll(); });
//   loop_ = base::Task(ctx, [this](const base::ContextPtr& ctx) { Serve(ctx); });
//
// Destroying or reassigning a Task asks it to stop and joins it, so no thread outlives its
// owner. The function's exceptions end the process: report failures through the owner.
//
// Threading: RequestStop may be called from any thread. Join, the move operations and the
// destructor belong to the owner (one thread at a time). From the task's own thread, Join
// returns at once, and the destructor, which cannot wait for its own thread, lets the
// thread finish on its own.
#pragma once

#include <concepts>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/context.h"

namespace rezaza::base {

class Task {
 public:
  // An empty task: nothing to stop or join.
  Task() = default;

  // Starts `fn` on a new thread; `fn` takes a std::stop_token, or nothing.
  template <class F>
    requires std::invocable<std::decay_t<F>&, std::stop_token> || std::invocable<std::decay_t<F>&>
  explicit Task(F&& fn) {
    if constexpr (std::invocable<std::decay_t<F>&, std::stop_token>) {
      thread_ = std::jthread(std::forward<F>(fn));
    } else {
      thread_ = std::jthread([f = std::forward<F>(fn)](std::stop_token) mutable { f(); });
    }
  }

  // Starts `fn(ctx)` on a new thread, with `ctx` a child of `parent` that RequestStop (and
  // so the destructor) cancels.
  template <class F>
    requires std::invocable<std::decay_t<F>&, const ContextPtr&>
  Task(const ContextPtr& parent, F&& fn) {
    auto [ctx, cancel] = WithCancel(parent);
    cancel_ = cancel;
    thread_ = std::jthread([f = std::forward<F>(fn), ctx = std::move(ctx)](std::stop_token) mutable {
      f(ctx);
    });
  }

  ~Task();
  Task(Task&& other) noexcept;
  // Stops and joins the current thread first.
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Asks the function to stop: its stop token reports a stop and its context is cancelled.
  // Does not wait. Harmless on an empty or finished task.
  void RequestStop();
  // Waits for the function to return. Idempotent; harmless on an empty task.
  void Join();
  // RequestStop, then Join (from the task's own thread, only RequestStop).
  void Close();

  // True while there is a started thread that was not joined yet.
  bool Joinable() const { return thread_.joinable(); }

 private:
  void CloseAndRelease();

  CancelFunc cancel_;
  std::jthread thread_;  // Last.
};

}  // namespace rezaza::base

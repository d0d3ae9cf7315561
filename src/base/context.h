// Cancellation and deadlines, with parent/child propagation (Go's context package).
//
//   auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
//   while (!ctx->Done()) { ... }
//   base::Status why = ctx->Err();   // "context canceled" or "context deadline exceeded"
//
// A context is done when it was cancelled, its deadline passed, or its parent is done; the
// error is that of the first cause. A child holds its parent, and a parent holds its
// children only weakly: a context dropped by whoever made it lives on while a child of it
// is held (and still passes its ancestors' end on to that child), and a child dropped
// without its cancel goes at once. Contexts are shared (ContextPtr) and safe from any
// thread. Callbacks registered with OnDone run exactly once, without any lock held, on the
// thread that ended the context (or at once on the caller's thread if it already ended).
// Background() and deadlines keep working while globals are destroyed at exit, and a
// context that ends early leaves nothing waiting for its deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace rezaza::base {

using Clock = std::chrono::steady_clock;

// The time `timeout` from now, saturated to the clock's range, so that a huge timeout
// (Clock::duration::max() for "no limit") never wraps around into the past. Every timed
// wait of base turns its timeout into a deadline with it.
Clock::time_point DeadlineAfter(Clock::duration timeout);

inline constexpr std::string_view kContextCanceledKind = "ContextCanceled";
inline constexpr std::string_view kDeadlineExceededKind = "DeadlineExceeded";

// The two errors of a done context, with their kinds.
Error ContextCanceledError();    // "context canceled"
Error DeadlineExceededError();   // "context deadline exceeded"
bool IsContextCanceled(const Error& err);
bool IsDeadlineExceeded(const Error& err);

class Context {
 public:
  using CallbackId = std::uint64_t;

  Context() = default;
  // Drops what the context still has registered elsewhere (its parent's callback, its
  // deadline), so a child dropped without its cancel leaves nothing behind.
  virtual ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True once the context has ended.
  bool Done() const;
  // OK while running; the ending error once done.
  Status Err() const;
  // The deadline of this context or the nearest of its ancestors.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until the context ends (or `timeout` passes); returns Done().
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;
  void Wait() const;

  // Runs `fn` once when the context ends. Returns an id for RemoveCallback; 0 when `fn` ran
  // at once (already done) or can never run (a context that never ends).
  CallbackId OnDone(std::function<void()> fn);
  // Drops a callback that has not run yet; harmless for unknown ids.
  void RemoveCallback(CallbackId id);

  // Ends the context with `err` (first end wins). Used by the cancel functions.
  void End(const Error& err);

  // How many OnDone callbacks are registered and have not run.
  std::size_t CallbacksForTesting() const;

 protected:
  friend class ContextFactory;
  bool can_end_ = true;
  std::optional<Clock::time_point> deadline_;
  // Set once by ContextFactory before the context is shared: the parent (held, so that a
  // parent its maker dropped still passes its own parent's end on), the parent's callback
  // that ends this child, and this context's entry in the deadline timer.
  std::shared_ptr<Context> parent_;
  CallbackId parent_callback_ = 0;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> deadline_key_;

 private:
  mutable std::mutex mu_;  // Guards everything below.
  mutable std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  CallbackId next_id_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
};

using ContextPtr = std::shared_ptr<Context>;

// Cancels its context when called (idempotent; safe from any thread). Copies share the
// same context. A default-constructed one does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::weak_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
  void operator()() const;

 private:
  std::weak_ptr<Context> ctx_;
};

// The root: never ends, has no deadline.
ContextPtr Background();

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);

// How many deadlines the process-wide deadline timer still holds.
std::size_t PendingDeadlinesForTesting();

}  // namespace rezaza::base

// SingleFlight: concurrent calls for one key share one run and its result.
//
//   base::SingleFlight<std::string, GitStatus> flights;
//   base::Result<GitStatus> status = flights.Do(dir, [&] { return ComputeStatus(dir); });
//
// The first caller for a key runs `fn` on its own thread; callers that arrive while it runs
// wait and each receive a copy of the same result (value or error). Once the run ends, the
// next call starts a new one: results are shared, never cached. Forget(key) makes the next
// caller start a new run even while one is in flight (those already waiting still get the
// old run's result).
//
// Threading: safe from any thread. No lock is held while `fn` runs, so runs for different
// keys proceed in parallel; a run that calls Do for its own key waits for itself forever.
// If `fn` throws, the exception reaches the caller that ran it and the waiting callers get
// an error instead. With a context, a waiter leaves as soon as its own context ends (the
// run goes on for the others); the runner leaves when `fn` returns, so `fn` should watch
// the runner's context itself.
#pragma once

#include <concepts>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace rezaza::base {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class SingleFlight {
 public:
  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Runs `fn` (returning Result<V>, or something that converts to it) for `key`, or joins
  // the run in flight for `key`, and returns the run's result.
  template <class F>
    requires std::invocable<F&>
  Result<V> Do(const K& key, F&& fn) {
    auto [call, leader] = Join(key);
    if (!leader) {
      std::unique_lock lock(call->mu);
      call->cv.wait(lock, [&] { return call->result.has_value(); });
      return *call->result;
    }
    return Lead(key, call, fn);
  }

  // As Do, but a caller that joins a run in flight stops waiting when `ctx` ends and then
  // gets the context's error; the run itself is not stopped by that.
  template <class F>
    requires std::invocable<F&>
  Result<V> Do(const ContextPtr& ctx, const K& key, F&& fn) {
    if (auto st = ctx->Err(); !st) return st.error();
    auto [call, leader] = Join(key);
    if (leader) return Lead(key, call, fn);
    // The callback takes the call's lock before it notifies, so the wake-up cannot fall
    // between the waiter's test of the context and its sleep.
    const Context::CallbackId id = ctx->OnDone([call] {
      std::lock_guard lock(call->mu);
      call->cv.notify_all();
    });
    std::unique_lock lock(call->mu);
    call->cv.wait(lock, [&] { return call->result.has_value() || ctx->Done(); });
    std::optional<Result<V>> out;
    if (call->result.has_value()) out.emplace(*call->result);
    lock.unlock();
    ctx->RemoveCallback(id);
    if (out) return std::move(*out);
    {
      std::lock_guard flight_lock(mu_);
      --call->callers;
    }
    return ctx->Err().error();
  }

  // Lets the next Do for `key` start a new run instead of joining the one in flight.
  void Forget(const K& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
  }

  // How many callers (the runner included) share the run in flight for `key`; 0 if none.
  int CallersForTesting(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->callers;
  }

 private:
  struct Call {
    int callers = 0;  // Guarded by SingleFlight::mu_.
    std::mutex mu;    // Guards everything below.
    std::condition_variable cv;
    std::optional<Result<V>> result;
  };

  // Counts the caller into the run for `key`, starting one if none is in flight; the flag
  // is true for the caller that is to run it.
  std::pair<std::shared_ptr<Call>, bool> Join(const K& key) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = calls_.try_emplace(key);
    if (inserted) it->second = std::make_shared<Call>();
    ++it->second->callers;
    return {it->second, inserted};
  }

  template <class F>
  Result<V> Lead(const K& key, const std::shared_ptr<Call>& call, F& fn) {
    std::optional<Result<V>> result;
    try {
      result.emplace(fn());
    } catch (...) {
      Finish(key, call, Error("single-flight run ended by an exception"));
      throw;
    }
    Finish(key, call, *result);
    return std::move(*result);
  }

  void Finish(const K& key, const std::shared_ptr<Call>& call, Result<V> result) {
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end() && it->second == call) calls_.erase(it);
    }
    {
      std::lock_guard lock(call->mu);
      call->result.emplace(std::move(result));
    }
    // Every waiter holds its own reference to `call`, so notifying after the unlock is safe.
    call->cv.notify_all();
  }

  mutable std::mutex mu_;  // Guards everything below.
  std::unordered_map<K, std::shared_ptr<Call>, Hash, Eq> calls_;
};

}  // namespace rezaza::base

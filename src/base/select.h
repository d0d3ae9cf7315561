// Select: waits on several channels, contexts and a timer together, like Go's select.
//
//   base::Select select;
//   std::optional<Message> msg;
//   std::optional<Command> cmd;
//   const int kMsg = select.Receive(messages, msg);
//   const int kCmd = select.Receive(commands, cmd);
//   const int kDone = select.Done(ctx);
//   for (;;) {
//     int fired = select.WaitFor(std::chrono::seconds(30));
//     if (fired == kMsg && msg) ...            // a message (nullopt: `messages` is closed)
//     else if (fired == kDone) return ctx->Err();
//     else if (fired == base::Select::kTimeout) ...
//   }
//
// Exactly one case fires per wait, and its effect is complete when the wait returns: a
// received value is in its `out`, a send case's value is in the channel. A case that did not
// fire had no effect, so a value that arrives as the timer runs out is either received by
// this wait or still in the channel, never lost. When several cases are ready at once, the
// first ready one is taken, starting at a position that moves by one at every wait so that
// no ready case is passed over forever.
//
// Threading: a Select belongs to one thread at a time (build it once and wait on it in a
// loop; the cases stay). The channels and contexts must outlive it. Different Selects and
// plain channel calls may run on the same channels from any threads.
#pragma once

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"

namespace rezaza::base {

class Select {
 public:
  // Returned by WaitFor/WaitUntil when the time passed before any case fired.
  static constexpr int kTimeout = -1;
  // Returned by Try when no case was ready.
  static constexpr int kNoneReady = -2;

  Select() { cases_.reserve(4); }
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Adds a case that receives from `ch` into `out`; returns the case's index. When it fires,
  // `out` holds the value, or is empty because `ch` is closed and drained (Closed(index)).
  template <class T>
  int Receive(Channel<T>& ch, std::optional<T>& out) {
    return Add(Case{.core = &ch, .poll = &PollReceive<T>, .value = &out, .sends = false});
  }

  // Adds a case that sends `value` (moved from only when the case fires and the channel is
  // open). When it fires, the value is in `ch`, or `ch` was closed (Closed(index)) and
  // `value` is untouched.
  template <class T>
  int Send(Channel<T>& ch, T& value) {
    return Add(Case{.core = &ch, .poll = &PollSend<T>, .value = &value, .sends = true});
  }

  // Adds a case that fires when `ctx` ends (its error is ctx->Err()).
  int Done(ContextPtr ctx) { return Add(Case{.ctx = std::move(ctx)}); }

  // Blocks until a case fires and returns its index (with no case at all, forever).
  int Wait() { return Run(std::nullopt, /*block=*/true); }
  // Like Wait, but returns kTimeout once `timeout` has passed.
  int WaitFor(Clock::duration timeout) { return Run(DeadlineAfter(timeout), /*block=*/true); }
  int WaitUntil(Clock::time_point deadline) { return Run(deadline, /*block=*/true); }
  // Fires a case that is ready now, or returns kNoneReady (Go's `default`).
  int Try() { return Run(std::nullopt, /*block=*/false); }

  // After a wait that returned channel case `index`: true when it fired because its channel
  // is closed (a receive then got nothing, a send did not send).
  bool Closed(int index) const { return cases_.at(static_cast<std::size_t>(index)).closed; }

 private:
  using Core = channel_internal::ChannelCore;

  struct Case {
    Core* core = nullptr;  // Null for a context case.
    bool (*poll)(Core* core, void* value, bool& closed, channel_internal::Waiter*& woken) = nullptr;
    void* value = nullptr;
    bool sends = false;
    ContextPtr ctx;
    std::optional<channel_internal::ContextWake> wake;  // Set while a wait is parked.
    channel_internal::Node node;
    bool closed = false;
  };

  template <class T>
  static bool PollReceive(Core* core, void* value, bool& closed, channel_internal::Waiter*& woken) {
    return static_cast<Channel<T>*>(core)->ReceiveLocked(*static_cast<std::optional<T>*>(value), closed, woken);
  }
  template <class T>
  static bool PollSend(Core* core, void* value, bool& closed, channel_internal::Waiter*& woken) {
    return static_cast<Channel<T>*>(core)->SendLocked(*static_cast<T*>(value), closed, woken);
  }

  int Add(Case c) {
    cases_.push_back(std::move(c));
    if (cases_.back().core) {
      cores_.push_back(cases_.back().core);
      std::sort(cores_.begin(), cores_.end());
      cores_.erase(std::unique(cores_.begin(), cores_.end()), cores_.end());
    }
    return static_cast<int>(cases_.size() - 1);
  }

  // Every channel is locked (in address order, so two Selects cannot deadlock) while the
  // cases are polled and, if none is ready, while the waiter is queued on all of them:
  // nothing can complete a case between the poll and the queueing.
  void LockAll() {
    for (Core* core : cores_) core->mu_.lock();
  }
  void UnlockAll() {
    for (Core* core : cores_) core->mu_.unlock();
  }

  int Run(const std::optional<Clock::time_point>& deadline, bool block) {
    const std::size_t n = cases_.size();
    LockAll();
    const std::size_t start = n == 0 ? 0 : next_start_++ % n;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      Case& c = cases_[i];
      channel_internal::Waiter* woken = nullptr;
      const bool ready = c.core ? c.poll(c.core, c.value, c.closed, woken) : c.ctx->Done();
      if (ready) {
        UnlockAll();
        if (woken) woken->Wake();  // a peer this case completed, woken with no lock held
        return static_cast<int>(i);
      }
    }
    if (!block) {
      UnlockAll();
      return kNoneReady;
    }

    channel_internal::Waiter waiter;
    // The contexts' wake-ups are registered before any node is linked, with the channels
    // still locked, so a context that ends in between fires the waiter rather than going
    // unheard while a channel completes its case.
    for (std::size_t i = 0; i < n; ++i) {
      if (!cases_[i].core) cases_[i].wake.emplace(cases_[i].ctx, &waiter, static_cast<int>(i));
    }
    if (!waiter.Pending()) {  // A context ended since the poll; no node was linked.
      UnlockAll();
      const int fired = waiter.WaitUntil(std::nullopt);
      for (Case& c : cases_) c.wake.reset();
      return fired;
    }
    for (std::size_t i = 0; i < n; ++i) {
      Case& c = cases_[i];
      if (!c.core) continue;
      c.node = channel_internal::Node{.waiter = &waiter, .index = static_cast<int>(i), .value = c.value};
      (c.sends ? c.core->senders_ : c.core->receivers_).PushBack(&c.node);
    }
    UnlockAll();

    const int fired = waiter.WaitUntil(deadline);
    for (Case& c : cases_) {
      if (!c.core) {
        c.wake.reset();
        continue;
      }
      std::lock_guard lock(c.core->mu_);
      if (c.node.linked) (c.sends ? c.core->senders_ : c.core->receivers_).Remove(&c.node);
    }
    if (fired == channel_internal::kTimedOut) return kTimeout;
    Case& c = cases_[static_cast<std::size_t>(fired)];
    c.closed = c.node.closed;
    return fired;
  }

  std::vector<Case> cases_;
  std::vector<Core*> cores_;  // The distinct channels of cases_, in address order.
  std::size_t next_start_ = 0;
};

}  // namespace rezaza::base

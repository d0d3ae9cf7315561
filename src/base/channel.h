// Channels: typed FIFO queues between threads, with Go's close rules.
//
//   base::Channel<Event> events(64);          // bounded; 0 = unbuffered, base::kUnbounded = no limit
//   events.Send(Event{...});                  // blocks while full; false once closed
//   while (auto ev = events.Receive()) ...    // drains what was sent, then nullopt after Close
//   auto ev = events.Receive(ctx);            // or the context's error when ctx ends first
//
// Capacity 0 is a rendezvous: a send completes only when a receiver takes the value.
// Close() ends sending: values already buffered are still received, then receivers see the
// channel closed; senders blocked at that moment wake and fail. Waiting on several channels,
// a context and a timer together is base::Select (base/select.h).
//
// Threading: every operation is safe from any thread. A channel must outlive every call on
// it (share it through a std::shared_ptr when its users have no common owner). Blocking
// calls park the calling thread, which spins on its wake-up for a few microseconds before it
// sleeps (it never yields the processor); values are handed from sender
// to a parked receiver directly, without passing through the buffer, and nothing is
// allocated per value except when the buffer grows.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace rezaza::base {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

inline constexpr std::string_view kChannelClosedKind = "ChannelClosed";
inline constexpr std::string_view kChannelTimeoutKind = "ChannelTimeout";

// "channel closed": a send on a closed channel, or a receive on a closed, drained one.
inline Error ChannelClosedError() { return Error::OfKind(kChannelClosedKind, "channel closed"); }
// "channel operation timed out": a SendFor/ReceiveFor whose time ran out.
inline Error ChannelTimeoutError() {
  return Error::OfKind(kChannelTimeoutKind, "channel operation timed out");
}
inline bool IsChannelClosed(const Error& err) { return HasKind(err, kChannelClosedKind); }
inline bool IsChannelTimeout(const Error& err) { return HasKind(err, kChannelTimeoutKind); }

class Select;

namespace channel_internal {

// A FIFO of T over a power-of-two ring that grows on demand (and lets go of a large ring
// once it runs empty), so a steady stream of values allocates nothing.
template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(RingQueue&& other) noexcept
      : slots_(std::move(other.slots_)), head_(other.head_), size_(other.size_) {
    other.slots_.clear();
    other.head_ = other.size_ = 0;
  }
  RingQueue& operator=(RingQueue&& other) noexcept {
    if (this != &other) {
      slots_ = std::move(other.slots_);
      head_ = other.head_;
      size_ = other.size_;
      other.slots_.clear();
      other.head_ = other.size_ = 0;
    }
    return *this;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  void Push(T&& value) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(value));
    ++size_;
  }

  T Pop() {
    std::optional<T>& slot = slots_[head_];
    T value = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    if (--size_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeepSlots) std::vector<std::optional<T>>().swap(slots_);
    }
    return value;
  }

 private:
  static constexpr std::size_t kFirstSlots = 16;
  static constexpr std::size_t kKeepSlots = 4096;

  void Grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? kFirstSlots : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) {
      bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    }
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A mutex for critical sections of a few dozen instructions between busy threads. A
// contended lock is retried for about a microsecond before the caller sleeps: std::mutex
// sleeps in the kernel at the first conflict, and that sleep and the wake-up it needs cost
// a system call on each side, far more than the section itself (a producer and a consumer
// on one channel met so at nearly every value).
class ShortMutex {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (mu_.try_lock()) return;
      CpuRelax();
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  static constexpr int kSpins = 100;
  std::mutex mu_;
};

inline constexpr int kWaiting = -1;
inline constexpr int kTimedOut = -2;

// The sleep of a parked thread, on its own word: FutexWait returns once *word is not
// `asleep` (or at once when it was not), on a wake-up, at `deadline` (false then) or
// spuriously; FutexWake wakes one thread sleeping on `word`. A wake-up of a word whose
// waiter has gone is harmless: every sleeper checks its word again.
bool FutexWait(std::atomic<int>* word, int asleep, const std::optional<Clock::time_point>& deadline);
void FutexWake(std::atomic<int>* word);

// One parked thread. Whoever fires it first (a channel, a context callback, or its own
// timeout) wins the compare-and-swap on state_; the others leave it alone. The winner
// moves any value before calling Wake, so the woken thread sees it.
class Waiter {
 public:
  bool TryFire(int index) {
    int expected = kWaiting;
    return state_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }

  // True while nobody has fired the waiter.
  bool Pending() const { return state_.load(std::memory_order_acquire) == kWaiting; }

  // Called once, by the thread whose TryFire succeeded, best with no lock held: a woken
  // thread often runs at once on the waker's core, and one that finds the waker's lock
  // taken sleeps again for it (a second wake-up per hand-over).
  void Wake() {
    // A waiter still watching the flag sees it alone: no system call. The exchange is the
    // last touch of the waiter, which may return at once; the wake-up only names the word.
    if (wake_.exchange(kWoken, std::memory_order_acq_rel) == kAsleep) FutexWake(&wake_);
  }

  // Blocks until fired; with a deadline, fires itself with kTimedOut when that passes
  // first. Returns the index it was fired with.
  int WaitUntil(const std::optional<Clock::time_point>& deadline) {
    // Between two busy threads the hand-off usually lands within a microsecond or two, and
    // a waiter that catches it awake costs its waker nothing. So the waiter first watches
    // the flag for kSpinFor, then sleeps. It never yields the processor in between: on a
    // machine whose run queue is long each yield is a system call that hands the core to
    // another process for its whole slice, so a yield phase costs more than the sleep and
    // the wake-up it was meant to save (a paced stream paid it at every message).
    for (int i = 0; i < kFirstSpins; ++i) {
      if (wake_.load(std::memory_order_acquire) == kWoken) return Fired();
      CpuRelax();
    }
    auto spin_until = Clock::now() + kSpinFor;
    if (deadline && *deadline < spin_until) spin_until = *deadline;
    do {
      for (int i = 0; i < kSpinsPerClockRead; ++i) {
        if (wake_.load(std::memory_order_acquire) == kWoken) return Fired();
        CpuRelax();
      }
    } while (Clock::now() < spin_until);
    // From here on a waker wakes the word; one that came first is done already.
    int expected = kWatching;
    if (!wake_.compare_exchange_strong(expected, kAsleep, std::memory_order_acq_rel)) return Fired();
    std::optional<Clock::time_point> until = deadline;
    while (wake_.load(std::memory_order_acquire) != kWoken) {
      if (FutexWait(&wake_, kAsleep, until)) continue;
      if (TryFire(kTimedOut)) return kTimedOut;
      // Someone fired us just now and is about to wake us; its value must not be lost.
      until.reset();
    }
    return Fired();
  }

 private:
  // The spin: kFirstSpins pauses without reading the clock, then up to kSpinFor in all,
  // the clock read once every kSpinsPerClockRead pauses.
  static constexpr int kFirstSpins = 64;
  static constexpr int kSpinsPerClockRead = 32;
  static constexpr Clock::duration kSpinFor = std::chrono::microseconds(4);
  // Values of wake_.
  static constexpr int kWatching = 0;  // not woken yet; the waiter watches wake_ itself
  static constexpr int kAsleep = 1;    // not woken yet; the waiter sleeps on wake_
  static constexpr int kWoken = 2;

  int Fired() const { return state_.load(std::memory_order_acquire); }

  std::atomic<int> state_{kWaiting};
  std::atomic<int> wake_{kWatching};
};

// One pending operation of a parked thread on one channel, linked into the channel's
// queue of receivers or senders. Lives on the parked thread's stack (or in its Select).
struct Node {
  Node* prev = nullptr;  // The links and `linked` are guarded by the channel's mutex.
  Node* next = nullptr;
  bool linked = false;
  Waiter* waiter = nullptr;
  int index = 0;          // What the waiter is fired with when this operation completes.
  void* value = nullptr;  // Send: the T to move from. Receive: the std::optional<T> to fill.
  bool closed = false;    // Set by the completer: the operation ended because of Close.
};

class NodeList {
 public:
  bool empty() const { return head_ == nullptr; }

  void PushBack(Node* node) {
    node->prev = tail_;
    node->next = nullptr;
    (tail_ ? tail_->next : head_) = node;
    tail_ = node;
    node->linked = true;
  }

  void Remove(Node* node) {
    (node->prev ? node->prev->next : head_) = node->next;
    (node->next ? node->next->prev : tail_) = node->prev;
    node->prev = node->next = nullptr;
    node->linked = false;
  }

  // Whether a linked node's waiter has not been fired yet.
  bool AnyPending() const {
    for (const Node* node = head_; node != nullptr; node = node->next) {
      if (node->waiter->Pending()) return true;
    }
    return false;
  }

  // Unlinks nodes from the front until one whose waiter it could fire, and returns that
  // one; nodes of waiters already fired elsewhere are dropped on the way.
  Node* Claim() {
    while (Node* node = head_) {
      Remove(node);
      if (node->waiter->TryFire(node->index)) return node;
    }
    return nullptr;
  }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

// Fires a waiter when a context ends. The callback and the destructor meet under a small
// shared lock, so once the destructor returns the callback can no longer touch the waiter.
class ContextWake {
 public:
  ContextWake(const ContextPtr& ctx, Waiter* waiter, int index)
      : ctx_(ctx), link_(std::make_shared<Link>(waiter, index)) {
    id_ = ctx_->OnDone([link = link_] {
      std::lock_guard lock(link->mu);
      if (link->waiter && link->waiter->TryFire(link->index)) link->waiter->Wake();
    });
  }
  ~ContextWake() {
    if (!link_) return;
    ctx_->RemoveCallback(id_);
    std::lock_guard lock(link_->mu);
    link_->waiter = nullptr;
  }
  ContextWake(ContextWake&& other) noexcept = default;
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;
  ContextWake& operator=(ContextWake&&) = delete;

 private:
  struct Link {
    Link(Waiter* w, int i) : waiter(w), index(i) {}
    std::mutex mu;  // Guards waiter.
    Waiter* waiter;
    int index;
  };
  ContextPtr ctx_;
  std::shared_ptr<Link> link_;
  Context::CallbackId id_ = 0;
};

// The part of a channel that does not depend on its value type: the lock, the queues of
// parked operations and the closed flag. Select works on channels through it.
class ChannelCore {
 protected:
  ChannelCore() = default;
  ~ChannelCore() { assert(receivers_.empty() && senders_.empty()); }

  // Parks the caller on `queue` (mu_ held through `lock`, released while parked) until the
  // operation completes (0), `ctx` ends (1) or `deadline` passes (kTimedOut).
  int Park(std::unique_lock<ShortMutex>& lock, NodeList& queue, void* value, bool& closed,
           const ContextPtr* ctx, const std::optional<Clock::time_point>& deadline) {
    Waiter waiter;
    Node node{.waiter = &waiter, .index = 0, .value = value};
    int fired;
    {
      // The context's wake-up is registered before the node is linked, with mu_ still
      // held: linked first, a cancel landing before the registration would go unheard and
      // a peer could still complete the operation after the context had ended. A context
      // that ended meanwhile fires the waiter at once, and the node is never linked.
      std::optional<ContextWake> wake;
      if (ctx) wake.emplace(*ctx, &waiter, 1);
      if (!waiter.Pending()) {  // Fired by the registration itself, on this thread.
        lock.unlock();
        closed = false;
        return 1;
      }
      queue.PushBack(&node);
      lock.unlock();
      fired = waiter.WaitUntil(deadline);
    }
    if (fired != 0) {
      lock.lock();
      if (node.linked) queue.Remove(&node);
      lock.unlock();
    }
    closed = node.closed;
    return fired;
  }

  friend class base::Select;

  mutable ShortMutex mu_;  // Guards everything below (and the derived channel's buffer).
  NodeList receivers_;
  NodeList senders_;
  bool closed_ = false;
};

}  // namespace channel_internal

template <class T>
class Channel : private channel_internal::ChannelCore {
 public:
  // `capacity` values are buffered; 0 makes every send wait for a receiver; kUnbounded
  // never makes a send wait.
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends by blocking until the value is buffered or taken. False when the channel is (or
  // becomes, while waiting) closed. On failure an rvalue argument is left as it was.
  bool Send(const T& value) {
    T copy(value);
    return Send(std::move(copy));
  }
  bool Send(T&& value) {
    bool closed = false;
    return SendImpl(value, closed, nullptr, std::nullopt) == 0 && !closed;
  }

  // Like Send, but gives up when `ctx` ends: OK, the context's error, or "channel closed".
  // A context that has already ended wins over a free slot.
  Status Send(const ContextPtr& ctx, const T& value) {
    T copy(value);
    return Send(ctx, std::move(copy));
  }
  Status Send(const ContextPtr& ctx, T&& value) {
    if (ctx->Done()) return ctx->Err();
    bool closed = false;
    int fired = SendImpl(value, closed, &ctx, std::nullopt);
    return SendStatus(fired, closed, &ctx);
  }

  // Like Send, but gives up after `timeout` with "channel operation timed out".
  Status SendFor(const T& value, Clock::duration timeout) {
    T copy(value);
    return SendFor(std::move(copy), timeout);
  }
  Status SendFor(T&& value, Clock::duration timeout) {
    bool closed = false;
    int fired = SendImpl(value, closed, nullptr, DeadlineAfter(timeout));
    return SendStatus(fired, closed, nullptr);
  }

  // Sends only if that needs no waiting (buffer room, or a receiver already waiting).
  bool TrySend(const T& value) {
    T copy(value);
    return TrySend(std::move(copy));
  }
  bool TrySend(T&& value) {
    channel_internal::Waiter* woken = nullptr;
    bool closed = false;
    bool sent = false;
    {
      std::lock_guard lock(mu_);
      sent = SendLocked(value, closed, woken) && !closed;
    }
    if (woken) woken->Wake();
    return sent;
  }

  // Blocks for the next value; nullopt once the channel is closed and drained.
  std::optional<T> Receive() {
    std::optional<T> out;
    bool closed = false;
    ReceiveImpl(out, closed, nullptr, std::nullopt);
    return out;
  }

  // The next value, the context's error when `ctx` ends first (an ended context wins over
  // a waiting value), or "channel closed" once closed and drained.
  Result<T> Receive(const ContextPtr& ctx) {
    if (ctx->Done()) return ctx->Err().error();
    std::optional<T> out;
    bool closed = false;
    int fired = ReceiveImpl(out, closed, &ctx, std::nullopt);
    if (fired == 1) return ctx->Err().error();
    return ReceiveResult(out, closed);
  }

  // The next value, "channel operation timed out" after `timeout`, or "channel closed".
  Result<T> ReceiveFor(Clock::duration timeout) {
    std::optional<T> out;
    bool closed = false;
    int fired = ReceiveImpl(out, closed, nullptr, DeadlineAfter(timeout));
    if (fired == channel_internal::kTimedOut) return ChannelTimeoutError();
    return ReceiveResult(out, closed);
  }

  // A value if one can be had without waiting; nullopt when empty or closed and drained
  // (Closed() tells which).
  std::optional<T> TryReceive() {
    std::optional<T> out;
    bool closed = false;
    channel_internal::Waiter* woken = nullptr;
    {
      std::lock_guard lock(mu_);
      ReceiveLocked(out, closed, woken);
    }
    if (woken) woken->Wake();
    return out;
  }

  // Closes the channel; true for the call that closed it, false when it was closed before.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    while (channel_internal::Node* node = receivers_.Claim()) {
      static_cast<std::optional<T>*>(node->value)->reset();
      node->closed = true;
      node->waiter->Wake();
    }
    while (channel_internal::Node* node = senders_.Claim()) {
      node->closed = true;
      node->waiter->Wake();
    }
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Values buffered now (always 0 for an unbuffered channel).
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return buffer_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  // Whether a receiver is parked on the channel now and has not been given a value (then
  // nothing is buffered either): to the channel's only sender, that every value it sent
  // has reached a receiver, which waits for more.
  bool ReceiverWaiting() const {
    std::lock_guard lock(mu_);
    return receivers_.AnyPending();
  }

 private:
  friend class Select;

  // Both return 0 when the operation completed (a value moved, or `closed` set), 1 when
  // `ctx` ended first, kTimedOut when `deadline` passed first.
  int SendImpl(T& value, bool& closed, const ContextPtr* ctx,
               const std::optional<Clock::time_point>& deadline) {
    std::unique_lock lock(mu_);
    channel_internal::Waiter* woken = nullptr;
    if (SendLocked(value, closed, woken)) {
      lock.unlock();
      if (woken) woken->Wake();
      return 0;
    }
    return Park(lock, senders_, &value, closed, ctx, deadline);
  }

  int ReceiveImpl(std::optional<T>& out, bool& closed, const ContextPtr* ctx,
                  const std::optional<Clock::time_point>& deadline) {
    std::unique_lock lock(mu_);
    channel_internal::Waiter* woken = nullptr;
    if (ReceiveLocked(out, closed, woken)) {
      lock.unlock();
      if (woken) woken->Wake();
      return 0;
    }
    return Park(lock, receivers_, &out, closed, ctx, deadline);
  }

  static Status SendStatus(int fired, bool closed, const ContextPtr* ctx) {
    if (fired == 1) return (*ctx)->Err();
    if (fired == channel_internal::kTimedOut) return ChannelTimeoutError();
    if (closed) return ChannelClosedError();
    return OkStatus();
  }

  static Result<T> ReceiveResult(std::optional<T>& out, bool closed) {
    if (closed || !out) return ChannelClosedError();
    return std::move(*out);
  }

  // With mu_ held: completes a receive if it needs no waiting. True when done, with a
  // value in `out`, or with `closed` set and `out` empty. A sender it completed is left in
  // `woken`, for the caller to wake once mu_ is released.
  bool ReceiveLocked(std::optional<T>& out, bool& closed, channel_internal::Waiter*& woken) {
    closed = false;
    if (!buffer_.empty()) {
      out.emplace(buffer_.Pop());
      // A slot came free: the longest-waiting sender's value moves into the buffer.
      if (channel_internal::Node* sender = senders_.Claim()) {
        buffer_.Push(std::move(*static_cast<T*>(sender->value)));
        woken = sender->waiter;
      }
      return true;
    }
    if (channel_internal::Node* sender = senders_.Claim()) {
      out.emplace(std::move(*static_cast<T*>(sender->value)));
      woken = sender->waiter;
      return true;
    }
    if (closed_) {
      out.reset();
      closed = true;
      return true;
    }
    return false;
  }

  // With mu_ held: completes a send if it needs no waiting. True when done: the value was
  // moved out, or `closed` is set and the value is untouched. A receiver it completed is
  // left in `woken`, for the caller to wake once mu_ is released.
  bool SendLocked(T& value, bool& closed, channel_internal::Waiter*& woken) {
    closed = false;
    if (closed_) {
      closed = true;
      return true;
    }
    if (channel_internal::Node* receiver = receivers_.Claim()) {
      static_cast<std::optional<T>*>(receiver->value)->emplace(std::move(value));
      woken = receiver->waiter;
      return true;
    }
    if (buffer_.size() < capacity_) {
      buffer_.Push(std::move(value));
      return true;
    }
    return false;
  }

  const std::size_t capacity_;
  channel_internal::RingQueue<T> buffer_;  // Guarded by mu_.
};

}  // namespace rezaza::base

#include "base/rw_mutex.h"

namespace rezaza::base {

void RWMutex::lock() {
  std::unique_lock lock(mu_);
  if (!writer_ && readers_ == 0 && !handoff_) {
    writer_ = true;
    return;
  }
  // A writer that finds the lock free takes it even when others wait (that keeps a busy
  // writer from paying a wake-up per write), so a waiter could lose every race. One that
  // has waited kStarvationAfter claims the next turn: until it has run nobody else takes
  // the lock, and every release wakes all waiting writers so that it hears.
  const auto since = std::chrono::steady_clock::now();
  bool claimed = false;
  ++waiting_writers_;
  while (writer_ || readers_ != 0 || (handoff_ && !claimed)) {
    writers_cv_.wait(lock);
    writer_woken_ = false;
    if (!handoff_ && std::chrono::steady_clock::now() - since >= kStarvationAfter) {
      handoff_ = true;
      claimed = true;
    }
  }
  --waiting_writers_;
  if (claimed) handoff_ = false;
  writer_ = true;
}

bool RWMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (writer_ || readers_ != 0 || handoff_) return false;
  writer_ = true;
  return true;
}

RWMutex::Wake RWMutex::WriterWakeLocked() {
  if (waiting_writers_ == 0) return Wake::kNone;
  if (handoff_) return Wake::kAll;
  // One woken writer at a time: while it has not run, a release (by a writer that took
  // the lock back first) need not wake another.
  if (writer_woken_) return Wake::kNone;
  writer_woken_ = true;
  return Wake::kOne;
}

void RWMutex::Notify(Wake wake) {
  if (wake == Wake::kOne) writers_cv_.notify_one();
  if (wake == Wake::kAll) writers_cv_.notify_all();
}

void RWMutex::unlock() {
  Wake wake;
  bool wake_readers;
  {
    std::lock_guard lock(mu_);
    writer_ = false;
    // The next writer goes first; readers only when no writer waits (they would wait again).
    wake_readers = waiting_writers_ == 0;
    wake = WriterWakeLocked();
  }
  Notify(wake);
  if (wake_readers) readers_cv_.notify_all();
}

void RWMutex::lock_shared() {
  std::unique_lock lock(mu_);
  readers_cv_.wait(lock, [&] { return !writer_ && waiting_writers_ == 0; });
  ++readers_;
}

bool RWMutex::try_lock_shared() {
  std::lock_guard lock(mu_);
  if (writer_ || waiting_writers_ != 0) return false;
  ++readers_;
  return true;
}

void RWMutex::unlock_shared() {
  Wake wake = Wake::kNone;
  {
    std::lock_guard lock(mu_);
    --readers_;
    if (readers_ == 0) wake = WriterWakeLocked();
  }
  Notify(wake);
}

}  // namespace rezaza::base

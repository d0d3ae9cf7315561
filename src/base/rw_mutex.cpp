#include "base/rw_mutex.h"

namespace rezaza::base {

void RWMutex::lock() {
  std::unique_lock lock(mu_);
  if (!writer_ && NoReadersLocked() && !handoff_) {
    writer_ = true;
    return;
  }
  // A writer that finds the lock free takes it even when other writers wait (that keeps a
  // busy writer from paying a wake-up per write), so a waiter could lose every race. One
  // that has waited kStarvationAfter claims the next turn: until it has run no other writer
  // takes the lock, and every release wakes all waiting writers so that it hears.
  const auto since = std::chrono::steady_clock::now();
  bool claimed = false;
  ++waiting_writers_;
  while (writer_ || !NoReadersLocked() || (handoff_ && !claimed)) {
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
  if (writer_ || !NoReadersLocked() || handoff_) return false;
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

// The wake-ups are sent with mu_ held: a thread that gets in after this release may destroy
// the lock at once (as it may any mutex), and a woken one cannot get in before mu_ is free.
void RWMutex::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  if (blocked_readers_ > 0) {
    // The readers that waited for this turn go next, all of them, ahead of the writers
    // that queued meanwhile; the last of them to leave wakes a writer.
    admitted_ += blocked_readers_;
    blocked_readers_ = 0;
    ++write_turns_;
    readers_cv_.notify_all();
  } else {
    Notify(WriterWakeLocked());
  }
}

void RWMutex::lock_shared() {
  std::unique_lock lock(mu_);
  if (!writer_ && waiting_writers_ == 0) {
    ++readers_;
    return;
  }
  // Behind the writer that holds the lock or waits for it: in at the end of its turn.
  const std::uint64_t turn = write_turns_;
  ++blocked_readers_;
  readers_cv_.wait(lock, [&] { return write_turns_ != turn; });
  --admitted_;
  ++readers_;
}

bool RWMutex::try_lock_shared() {
  std::lock_guard lock(mu_);
  if (writer_ || waiting_writers_ != 0) return false;
  ++readers_;
  return true;
}

void RWMutex::unlock_shared() {
  std::lock_guard lock(mu_);
  --readers_;
  if (NoReadersLocked()) Notify(WriterWakeLocked());
}

}  // namespace rezaza::base

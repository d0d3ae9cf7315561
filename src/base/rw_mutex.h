// A phase-fair reader-writer lock: readers and writers take turns when both wait.
//
// libstdc++'s std::shared_mutex admits new readers while a writer waits, so a steady stream
// of reads can keep a writer out indefinitely; a lock that always prefers writers starves
// readers instead under steady writes. Here:
//  - a reader that arrives while a writer holds the lock or waits for it waits behind that
//    writer (writers are never held up by readers that came after them);
//  - when a writer lets go, every reader waiting at that moment goes next, together, before
//    the next writer (readers wait for at most one writer's turn, however many writers
//    queue);
//  - among writers, one that finds the lock free takes it at once, and one that has lost
//    the race for kStarvationAfter gets the next writer's turn.
// Meets the SharedMutex requirements, so std::shared_lock and std::unique_lock work with
// it; like any mutex it may be destroyed by a thread as soon as that thread has it to
// itself, even while the unlock that let it in is still returning. Not recursive: a
// thread that holds it shared and asks for it shared again can deadlock behind a waiting
// writer.
// Threads: safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace rezaza::base {

class RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  // How long a writer may lose the race for a released lock before it claims the next turn.
  static constexpr std::chrono::milliseconds kStarvationAfter{1};

  enum class Wake { kNone, kOne, kAll };
  // With mu_ held: which waiting writers a release must wake (and notes the wake).
  Wake WriterWakeLocked();
  // With mu_ held: wakes those writers.
  void Notify(Wake wake);
  // With mu_ held: no reader holds the lock or has been let in without having run yet.
  bool NoReadersLocked() const { return readers_ == 0 && admitted_ == 0; }

  std::mutex mu_;  // Guards everything below.
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  std::size_t readers_ = 0;          // holding it shared
  std::size_t blocked_readers_ = 0;  // waiting in lock_shared() for the current write turn to end
  std::size_t admitted_ = 0;         // let in by a writer's release, not yet holding it
  std::uint64_t write_turns_ = 0;    // writer releases that let blocked readers in
  std::size_t waiting_writers_ = 0;  // blocked in lock()
  bool writer_ = false;              // holding it exclusively
  bool writer_woken_ = false;        // a waiting writer was notified and has not run yet
  bool handoff_ = false;             // a starved writer has claimed the next turn
};

}  // namespace rezaza::base

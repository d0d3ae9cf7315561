// The write-behind queue of a session manager's message rows. One SQLite transaction per
// message caps recording at the disk's commit rate; this queue lets callers hand rows over
// without waiting and stores them in small groups, one transaction each, in the order they
// were handed over.
//
// Guarantees: rows are stored in hand-over order (so merges of one message under the same
// sequence apply in order); a row waits at most kMaxGroupDelay before its group is written;
// Flush returns only once every row handed over before it is stored (or failed), which the
// engine does before a turn's end is reported, so a finished turn is fully stored.
//
// A row that could not be written for a reason that may pass (a full disk, a file-size
// limit, a read-only or busy file) is held, in order, and written again ahead of the next
// group and every kHeldRetryInterval, so nothing a user saw is lost once writes succeed; at
// most kMaxHeldMessages are held (past that the oldest go, logged). A row the database
// refuses for good (a constraint) is logged and dropped, as it would fail every retry.
//
// Threads: Enqueue and Flush are safe from any thread. One writer task of its own; Close
// stores what is queued and joins it. No lock is held while the database works.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "engine/session_storage.h"

namespace rezaza::server::agents {

// Rows queued at most; a caller that finds the queue full waits for room.
inline constexpr std::size_t kMaxQueuedMessages = 16384;
// Rows a group waits for before it is written without waiting out kMaxGroupDelay.
inline constexpr std::size_t kMinMessageGroup = 256;
// Rows per transaction at most.
inline constexpr std::size_t kMaxMessageGroup = 8192;
// The longest a queued row waits for its group to be written.
inline constexpr std::chrono::milliseconds kMaxGroupDelay{5};
// Rows held for another attempt after a failed write, at most.
inline constexpr std::size_t kMaxHeldMessages = 16384;
// How often held rows are tried again while no new rows come.
inline constexpr std::chrono::seconds kHeldRetryInterval{2};

class MessageWriteQueue {
 public:
  // Stores a group of rows in one transaction (all or nothing).
  using GroupWriter = std::function<base::Status(const std::vector<MessageRecord>&)>;
  // Stores one row (used to keep the good rows of a group that failed).
  using SingleWriter = std::function<base::Status(const MessageRecord&)>;

  MessageWriteQueue(GroupWriter group, SingleWriter single);
  // Closes.
  ~MessageWriteQueue();
  MessageWriteQueue(const MessageWriteQueue&) = delete;
  MessageWriteQueue& operator=(const MessageWriteQueue&) = delete;

  // Hands `record` over; waits while kMaxQueuedMessages rows are queued. After Close the
  // row is stored at once on the caller's thread.
  void Enqueue(MessageRecord record);
  // Waits until every row handed over before the call is stored, trying held rows once
  // more. Returns an error while rows are held (their latest failure), else the first
  // failure since the previous Flush, else OK.
  base::Status Flush();
  // Stores what is queued (held rows get one more attempt) and stops the writer; rows that
  // still fail are logged as lost. Idempotent.
  void Close();
  // Rows held for another attempt.
  std::size_t held() const;
  // Whether fewer than half of kMaxQueuedMessages rows are queued and the queue is open: a
  // caller that must not wait hands a row over only then (so that it waits only if that
  // many rows came from elsewhere meanwhile).
  bool HasRoom() const { return room_.load(std::memory_order_relaxed); }

 private:
  struct Outcome {
    std::vector<MessageRecord> kept;  // failed for a reason that may pass, in order
    std::optional<base::Error> first;  // the first failure, if any
  };
  void run();
  // Writes `rows` (one transaction, else row by row); returns what to hold and the failure.
  Outcome write(std::vector<MessageRecord>& rows);
  // With mu_ held: appends `kept` to the held rows within their bound.
  void holdLocked(std::vector<MessageRecord>&& kept);

  GroupWriter group_;
  SingleWriter single_;

  mutable std::mutex mu_;  // Guards everything below.
  std::condition_variable work_cv_;   // rows arrived, a flush was asked for, or closing
  std::condition_variable done_cv_;   // rows were stored, or room was made
  std::vector<MessageRecord> queued_;
  std::deque<MessageRecord> held_;    // failed rows waiting for another attempt, in order
  std::optional<base::Error> held_error_;  // the latest failure of a held row
  std::uint64_t handed_over_ = 0;     // rows handed over so far
  std::uint64_t stored_ = 0;          // rows written (or failed) so far
  std::uint64_t flush_target_ = 0;    // write at once up to this row
  std::uint64_t retries_asked_ = 0;   // flushes that asked held rows to be tried again
  std::uint64_t retries_done_ = 0;    // of those, the ones a writing pass has answered
  std::optional<base::Error> failure_;
  bool closed_ = false;
  // The writer gathers the next group of a stream for kMaxGroupDelay without being told of
  // its first row.
  bool lingering_ = false;
  std::atomic<bool> room_{true};  // HasRoom: set with mu_ held, read without it

  std::jthread writer_;  // Last: joined before the members it uses go away.
};

}  // namespace rezaza::server::agents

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
// Threads: Enqueue and Flush are safe from any thread. One writer task of its own; Close
// stores what is queued and joins it. No lock is held while the database works.
#pragma once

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
inline constexpr std::size_t kMaxMessageGroup = 4096;
// The longest a queued row waits for its group to be written.
inline constexpr std::chrono::milliseconds kMaxGroupDelay{5};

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
  // Waits until every row handed over before the call is stored. Returns the first
  // failure since the previous Flush, or OK.
  base::Status Flush();
  // Stores what is queued and stops the writer. Idempotent.
  void Close();

 private:
  void run();
  void write(std::vector<MessageRecord>& group);

  GroupWriter group_;
  SingleWriter single_;

  std::mutex mu_;  // Guards everything below.
  std::condition_variable work_cv_;   // rows arrived, a flush was asked for, or closing
  std::condition_variable done_cv_;   // rows were stored, or room was made
  std::deque<MessageRecord> queued_;
  std::uint64_t handed_over_ = 0;     // rows handed over so far
  std::uint64_t stored_ = 0;          // rows written (or failed) so far
  std::uint64_t flush_target_ = 0;    // write at once up to this row
  std::optional<base::Error> failure_;
  bool closed_ = false;

  std::jthread writer_;  // Last: joined before the members it uses go away.
};

}  // namespace rezaza::server::agents

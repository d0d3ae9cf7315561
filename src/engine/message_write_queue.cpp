#include "engine/message_write_queue.h"

#include <pthread.h>

#include "base/thread_heap.h"
#include "database/sql/sql_error.h"
#include "logging/logger.h"

namespace rezaza::server::agents {

MessageWriteQueue::MessageWriteQueue(GroupWriter group, SingleWriter single)
    : group_(std::move(group)), single_(std::move(single)) {
  writer_ = std::jthread([this] { run(); });
}

MessageWriteQueue::~MessageWriteQueue() { Close(); }

void MessageWriteQueue::Enqueue(MessageRecord record) {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return closed_ || queued_.size() < kMaxQueuedMessages; });
  if (closed_) {
    lock.unlock();
    std::vector<MessageRecord> one{std::move(record)};
    Outcome out = write(one);
    for (const auto& r : out.kept) {
      logging::Error("Assistant message lost after shutdown (session={}, seq={})", r.SessionID, r.Sequence);
    }
    return;
  }
  queued_.push_back(std::move(record));
  ++handed_over_;
  if (queued_.size() == kMaxQueuedMessages / 2) room_.store(false, std::memory_order_relaxed);
  if ((queued_.size() == 1 && !lingering_) || queued_.size() == kMinMessageGroup) work_cv_.notify_one();
}

base::Status MessageWriteQueue::Flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = handed_over_;
  std::uint64_t retry = retries_done_;
  if (!held_.empty() && !closed_) retry = ++retries_asked_;
  if (stored_ < target || retries_done_ < retry) {
    if (flush_target_ < target) flush_target_ = target;
    work_cv_.notify_one();
    done_cv_.wait(lock, [&] { return stored_ >= target && retries_done_ >= retry; });
  }
  std::optional<base::Error> failure = std::move(failure_);
  failure_.reset();
  if (!held_.empty()) {
    return base::Errorf("{} ({} message(s) kept to be saved again)",
                        held_error_ ? held_error_->message() : std::string("failed to save assistant message"),
                        held_.size());
  }
  if (failure) return *failure;
  return base::OkStatus();
}

std::size_t MessageWriteQueue::held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void MessageWriteQueue::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    room_.store(false, std::memory_order_relaxed);
  }
  work_cv_.notify_one();
  done_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void MessageWriteQueue::holdLocked(std::vector<MessageRecord>&& kept) {
  for (auto& r : kept) held_.push_back(std::move(r));
  std::size_t dropped = 0;
  while (held_.size() > kMaxHeldMessages) {
    held_.pop_front();
    ++dropped;
  }
  if (dropped > 0) {
    logging::Error("{} unsaved assistant message(s) dropped: more than {} wait to be saved", dropped,
                   kMaxHeldMessages);
  }
}

void MessageWriteQueue::run() {
  // Named for per-thread CPU figures and profiles.
  pthread_setname_np(pthread_self(), "message-writer");
  base::ReserveThreadHeap();
  std::unique_lock lock(mu_);
  std::vector<MessageRecord> group;  // the rows being written; empty between passes
  bool last_pass = false;
  bool wrote = false;  // the last pass wrote rows
  for (;;) {
    const auto wanted = [&] {
      return closed_ || !queued_.empty() || retries_asked_ > retries_done_;
    };
    const auto due = [&] {
      return closed_ || queued_.size() >= kMinMessageGroup || flush_target_ > stored_ || retries_asked_ > retries_done_;
    };
    // After a group, the next one of a steady stream gathers for kMaxGroupDelay from now:
    // its rows wait no longer than that, and the writer wakes once per group rather than
    // at its first row and again when it is due.
    bool gathered = false;
    if (wrote && !wanted()) {
      lingering_ = true;
      work_cv_.wait_until(lock, std::chrono::steady_clock::now() + kMaxGroupDelay, due);
      lingering_ = false;
      gathered = !queued_.empty();
    }
    if (!gathered) {
      if (held_.empty()) {
        work_cv_.wait(lock, wanted);
      } else {
        work_cv_.wait_for(lock, kHeldRetryInterval, wanted);
      }
    }
    if (closed_ && queued_.empty()) {
      // Held rows get one last attempt; what still fails is gone with the process.
      if (held_.empty() || last_pass) break;
      last_pass = true;
    }
    if (!queued_.empty() && !gathered) {
      // A group gathers until it has kMinMessageGroup rows, a flush waits for it, or
      // kMaxGroupDelay has passed. Under load the next group gathers while one is
      // written, so groups grow with the rate of arrival.
      const auto deadline = std::chrono::steady_clock::now() + kMaxGroupDelay;
      work_cv_.wait_until(lock, deadline, [&] {
        return closed_ || queued_.size() >= kMinMessageGroup || flush_target_ > stored_;
      });
    }
    // Held rows are older than anything queued: they go first.
    std::vector<MessageRecord> retry(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
    held_.clear();
    // The group takes the whole queue by a swap when it fits (the usual case), so the lock
    // is held for no work per row, and the queue gets the group's emptied storage back.
    const std::size_t n = std::min(queued_.size(), kMaxMessageGroup);
    // After a small group, the storage a stream grew is let go (freed unlocked).
    const auto let_go = [n](const std::vector<MessageRecord>& rows) {
      return n < kMinMessageGroup && rows.capacity() > 4 * kMinMessageGroup;
    };
    std::vector<MessageRecord> spare;  // such storage, emptied
    if (n == queued_.size()) {
      group.swap(queued_);
      if (let_go(queued_)) spare.swap(queued_);
    } else {
      group.assign(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.begin() + n));
      queued_.erase(queued_.begin(), queued_.begin() + n);
    }
    if (n > 0) room_.store(!closed_ && queued_.size() < kMaxQueuedMessages / 2, std::memory_order_relaxed);
    const std::uint64_t answered = retries_asked_;
    wrote = n > 0;
    done_cv_.notify_all();  // room for waiting callers
    lock.unlock();
    Outcome older = write(retry);
    Outcome newer = write(group);
    // The written rows are freed before the lock is taken again: thousands of them freed
    // under it held up every Enqueue for milliseconds. A group's storage is kept for the
    // next swap while a stream lasts, and let go after a small group.
    retry = {};
    spare = {};
    if (let_go(group)) {
      group = {};
    } else {
      group.clear();
    }
    lock.lock();
    holdLocked(std::move(older.kept));
    holdLocked(std::move(newer.kept));
    if (!older.first) older.first = std::move(newer.first);
    if (older.first) {
      if (!held_.empty()) held_error_ = *older.first;
      if (!failure_) failure_ = std::move(older.first);
    }
    if (held_.empty()) held_error_.reset();
    stored_ += n;
    retries_done_ = answered;
    done_cv_.notify_all();
  }
  for (const auto& r : held_) {
    logging::Error("Assistant message lost at shutdown (session={}, seq={}): {}", r.SessionID, r.Sequence,
                   held_error_ ? held_error_->message() : std::string());
  }
  if (!held_.empty() && !failure_ && held_error_) failure_ = *held_error_;
  held_.clear();
  retries_done_ = retries_asked_;
  done_cv_.notify_all();
}

MessageWriteQueue::Outcome MessageWriteQueue::write(std::vector<MessageRecord>& rows) {
  Outcome out;
  if (rows.empty()) return out;
  base::Status st = group_(rows);
  if (st.ok()) return out;
  // The group's transaction was rolled back: store its rows one by one, so that one bad row
  // costs only itself.
  for (auto& r : rows) {
    base::Status one = single_(r);
    if (one.ok()) continue;
    const bool for_good = database::sql::IsConstraintViolation(one.error());
    logging::Error("Failed to save assistant message to database (session={}, seq={}){}: {}", r.SessionID,
                   r.Sequence, for_good ? "" : ", kept to try again", one.error().message());
    if (!out.first) out.first = base::Wrap(one.error(), "failed to save assistant message");
    if (!for_good) out.kept.push_back(std::move(r));
  }
  return out;
}

}  // namespace rezaza::server::agents

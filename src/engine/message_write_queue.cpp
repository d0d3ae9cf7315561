#include "engine/message_write_queue.h"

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
    write(one);
    return;
  }
  queued_.push_back(std::move(record));
  ++handed_over_;
  if (queued_.size() == 1 || queued_.size() == kMinMessageGroup) work_cv_.notify_one();
}

base::Status MessageWriteQueue::Flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = handed_over_;
  if (stored_ < target) {
    if (flush_target_ < target) flush_target_ = target;
    work_cv_.notify_one();
    done_cv_.wait(lock, [&] { return stored_ >= target; });
  }
  std::optional<base::Error> failure = std::move(failure_);
  failure_.reset();
  if (failure) return *failure;
  return base::OkStatus();
}

void MessageWriteQueue::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  work_cv_.notify_one();
  done_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void MessageWriteQueue::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return closed_ || !queued_.empty(); });
    if (queued_.empty()) return;  // closed and drained
    // A group gathers until it has kMinMessageGroup rows, a flush waits for it, or
    // kMaxGroupDelay has passed. Under load the next group gathers while one is written,
    // so groups grow with the rate of arrival.
    const auto deadline = std::chrono::steady_clock::now() + kMaxGroupDelay;
    work_cv_.wait_until(lock, deadline, [&] {
      return closed_ || queued_.size() >= kMinMessageGroup || flush_target_ > stored_;
    });
    std::vector<MessageRecord> group;
    const std::size_t n = std::min(queued_.size(), kMaxMessageGroup);
    group.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      group.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
    done_cv_.notify_all();  // room for waiting callers
    lock.unlock();
    write(group);
    lock.lock();
    stored_ += n;
    done_cv_.notify_all();
  }
}

void MessageWriteQueue::write(std::vector<MessageRecord>& group) {
  if (group.empty()) return;
  base::Status st = group_(group);
  if (st.ok()) return;
  // The group's transaction was rolled back: store its rows one by one, so that one bad row
  // costs only itself.
  std::optional<base::Error> first;
  for (const auto& r : group) {
    base::Status one = single_(r);
    if (one.ok()) continue;
    logging::Error("Failed to save assistant message to database (session={}, seq={}): {}", r.SessionID, r.Sequence,
                   one.error().message());
    if (!first) first = base::Wrap(one.error(), "failed to save assistant message");
  }
  if (first) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(first);
  }
}

}  // namespace rezaza::server::agents

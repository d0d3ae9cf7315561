#include "agentsocket/conn_outbox.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/executor.h"

namespace rezaza::server::agents {

namespace {
// Frames a drain takes out per lock, so that pushes are not held up by a long queue.
constexpr std::size_t kDrainBatch = 64;
// The most frames of one push the pushing thread writes itself. A paced stream pushes a
// frame or two at a time and so wakes no pool thread; a flood's larger batches go to the
// pool, where the connections of one session are written in parallel.
constexpr std::size_t kWriteNowFrames = 4;
}  // namespace

std::shared_ptr<ConnOutbox> ConnOutbox::Make(const AgentConnPtr& conn, FailureFn on_failure, OutboxLimits limits) {
  return std::shared_ptr<ConnOutbox>(new ConnOutbox(conn, std::move(on_failure), limits));
}

ConnOutbox::ConnOutbox(const AgentConnPtr& conn, FailureFn on_failure, OutboxLimits limits)
    : conn_(conn), id_(conn->id()), on_failure_(std::move(on_failure)), limits_(limits) {}

bool ConnOutbox::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

bool ConnOutbox::Push(std::span<const SharedFrame> frames) {
  bool start = false;
  bool overflow = false;
  {
    std::lock_guard lock(mu_);
    if (failed_) return false;
    std::size_t bytes = 0;
    for (const SharedFrame& f : frames) bytes += f->size();
    if (frames_.size() + frames.size() <= limits_.frames && bytes_ + bytes <= limits_.bytes) {
      frames_.insert(frames_.end(), frames.begin(), frames.end());
      bytes_ += bytes;
      start = !draining_;
      draining_ = true;
    } else {
      overflow = true;
    }
  }
  if (overflow) {
    fail(base::Error(fmt::format("connection outbox full ({} frames, {} bytes)", limits_.frames, limits_.bytes)));
    return false;
  }
  if (start) {
    // A failed write is the failure callback's to report, as a failed drain's is.
    if (frames.size() <= kWriteNowFrames && writeNow()) return true;
    auto self = shared_from_this();
    if (!base::BlockingExecutor().Post([self] { self->drain(); })) {
      fail(base::Error("connection writer stopped"));
      return false;
    }
  }
  return true;
}

bool ConnOutbox::writeNow() {
  AgentConnPtr conn = conn_.lock();
  if (!conn) return false;  // the drain reports it
  std::vector<SharedFrame> batch;
  {
    std::lock_guard lock(mu_);
    const std::size_t n = std::min(frames_.size(), kDrainBatch);
    batch.assign(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::vector<std::string_view> views;
  views.reserve(batch.size());
  for (const SharedFrame& frame : batch) views.push_back(*frame);
  auto now = conn->TryWriteTexts(views);
  if (!now) {
    fail(now.error());
    std::lock_guard lock(mu_);
    draining_ = false;
    return true;
  }
  if (*now == AgentConn::WriteNow::kNotNow) return false;
  std::lock_guard lock(mu_);
  if (failed_) {
    draining_ = false;
    return true;
  }
  // Only the holder of the drain's turn takes frames off the front: these are the batch.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    bytes_ -= frames_.front()->size();
    frames_.pop_front();
  }
  tail_waiting_ = *now == AgentConn::WriteNow::kPartly;
  if (frames_.empty() && !tail_waiting_) {
    draining_ = false;
    return true;
  }
  return false;
}

void ConnOutbox::drain() {
  std::vector<SharedFrame> batch;
  batch.reserve(kDrainBatch);
  std::vector<std::string_view> views;
  views.reserve(kDrainBatch);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (failed_ || (frames_.empty() && !tail_waiting_)) {
        draining_ = false;
        return;
      }
      // A write, even of no frames, first sends the tail a writeNow left in the connection.
      tail_waiting_ = false;
      while (!frames_.empty() && batch.size() < kDrainBatch) {
        bytes_ -= frames_.front()->size();
        batch.push_back(std::move(frames_.front()));
        frames_.pop_front();
      }
    }
    AgentConnPtr conn = conn_.lock();
    if (!conn) {
      fail(base::Error("connection closed"));
      std::lock_guard lock(mu_);
      draining_ = false;
      return;
    }
    views.clear();
    for (const SharedFrame& frame : batch) views.push_back(*frame);
    if (auto st = conn->WriteTexts(views); !st) {
      fail(st.error());
      std::lock_guard lock(mu_);
      draining_ = false;
      return;
    }
    batch.clear();
  }
}

void ConnOutbox::fail(const base::Error& error) {
  {
    std::lock_guard lock(mu_);
    if (failed_) return;
    failed_ = true;
    frames_.clear();
    bytes_ = 0;
  }
  if (on_failure_) on_failure_(error);
}

}  // namespace rezaza::server::agents

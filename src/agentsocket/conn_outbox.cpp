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
  if (frames.empty()) return push({}, 0, 0, nullptr);
  std::size_t bytes = 0;
  for (const SharedFrame& f : frames) bytes += f->size();
  const SharedFrames run = std::make_shared<const std::vector<SharedFrame>>(frames.begin(), frames.end());
  return push(std::span<const SharedFrames>(&run, 1), frames.size(), bytes, nullptr);
}

namespace {
void countRuns(std::span<const SharedFrames> runs, std::size_t& frames, std::size_t& bytes) {
  for (const SharedFrames& run : runs) {
    frames += run->size();
    for (const SharedFrame& f : *run) bytes += f->size();
  }
}
}  // namespace

bool ConnOutbox::Push(std::span<const SharedFrames> runs) {
  std::size_t frames = 0, bytes = 0;
  countRuns(runs, frames, bytes);
  return push(runs, frames, bytes, nullptr);
}

bool ConnOutbox::Push(std::span<const SharedFrames> runs, DrainStarts& starts) {
  std::size_t frames = 0, bytes = 0;
  countRuns(runs, frames, bytes);
  return push(runs, frames, bytes, &starts);
}

void ConnOutbox::StartDrains(DrainStarts starts) {
  if (starts.empty()) return;
  auto held = std::make_shared<DrainStarts>(std::move(starts));
  if (!base::BlockingExecutor().Post([held] { spreadDrains(std::move(*held)); })) {
    for (const auto& outbox : *held) outbox->fail(base::Error("connection writer stopped"));
  }
}

void ConnOutbox::spreadDrains(DrainStarts starts) {
  // The others first: a drain may wait on its peer for as long as its write's deadline.
  for (std::size_t i = 1; i < starts.size(); ++i) {
    std::shared_ptr<ConnOutbox> self = std::move(starts[i]);
    if (!base::BlockingExecutor().Post([self] { self->drain(); })) self->fail(base::Error("connection writer stopped"));
  }
  starts.front()->drain();
}

bool ConnOutbox::push(std::span<const SharedFrames> runs, std::size_t frames, std::size_t bytes,
                      DrainStarts* starts) {
  bool start = false;
  bool overflow = false;
  {
    std::lock_guard lock(mu_);
    if (failed_) return false;
    if (frames == 0) return true;
    if (frames_ + frames <= limits_.frames && bytes_ + bytes <= limits_.bytes) {
      for (const SharedFrames& run : runs) {
        if (!run->empty()) queue_.push_back(Piece{run, 0, run->size()});
      }
      frames_ += frames;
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
    if (frames <= kWriteNowFrames && writeNow()) return true;
    auto self = shared_from_this();
    if (starts) {
      starts->push_back(std::move(self));
      return true;
    }
    if (!base::BlockingExecutor().Post([self] { self->drain(); })) {
      fail(base::Error("connection writer stopped"));
      return false;
    }
  }
  return true;
}

void ConnOutbox::peekLocked(std::size_t max, std::vector<Piece>& pieces, std::vector<std::string_view>& views) const {
  for (const Piece& piece : queue_) {
    if (views.size() >= max) break;
    const std::size_t end = std::min(piece.end, piece.begin + (max - views.size()));
    pieces.push_back(Piece{piece.run, piece.begin, end});
    for (std::size_t i = piece.begin; i < end; ++i) views.emplace_back(*(*piece.run)[i]);
  }
}

void ConnOutbox::popLocked(std::size_t n) {
  while (n > 0) {
    Piece& front = queue_.front();
    const std::size_t take = std::min(n, front.end - front.begin);
    for (std::size_t i = front.begin; i < front.begin + take; ++i) bytes_ -= (*front.run)[i]->size();
    front.begin += take;
    frames_ -= take;
    n -= take;
    if (front.begin == front.end) queue_.pop_front();
  }
}

bool ConnOutbox::writeNow() {
  AgentConnPtr conn = conn_.lock();
  if (!conn) return false;  // the drain reports it
  std::vector<Piece> pieces;
  std::vector<std::string_view> views;
  {
    std::lock_guard lock(mu_);
    peekLocked(kDrainBatch, pieces, views);
  }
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
  popLocked(views.size());
  tail_waiting_ = *now == AgentConn::WriteNow::kPartly;
  if (frames_ == 0 && !tail_waiting_) {
    draining_ = false;
    return true;
  }
  return false;
}

void ConnOutbox::drain() {
  // The pieces keep the written frames alive until their write has returned.
  std::vector<Piece> pieces;
  std::vector<std::string_view> views;
  views.reserve(kDrainBatch);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (failed_ || (frames_ == 0 && !tail_waiting_)) {
        draining_ = false;
        return;
      }
      // A write, even of no frames, first sends the tail a writeNow left in the connection.
      tail_waiting_ = false;
      peekLocked(kDrainBatch, pieces, views);
      popLocked(views.size());
    }
    AgentConnPtr conn = conn_.lock();
    if (!conn) {
      fail(base::Error("connection closed"));
      std::lock_guard lock(mu_);
      draining_ = false;
      return;
    }
    if (auto st = conn->WriteTexts(views); !st) {
      fail(st.error());
      std::lock_guard lock(mu_);
      draining_ = false;
      return;
    }
    views.clear();
    pieces.clear();
  }
}

void ConnOutbox::fail(const base::Error& error) {
  {
    std::lock_guard lock(mu_);
    if (failed_) return;
    failed_ = true;
    queue_.clear();
    frames_ = 0;
    bytes_ = 0;
  }
  if (on_failure_) on_failure_(error);
}

}  // namespace rezaza::server::agents

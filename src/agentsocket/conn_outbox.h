// The outbound queue of one agent socket connection for the session streams: frames wait
// here for the connection's writer, so a broadcast never waits on a peer. A push of a few
// frames that finds the connection idle is written at once by the pushing thread when the
// socket takes it without waiting (no pool thread is woken for it); the rest, and what a
// socket without room leaves, go to the writer on the blocking pool (a write may wait out
// its 10 s deadline), at most one drain task per connection, which keeps the frames of one
// connection in the order they were queued.
//
// A connection that falls kConnOutboxFrames frames or kConnOutboxBytes bytes behind, or
// whose write fails, has
// failed: its queue is dropped, the failure callback runs once, and every later Push is
// refused. Nothing a slow peer does grows memory past the bound or holds up another
// connection.
//
// Threads: Push is safe from any thread and never waits on the peer. The failure callback
// runs without the outbox's lock, on the pushing thread (overflow, or a failed write made
// at once) or the writer (failed write).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "agentsocket/agent_conn.h"

namespace rezaza::server::agents {

// What one connection may have queued; a connection further behind is dropped. The bytes
// bound memory. Small frames reach the frame bound first: at 200,000 messages a second it
// is about 80 ms of them, so a reader whose thread is held up for some tens of milliseconds
// in a burst is not dropped for it.
inline constexpr std::size_t kConnOutboxFrames = 16384;
inline constexpr std::size_t kConnOutboxBytes = 32u << 20;  // 32 MiB

struct OutboxLimits {
  std::size_t frames = kConnOutboxFrames;
  std::size_t bytes = kConnOutboxBytes;
};

using SharedFrame = std::shared_ptr<const std::string>;
// A run of frames shared by every connection it goes to: an outbox holds the run, not a
// copy of its frames.
using SharedFrames = std::shared_ptr<const std::vector<SharedFrame>>;

class ConnOutbox : public std::enable_shared_from_this<ConnOutbox> {
 public:
  using FailureFn = std::function<void(const base::Error& error)>;

  // The outbox holds the connection weakly: a connection that is gone takes no more frames.
  static std::shared_ptr<ConnOutbox> Make(const AgentConnPtr& conn, FailureFn on_failure, OutboxLimits limits = {});

  // Queues `frames` behind the earlier ones, all or none. False when the outbox has failed
  // already, or when they would not fit (the outbox then fails with "connection outbox
  // full (<n> frames, <m> bytes)").
  bool Push(std::span<const SharedFrame> frames);
  bool Push(const SharedFrame& frame) { return Push(std::span<const SharedFrame>(&frame, 1)); }
  // The same for shared runs, queued in their order (none may be null).
  bool Push(std::span<const SharedFrames> runs);

  // Outboxes whose drain is to be started on the pool.
  using DrainStarts = std::vector<std::shared_ptr<ConnOutbox>>;
  // Push for one of several outboxes given the same frames: a drain it would post is left
  // in `starts` instead, for StartDrains, which the caller must call after its pushes.
  bool Push(std::span<const SharedFrames> runs, DrainStarts& starts);
  // Starts the drains of `starts` with one pool task, which posts the others before it
  // drains its own, so the pushing thread wakes one pool thread for a batch however many
  // connections it goes to, and every drain starts within two wake-ups.
  static void StartDrains(DrainStarts starts);

  bool failed() const;
  // True while the connection it writes to still exists.
  bool alive() const { return !conn_.expired(); }
  const void* id() const { return id_; }

 private:
  ConnOutbox(const AgentConnPtr& conn, FailureFn on_failure, OutboxLimits limits);
  // A part of a queued run.
  struct Piece {
    SharedFrames run;
    std::size_t begin = 0, end = 0;
  };
  bool push(std::span<const SharedFrames> runs, std::size_t frames, std::size_t bytes, DrainStarts* starts);
  // On a pool thread: posts the drains of all but the first of `starts`, then drains it.
  static void spreadDrains(DrainStarts starts);
  // The first `max` queued frames, as pieces and as views of their bytes (under mu_).
  void peekLocked(std::size_t max, std::vector<Piece>& pieces, std::vector<std::string_view>& views) const;
  // Takes the first `n` queued frames off (under mu_).
  void popLocked(std::size_t n);
  void drain();
  // The pushing thread's write of the queued frames, holding the drain's turn; true when
  // the turn is over (everything written, or the outbox failed), false when the drain task
  // must go on.
  bool writeNow();
  void fail(const base::Error& error);

  const std::weak_ptr<AgentConn> conn_;
  const void* const id_;
  const FailureFn on_failure_;
  const OutboxLimits limits_;

  mutable std::mutex mu_;      // Guards everything below.
  std::deque<Piece> queue_;    // the frames not yet written, in order
  std::size_t frames_ = 0;     // in queue_
  std::size_t bytes_ = 0;      // of those
  bool draining_ = false;      // a drain task is queued or running (or writeNow runs)
  bool tail_waiting_ = false;  // the connection holds bytes of a partial writeNow
  bool failed_ = false;
};

}  // namespace rezaza::server::agents

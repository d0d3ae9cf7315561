// MessageFeed: the reader's side of a MessageSink. Control messages go to the sink at
// once; data messages keep their order and wait behind each other while the sink has no
// room, up to the sink's read-ahead, so that the reader can read on for the control
// messages behind them (a reply the driver waits for must not wait for the turn's reader).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include "sdk/claude/transport/transport.h"

namespace rezaza::sdk::claude::transport {

// One reader thread at a time.
class MessageFeed {
 public:
  // Messages for a sink that is gone are dropped.
  explicit MessageFeed(std::weak_ptr<MessageSink> sink);

  // A control message is handed on at once; a data message (of `bytes` line bytes) is held
  // until Flush.
  void Push(types::MessagePtr msg, std::size_t bytes = 0);
  // Hands on the held messages in order; waits at most `timeout` (once) for room.
  void Flush(std::chrono::milliseconds timeout);
  // The output ended: control first (before the held data is handed on), then all.
  void ControlEnded();
  void End();

  bool holding() const { return !held_.empty(); }
  std::size_t held() const { return held_.size(); }
  // True when no more may be held: the reader waits for room before it reads on.
  bool full() const { return held_.size() >= read_ahead_ || held_bytes_ >= kMaxHeldBytes; }

  // The most bytes held (each message counts its line and kHeldMessageOverhead), whatever
  // the sink's read-ahead (at least one message is). The bound is in bytes, not messages:
  // a turn of tens of thousands of small stream events must not stop the reading while a
  // control reply waits behind them.
  static constexpr std::size_t kMaxHeldBytes = 64 << 20;
  // What a held message counts beyond its line: its parsed form's own allocations.
  static constexpr std::size_t kHeldMessageOverhead = 512;

 private:
  const std::weak_ptr<MessageSink> sink_;
  std::size_t read_ahead_ = 1;
  std::deque<std::pair<types::MessagePtr, std::size_t>> held_;
  std::size_t held_bytes_ = 0;
};

// Whether `msg` is a message of the control protocol.
bool IsControlMessage(const types::Message& msg);

}  // namespace rezaza::sdk::claude::transport

/*
 * Routes a reader's messages to a weakly held sink: control messages are offered at once, past any
 * waiting data, while the others queue until Flush offers them from the front.
 */
#include "sdk/claude/transport/message_feed.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace rezaza::sdk::claude::transport {

bool IsControlMessage(const types::Message& msg) {
  return std::string_view(msg.GetMessageType()).starts_with("control_");
}

MessageFeed::MessageFeed(std::weak_ptr<MessageSink> sink) : sink_(std::move(sink)) {
  // At least 1, or full() would be true with nothing held.
  if (auto s = sink_.lock()) read_ahead_ = std::max<std::size_t>(1, s->ReadAhead());
}

void MessageFeed::Push(types::MessagePtr msg, std::size_t bytes) {
  if (!IsControlMessage(*msg)) {
    // Stored with the overhead included, so that pop subtracts exactly what was added: a 100-byte
    // line counts 612 both times.
    bytes += kHeldMessageOverhead;
    held_bytes_ += bytes;
    held_.emplace_back(std::move(msg), bytes);
    return;
  }
  auto sink = sink_.lock();
  if (!sink) return;
  // Control messages never wait.
  (void)sink->Offer(msg, 0);
}

void MessageFeed::Flush(std::chrono::milliseconds timeout) {
  if (held_.empty()) return;
  auto sink = sink_.lock();
  if (!sink) {
    held_.clear();
    held_bytes_ = 0;
    return;
  }
  bool waited = false;
  auto pop = [&] {
    held_bytes_ -= held_.front().second;
    held_.pop_front();
  };
  while (!held_.empty()) {
    if (sink->Offer(held_.front().first, held_.size() - 1)) {
      pop();
      continue;
    }
    // One wait per call: after it, the next refusal returns and the rest stay held in order.
    if (waited || timeout.count() <= 0) return;
    waited = true;
    if (!sink->OfferFor(held_.front().first, timeout)) return;
    pop();
  }
}

void MessageFeed::ControlEnded() {
  if (auto sink = sink_.lock()) sink->ControlEnded();
}

void MessageFeed::End() {
  held_.clear();
  held_bytes_ = 0;
  if (auto sink = sink_.lock()) sink->End();
}

}  // namespace rezaza::sdk::claude::transport

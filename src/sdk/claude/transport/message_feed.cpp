#include "sdk/claude/transport/message_feed.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace rezaza::sdk::claude::transport {

bool IsControlMessage(const types::Message& msg) {
  return std::string_view(msg.GetMessageType()).starts_with("control_");
}

MessageFeed::MessageFeed(std::weak_ptr<MessageSink> sink) : sink_(std::move(sink)) {
  if (auto s = sink_.lock()) read_ahead_ = std::max<std::size_t>(1, s->ReadAhead());
}

void MessageFeed::Push(types::MessagePtr msg) {
  if (!IsControlMessage(*msg)) {
    held_.push_back(std::move(msg));
    return;
  }
  auto sink = sink_.lock();
  if (!sink) return;
  // Control messages never wait.
  (void)sink->Offer(msg);
}

void MessageFeed::Flush(std::chrono::milliseconds timeout) {
  if (held_.empty()) return;
  auto sink = sink_.lock();
  if (!sink) {
    held_.clear();
    return;
  }
  bool waited = false;
  while (!held_.empty()) {
    if (sink->Offer(held_.front())) {
      held_.pop_front();
      continue;
    }
    if (waited || timeout.count() <= 0) return;
    waited = true;
    if (!sink->OfferFor(held_.front(), timeout)) return;
    held_.pop_front();
  }
}

void MessageFeed::ControlEnded() {
  if (auto sink = sink_.lock()) sink->ControlEnded();
}

void MessageFeed::End() {
  held_.clear();
  if (auto sink = sink_.lock()) sink->End();
}

}  // namespace rezaza::sdk::claude::transport

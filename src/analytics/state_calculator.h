// Status classes and state texts of a conversation from its messages and its file's
// modification time, with every threshold in real-valued minutes from an injected "now".
//
// Threads: const and safe from any thread (the clock must be too).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_value.h"

namespace rezaza::analytics {

// One decoded transcript line. Content is never interpreted: the engine keeps none.
struct Message {
  std::string Role;     // "" when the line has none
  base::Time Timestamp;  // the zero time when absent or not RFC 3339
};

// What the rules need of a message list: how many, and the latest two by time (which of
// equal times counts as later is not fixed).
struct MessageSummary {
  std::int64_t count = 0;
  Message latest;
  base::Time second_latest;  // valid when count >= 2

  void Add(std::string_view role, const base::Time& ts);
};

MessageSummary Summarize(const std::vector<Message>& messages);

// A sorted copy, oldest first; the input is unchanged.
std::vector<Message> SortMessagesByTimestamp(const std::vector<Message>& messages);

class StateCalculator {
 public:
  using Clock = std::function<base::Time()>;
  // `now` defaults to base::Time::Now.
  explicit StateCalculator(Clock now = {});

  // "active", "recent" or "inactive".
  std::string DetermineConversationStatus(const std::vector<Message>& messages, const base::Time& modified) const;
  // One of the state texts ("Claude Code working...", "Idle", ...).
  std::string DetermineConversationState(const std::vector<Message>& messages, const base::Time& modified) const;

  std::string Status(const MessageSummary& s, const base::Time& modified) const;
  std::string State(const MessageSummary& s, const base::Time& modified) const;

  base::Time Now() const { return now_(); }

 private:
  Clock now_;
};

// Minutes from `from` to `to` as a real number.
double MinutesBetween(const base::Time& from, const base::Time& to);

}  // namespace rezaza::analytics

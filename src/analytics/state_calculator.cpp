/*
 * Turns a conversation's messages and its file's modification time into a status class or a
 * display text. The messages are first reduced in one unsorted pass to a count and the latest two
 * times, and the rules look only at that summary. Status and State each read the clock once, so
 * both ages in a decision are measured from the same instant. State lets detectRealClaudeActivity
 * answer first and applies its own rules only when that returns nothing. The tests run in order
 * and the first match wins, so moving one changes results.
 */
#include "analytics/state_calculator.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace rezaza::analytics {

namespace {

constexpr double kNanosPerMinute = 60'000'000'000.0;

// The activity stage that runs ahead of the general state rules.
std::optional<std::string> detectRealClaudeActivity(const MessageSummary& s, double m, double d) {
  // With no messages there is no role or age to judge, so State decides from the modification time
  // alone.
  if (s.count == 0) return std::nullopt;
  // A modification time in the future gives a negative m and also lands here.
  if (m < 1) return "Claude Code working...";
  const std::string& role = s.latest.Role;
  if (role == "user" && d < 5 && m < 10) return "Claude Code working...";
  if (role == "assistant" && d < 2 && m < 5) return "Claude Code finishing...";
  // The count test must come first, because second_latest means nothing with fewer than two
  // messages. For example, messages 3 minutes apart, the latest 12 minutes old, in a file changed
  // 15 minutes ago give "Active conversation".
  if (s.count >= 2 && MinutesBetween(s.second_latest, s.latest.Timestamp) < 5 && d < 15 && m < 20) {
    return "Active conversation";
  }
  return std::nullopt;
}

}  // namespace

// Negative when `to` is earlier than `from`; 90 seconds give 1.5.
double MinutesBetween(const base::Time& from, const base::Time& to) {
  return static_cast<double>(to.Sub(from).count()) / kNanosPerMinute;
}

// Messages may come in any order. Times 10, 30, 20 leave 30 as the latest and 20 as the second: 30
// pushes 10 down, then 20 replaces 10.
void MessageSummary::Add(std::string_view role, const base::Time& ts) {
  if (count == 0) {
    latest = Message{std::string(role), ts};
  } else if (ts >= latest.Timestamp) {
    // The old latest has to be saved before the next line overwrites it.
    second_latest = latest.Timestamp;
    latest = Message{std::string(role), ts};
  } else if (count == 1 || ts > second_latest) {
    second_latest = ts;
  }
  ++count;
}

MessageSummary Summarize(const std::vector<Message>& messages) {
  MessageSummary s;
  for (const Message& m : messages) s.Add(m.Role, m.Timestamp);
  return s;
}

std::vector<Message> SortMessagesByTimestamp(const std::vector<Message>& messages) {
  std::vector<Message> sorted = messages;
  // std::sort is not stable, so messages with equal timestamps may change their relative order.
  std::sort(sorted.begin(), sorted.end(),
            [](const Message& a, const Message& b) { return a.Timestamp < b.Timestamp; });
  return sorted;
}

// An empty std::function would throw when called, so it is replaced by the real clock here and
// now_ can be called without a check.
StateCalculator::StateCalculator(Clock now) : now_(now ? std::move(now) : Clock([] { return base::Time::Now(); })) {}

std::string StateCalculator::DetermineConversationStatus(const std::vector<Message>& messages,
                                                         const base::Time& modified) const {
  return Status(Summarize(messages), modified);
}

std::string StateCalculator::DetermineConversationState(const std::vector<Message>& messages,
                                                        const base::Time& modified) const {
  return State(Summarize(messages), modified);
}

std::string StateCalculator::Status(const MessageSummary& s, const base::Time& modified) const {
  const base::Time now = now_();
  const double m = MinutesBetween(modified, now);
  if (s.count == 0) return m < 5 ? "active" : "inactive";
  const double d = MinutesBetween(s.latest.Timestamp, now);
  // A fresh message outweighs an old file: an assistant message 4 minutes old is "active" even if
  // the file changed 40 minutes ago, while a user message of that age falls through to "inactive".
  if (s.latest.Role == "user" && d < 3) return "active";
  if (s.latest.Role == "assistant" && d < 5) return "active";
  if (m < 5) return "active";
  if (m < 30) return "recent";
  return "inactive";
}

std::string StateCalculator::State(const MessageSummary& s, const base::Time& modified) const {
  const base::Time now = now_();
  const double m = MinutesBetween(modified, now);
  // The 0 is only a placeholder: without messages both stages return before they use d.
  const double d = s.count > 0 ? MinutesBetween(s.latest.Timestamp, now) : 0;
  if (auto activity = detectRealClaudeActivity(s, m, d)) return *activity;
  if (m < 5) return "Claude Code working...";
  if (s.count == 0) return "Idle";
  const std::string& role = s.latest.Role;
  if (role == "user") {
    // Reached only when m is at least 10, since the activity stage already took user messages
    // under 5 minutes old in a more recently changed file.
    if (d < 3) return "Claude Code working...";
    if (d < 10) return "Awaiting response...";
    if (d < 30) return "User typing...";
    return "Recently active";
  }
  if (role == "assistant") {
    if (d < 10) return "Awaiting user input...";
    if (d < 30) return "User typing...";
    return "Recently active";
  }
  if (m < 10 || d < 30) return "Recently active";
  // Both ages must be high; a file 90 minutes old with a message 60 minutes old is "Idle".
  if (m >= 60 && d >= 120) return "Inactive";
  return "Idle";
}

}  // namespace rezaza::analytics

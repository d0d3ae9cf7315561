// The status and state rules at a fixed "now".
#include "analytics/state_calculator.h"

#include <gtest/gtest.h>

namespace rezaza::analytics {
namespace {

// Every age in these tests is counted back from this one instant, so results do not depend on when
// they run.
const base::Time kNow = base::Unix(1'750'000'000);

// Minutes become nanoseconds before the cast, so fractions survive: 2.5 gives -150,000,000,000.
base::Time MinutesAgo(double m) { return kNow.Add(base::Duration(static_cast<std::int64_t>(-m * 60e9))); }

TEST(StateCalculatorTest, StatusAndStateTable) {
  struct Case {
    double modified_ago;                 // minutes
    std::vector<Message> messages;
    std::string_view status, state;
  };
  // In the notes, M is modified_ago and D the age of the message. The two-message rows show the
  // gap rule: ages 16 and 12 are 4 minutes apart, giving "Active conversation"; moving the first
  // to 20 makes the gap 8, and the state falls back to "User typing...".
  const std::vector<Case> cases = {
      {2, {}, "active", "Claude Code working..."},
      {6, {}, "inactive", "Idle"},
      {0.5, {{"user", MinutesAgo(50)}}, "active", "Claude Code working..."},  // M < 1
      {2, {{"assistant", MinutesAgo(1)}}, "active", "Claude Code finishing..."},
      {25, {{"user", MinutesAgo(20)}}, "recent", "User typing..."},
      {8, {{"user", MinutesAgo(4)}}, "recent", "Claude Code working..."},   // user, D < 5, M < 10
      {12, {{"user", MinutesAgo(2.5)}}, "active", "Claude Code working..."},  // general: user D < 3
      {12, {{"user", MinutesAgo(7)}}, "recent", "Awaiting response..."},
      {40, {{"user", MinutesAgo(35)}}, "inactive", "Recently active"},
      {12, {{"assistant", MinutesAgo(4.9)}}, "active", "Awaiting user input..."},
      {40, {{"assistant", MinutesAgo(20)}}, "inactive", "User typing..."},
      {40, {{"assistant", MinutesAgo(31)}}, "inactive", "Recently active"},
      // Two messages less than 5 minutes apart, the latest under 15 minutes old.
      {18, {{"assistant", MinutesAgo(16)}, {"user", MinutesAgo(12)}}, "recent", "Active conversation"},
      {18, {{"assistant", MinutesAgo(20)}, {"user", MinutesAgo(12)}}, "recent", "User typing..."},
      {90, {{"", MinutesAgo(150)}}, "inactive", "Inactive"},
      {90, {{"", MinutesAgo(100)}}, "inactive", "Idle"},
      {9, {{"", MinutesAgo(100)}}, "recent", "Recently active"},
      // A message with the zero time (its timestamp did not parse) is very old.
      {7, {{"user", base::Time()}}, "recent", "Recently active"},
      // Exactly at a bound is not under it.
      {5, {}, "inactive", "Idle"},
  };
  // The injected clock returns the same instant that MinutesAgo counts from, which keeps rows that
  // sit exactly on a bound stable.
  StateCalculator calc([] { return kNow; });
  for (const Case& c : cases) {
    const base::Time modified = MinutesAgo(c.modified_ago);
    // Status and state are worked out separately and need not agree: with M at 40 and an assistant
    // message 20 minutes old, the status is "inactive" while the state is "User typing...".
    EXPECT_EQ(calc.DetermineConversationStatus(c.messages, modified), c.status)
        << "M=" << c.modified_ago << " messages=" << c.messages.size();
    EXPECT_EQ(calc.DetermineConversationState(c.messages, modified), c.state)
        << "M=" << c.modified_ago << " messages=" << c.messages.size();
  }
}

TEST(StateCalculatorTest, SortedCopyLeavesTheInputAlone) {
  // The input is neither ascending nor descending, so returning it as it stands or reversed would
  // fail the checks.
  const std::vector<Message> in = {{"b", MinutesAgo(1)}, {"a", MinutesAgo(5)}, {"c", base::Time()}};
  const std::vector<Message> sorted = SortMessagesByTimestamp(in);
  ASSERT_EQ(sorted.size(), 3u);
  // The zero time sorts as the oldest, so a message with no usable timestamp comes first, not
  // last.
  EXPECT_EQ(sorted[0].Role, "c");
  EXPECT_EQ(sorted[1].Role, "a");
  EXPECT_EQ(sorted[2].Role, "b");
  EXPECT_EQ(in[0].Role, "b");
}

}  // namespace
}  // namespace rezaza::analytics

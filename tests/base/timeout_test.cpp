// The timed waits of base with the largest duration, the usual way to say "no limit".
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/context.h"
#include "base/process.h"
#include "base/select.h"
#include "base/wait_group.h"
#include "testing/status_matchers.h"

namespace rezaza::base {
namespace {

using namespace std::chrono_literals;

// Added to Clock::now() as it stands, this would overflow the clock's signed count, so a wait has
// to cap its deadline.
constexpr Clock::duration kNoLimit = Clock::duration::max();

TEST(TimeoutTest, LargestDurationNeverWrapsIntoThePast) {
  auto [timed, cancel_timed] = WithTimeout(Background(), kNoLimit);
  EXPECT_FALSE(timed->Done());
  ASSERT_TRUE(timed->Deadline().has_value());
  // A wrapped sum would be a time long past and fail here.
  EXPECT_GT(*timed->Deadline(), Clock::now() + 24h);

  auto [ctx, cancel] = WithCancel(Background());
  Channel<int> to_receive(1);
  // Filled to its capacity of one, so SendFor has to block until the actor receives the 1.
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Channel<int> selected(1);
  Select select;
  std::optional<int> picked;
  const int kPicked = select.Receive(selected, picked);
  WaitGroup group;
  group.Add(1);
  RZ_ASSERT_OK_AND_ASSIGN(Process child, Spawn({.path = "/bin/sh", .args = {"-c", "sleep 30"}}));

  // Each wait must block until the other thread acts, 10 ms later.
  struct Case {
    std::string_view what;
    std::function<void()> act;
    std::function<bool()> wait;
  };
  // The lambdas capture the objects above by reference, and each case uses its own object, so no
  // case disturbs the next.
  for (const Case& c : {
           Case{"Context::WaitFor", [&] { cancel(); }, [&] { return ctx->WaitFor(kNoLimit); }},
           Case{"Channel::ReceiveFor", [&] { (void)to_receive.Send(7); },
                [&] { return to_receive.ReceiveFor(kNoLimit).value_or(0) == 7; }},
           Case{"Channel::SendFor", [&] { (void)full.Receive(); },
                [&] { return full.SendFor(2, kNoLimit).ok(); }},
           Case{"Select::WaitFor", [&] { (void)selected.Send(3); },
                [&] { return select.WaitFor(kNoLimit) == kPicked && picked == 3; }},
           Case{"WaitGroup::WaitFor", [&] { group.Done(); }, [&] { return group.WaitFor(kNoLimit); }},
           Case{"Process::WaitFor", [&] { (void)child.Kill(); },
                [&] { return child.WaitFor(kNoLimit).ok(); }},
       }) {
    // The jthread joins at the end of each round, so its action has finished before the next case
    // starts. A wait that timed out at once would return before the action and fail its check.
    std::jthread actor([&] {
      std::this_thread::sleep_for(10ms);
      c.act();
    });
    EXPECT_TRUE(c.wait()) << c.what;
  }
}

}  // namespace
}  // namespace rezaza::base

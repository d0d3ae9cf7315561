#include "base/context.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace rezaza::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsContextAndChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild->Done());
  EXPECT_TRUE(parent->Err().has_value());

  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(parent->Done());
  ASSERT_FALSE(grandchild->Err().has_value());
  EXPECT_EQ(grandchild->Err().error().message(), "context canceled");
  EXPECT_TRUE(IsContextCanceled(grandchild->Err().error()));

  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_EQ(parent->Err().error().message(), "context canceled");
}

TEST(ContextTest, CancellingParentEndsBlockedWaiter) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, unused] = WithCancel(parent);
  std::jthread waiter([c = child] { c->Wait(); });
  std::this_thread::sleep_for(10ms);
  cancel();
  waiter.join();
  EXPECT_TRUE(child->Done());
}

TEST(ContextTest, DeadlineExceededAndInherited) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *ctx->Deadline());
  EXPECT_TRUE(child->WaitFor(2s));
  EXPECT_EQ(child->Err().error().message(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(ctx->Err().error()));
  cancel();  // after the deadline: the error stays
  EXPECT_TRUE(IsDeadlineExceeded(ctx->Err().error()));
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(IsDeadlineExceeded(ctx->Err().error()));
}

TEST(ContextTest, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> ran = 0, removed = 0;
  ctx->OnDone([&] { ++ran; });
  auto id = ctx->OnDone([&] { ++removed; });
  ctx->RemoveCallback(id);
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(ctx->OnDone([&] { ++ran; }), 0u);  // already done: runs at once
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(Background()->Done());
  EXPECT_FALSE(Background()->WaitFor(1ms));
}

TEST(ContextTest, EndedContextsLeaveNoDeadlineBehind) {
  const std::size_t before = PendingDeadlinesForTesting();
  for (int i = 0; i < 100; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), 1h);
    cancel();
  }
  auto [parent, cancel_parent] = WithCancel(Background());
  std::vector<ContextPtr> children;
  for (int i = 0; i < 100; ++i) children.push_back(WithTimeout(parent, 1h).first);
  cancel_parent();
  // As Go's cancel stops its timer, nothing of these contexts waits for the hour to pass.
  EXPECT_LE(PendingDeadlinesForTesting(), before);
}

TEST(ContextTest, DroppedChildrenLeaveNothingRegistered) {
  auto [parent, cancel_parent] = WithCancel(Background());
  const std::size_t deadlines_before = PendingDeadlinesForTesting();
  for (int i = 0; i < 1000; ++i) {
    // Never cancelled: only going away can unregister them.
    auto plain = WithCancel(parent);
    auto timed = WithTimeout(parent, 1h);
    auto grandchild = WithCancel(timed.first);
  }
  EXPECT_EQ(parent->CallbacksForTesting(), 0u);
  EXPECT_LE(PendingDeadlinesForTesting(), deadlines_before);

  // A child that is kept still hears its parent.
  auto [kept, unused] = WithCancel(parent);
  EXPECT_EQ(parent->CallbacksForTesting(), 1u);
  cancel_parent();
  EXPECT_TRUE(IsContextCanceled(kept->Err().error()));
}

// A context made in a call and dropped when it returns, with a child that outlives the call
// (as a connection made under a per-call context): the child still ends with the caller's
// context, and once it goes too, nothing of either stays registered.
TEST(ContextTest, ChildOfADroppedContextStillEndsWithItsAncestors) {
  struct Case {
    const char* name;
    bool timed_middle;  // the dropped context has a deadline of its own
    bool end_by_cancel;  // the root is cancelled; otherwise its deadline passes
  };
  for (const Case& c : {Case{"cancel, plain middle", false, true}, Case{"cancel, timed middle", true, true},
                        Case{"deadline, plain middle", false, false}}) {
    const std::size_t deadlines_before = PendingDeadlinesForTesting();
    auto [root, cancel_root] = c.end_by_cancel ? WithCancel(Background()) : WithTimeout(Background(), 50ms);
    ContextPtr kept;
    {
      auto [middle, cancel_middle] = c.timed_middle ? WithTimeout(root, 1h) : WithCancel(root);
      kept = WithCancel(middle).first;
    }
    // (A root with a deadline may already have ended on a loaded machine.)
    if (c.end_by_cancel) {
      EXPECT_FALSE(kept->Done()) << c.name;
      cancel_root();
    }
    ASSERT_TRUE(kept->WaitFor(5s)) << c.name;
    if (c.end_by_cancel) {
      EXPECT_TRUE(IsContextCanceled(kept->Err().error())) << c.name;
    } else {
      EXPECT_TRUE(IsContextCanceled(kept->Err().error()) || IsDeadlineExceeded(kept->Err().error())) << c.name;
    }
    kept.reset();
    EXPECT_EQ(root->CallbacksForTesting(), 0u) << c.name;
    cancel_root();
    // Where the root's deadline ended it, the timer thread may still be running the ending
    // contexts' callbacks (the last of which takes each one's own entry off the timer) after
    // `kept` was seen done.
    EXPECT_TRUE(rezaza::testing::Eventually([&] { return PendingDeadlinesForTesting() <= deadlines_before; }, 5s))
        << c.name << ": " << PendingDeadlinesForTesting() << " deadlines pending, " << deadlines_before << " before";
  }

  // Never ended: dropping the child lets the dropped context go at last.
  auto [root, cancel_root] = WithCancel(Background());
  std::weak_ptr<Context> middle_seen;
  ContextPtr kept;
  {
    auto [middle, cancel_middle] = WithCancel(root);
    middle_seen = middle;
    kept = WithCancel(middle).first;
  }
  EXPECT_FALSE(middle_seen.expired());
  EXPECT_EQ(root->CallbacksForTesting(), 1u);
  kept.reset();
  EXPECT_TRUE(middle_seen.expired());
  EXPECT_EQ(root->CallbacksForTesting(), 0u);
}

// A global whose destructor runs after those of the context machinery's own globals would
// (it is made before their first use), as a late logger or pool flushing at exit would be.
struct UsesDeadlinesAtExit {
  ~UsesDeadlinesAtExit() {
    auto [ctx, cancel] = WithTimeout(Background(), 10ms);
    std::_Exit(ctx->WaitFor(2s) && IsDeadlineExceeded(ctx->Err().error()) ? 0 : 3);
  }
};

[[noreturn]] void UseDeadlinesThenExit() {
  static UsesDeadlinesAtExit late;
  auto started = WithTimeout(Background(), 1h);  // the first use of contexts in this process
  std::exit(0);
}

TEST(ContextDeathTest, DeadlinesStillEndContextsWhileGlobalsAreDestroyed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no context used yet
  EXPECT_EXIT(UseDeadlinesThenExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rezaza::base

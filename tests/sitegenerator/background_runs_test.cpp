// The table of background runs: its bound, one run per project, slots given back, and a
// close that cancels and waits for every run.
#include "sitegenerator/background_runs.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/error.h"
#include "sitegenerator/site_test_support.h"

namespace rezaza::sitegenerator {
namespace {

using testing::Eventually;

TEST(BackgroundRunsTest, BoundAndOneRunPerProject) {
  BackgroundRuns runs(2);
  auto a = runs.Reserve("p1");
  ASSERT_TRUE(a.ok());
  // The project's place is taken from the reservation on, started or not.
  auto again = runs.Reserve("p1");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::HasKind(again.error(), kRunTakenKind));
  EXPECT_EQ(again.error().message(), "generation already running for project p1");
  {
    auto b = runs.Reserve("");
    ASSERT_TRUE(b.ok());
    auto full = runs.Reserve("p2");
    ASSERT_FALSE(full.ok());
    EXPECT_TRUE(base::HasKind(full.error(), kRunsFullKind));
    EXPECT_EQ(full.error().message(), "too many site generations running (at most 2)");
  }
  // An unstarted slot gives its place back.
  EXPECT_EQ(runs.Active(), 1u);

  std::atomic<bool> go{false};
  ASSERT_TRUE(a->Start(base::Background(), [&](const base::ContextPtr&) {
                 while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
               }).ok());
  EXPECT_FALSE(runs.Reserve("p1").ok());
  auto named = runs.Reserve("");
  ASSERT_TRUE(named.ok());
  ASSERT_TRUE(named->Start(base::Background(), [](const base::ContextPtr& ctx) { ctx->Wait(); }, "p3").ok());
  EXPECT_TRUE(base::HasKind(runs.Reserve("p3").error(), kRunTakenKind));
  // A run that returned frees its project and its place.
  go = true;
  ASSERT_TRUE(Eventually([&] { return runs.Active() == 1; }));
  EXPECT_TRUE(runs.Reserve("p1").ok());
}

TEST(BackgroundRunsTest, CloseCancelsAndWaitsForEveryRun) {
  auto runs = std::make_unique<BackgroundRuns>(4);
  std::atomic<int> ended{0};
  for (const char* key : {"p1", "p2"}) {
    auto slot = runs->Reserve(key);
    ASSERT_TRUE(slot.ok());
    ASSERT_TRUE(slot->Start(base::Background(), [&](const base::ContextPtr& ctx) {
                   ctx->Wait();
                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                   ++ended;
                 }).ok());
  }
  auto late = runs->Reserve("p3");
  ASSERT_TRUE(late.ok());
  runs->Close();
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(runs->Active(), 0u);
  auto refused = runs->Reserve("p4");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::HasKind(refused.error(), kRunsClosedKind));
  EXPECT_EQ(late->Start(base::Background(), [](const base::ContextPtr&) {}).error().message(),
            "the site generator is shutting down");
}

}  // namespace
}  // namespace rezaza::sitegenerator

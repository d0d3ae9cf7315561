// Check's cache and single flight, over a runner that counts and can hold the probes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agentruntime/detector.h"

namespace rezaza::agentruntime {
namespace {

using namespace std::chrono_literals;

// Answers every probe at once unless held; counts the runs (one "--version" of claude per
// detection run).
class GatedRunner : public Runner {
 public:
  // Counts only `claude --version`; every other command ends at once with exit code 1 and no
  // output. The wait on the condition variable gives the lock back, so a held probe does not block
  // Release(), runs() or WaitForRuns().
  RunResult Run(const base::ContextPtr&, const std::string& program, const std::vector<std::string>& args) override {
    std::unique_lock lock(mu_);
    if (program == "/bin/claude" && args == std::vector<std::string>{"--version"}) {
      // Counted before the wait, so WaitForRuns(n) can return while run n is still held.
      ++runs_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      // The version tells which run a result came from: the first run reports 2.1.301, the third
      // 2.1.303.
      return {.output = "2.1." + std::to_string(300 + runs_), .exit_code = 0};
    }
    return {.output = "", .exit_code = 1};
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // The limit turns a run that never starts into a failure instead of a hang. A failed ASSERT
  // leaves only this helper, not the test that called it.
  void WaitForRuns(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return runs_ >= n; }));
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int runs_ = 0;
};

class CheckCacheTest : public ::testing::Test {
 protected:
  CheckCacheTest() {
    // Every name is found under /bin, which gives the "/bin/claude" that Run matches. The one-hour
    // ttl keeps results from expiring by themselves during a test.
    detector_ = std::make_unique<Detector>(DetectorOptions{
        .runner = runner_,
        .look_path = [](const std::string& name) -> base::Result<std::string> { return "/bin/" + name; },
        .is_file = [](const std::string&) { return false; },
        .home = [] { return std::string("/nonexistent"); },
        .ttl = std::chrono::hours(1),
    });
  }
  std::string ClaudeVersion(const std::vector<Status>& results) { return results.empty() ? "" : results[0].Version; }

  std::shared_ptr<GatedRunner> runner_ = std::make_shared<GatedRunner>();
  std::unique_ptr<Detector> detector_;
};

TEST_F(CheckCacheTest, ResultsAreCachedUntilInvalidated) {
  auto first = detector_->Check(base::Background(), false);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].ID, "claude");
  EXPECT_EQ(first[1].ID, "codex");
  EXPECT_EQ(first[0].Version, "2.1.301");
  // Has to come from the cache: a second run would raise the count to 2 and the version to
  // 2.1.302.
  EXPECT_EQ(detector_->Check(base::Background(), false), first);
  EXPECT_EQ(runner_->runs(), 1);
  EXPECT_EQ(ClaudeVersion(detector_->Check(base::Background(), true)), "2.1.302");
  detector_->Invalidate();
  EXPECT_EQ(ClaudeVersion(detector_->Check(base::Background(), false)), "2.1.303");
  EXPECT_EQ(runner_->runs(), 3);
}

TEST_F(CheckCacheTest, ConcurrentCallersShareOneRun) {
  runner_->Hold();
  auto a = std::async(std::launch::async, [&] { return detector_->Check(base::Background(), false); });
  // Makes sure a's run is the one in flight before b and c join.
  runner_->WaitForRuns(1);
  // Forced or not, a caller that comes while a run is in flight takes that run's results.
  auto b = std::async(std::launch::async, [&] { return detector_->Check(base::Background(), true); });
  auto c = std::async(std::launch::async, [&] { return detector_->Check(base::Background(), false); });
  // Gives b and c time to reach Check while the run is held. If b came after the release, its
  // forced call would start a second run.
  std::this_thread::sleep_for(50ms);
  runner_->Release();
  auto ra = a.get();
  EXPECT_EQ(ClaudeVersion(ra), "2.1.301");
  EXPECT_EQ(b.get(), ra);
  EXPECT_EQ(c.get(), ra);
  EXPECT_EQ(runner_->runs(), 1);
}

TEST_F(CheckCacheTest, AWaiterWhoseContextEndsGetsThePreviousResults) {
  runner_->Hold();
  auto a = std::async(std::launch::async, [&] { return detector_->Check(base::Background(), false); });
  runner_->WaitForRuns(1);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  // The run stays held, so only the 50 ms deadline can end this call. No run has finished yet, so
  // there is nothing earlier to return.
  EXPECT_TRUE(detector_->Check(ctx, false).empty());
  runner_->Release();
  auto first = a.get();

  detector_->Invalidate();
  runner_->Hold();
  auto b = std::async(std::launch::async, [&] { return detector_->Check(base::Background(), false); });
  runner_->WaitForRuns(2);
  auto [ctx2, cancel2] = base::WithTimeout(base::Background(), 50ms);
  // Invalidate makes a new run necessary but does not discard the old results: a waiter that gives
  // up still gets them.
  EXPECT_EQ(detector_->Check(ctx2, false), first);
  runner_->Release();
  EXPECT_EQ(ClaudeVersion(b.get()), "2.1.302");
}

}  // namespace
}  // namespace rezaza::agentruntime

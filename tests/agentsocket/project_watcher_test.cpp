// Project git watchers over scripted status reads: what counts as a change, which
// subscribers hear it, and when a watcher ends.
#include "agentsocket/project_watcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/status_matchers.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;

// Runs the watcher and its manager without git, by handing them functions that play the repository
// check, the first read and the polls. A watcher polls in the background, compares each result
// with the last status it holds and passes changes to its subscribers. Tests wait for a number of
// reads or deliveries, end the watcher or the subscription, and only then check what arrived. The
// short tick lets many polls fit into those waits.
constexpr auto kWatchTick = 20ms;

// Hands out the scripted results one per read, then repeats the last one; counts reads.
class ScriptedStatusReader {
 public:
  explicit ScriptedStatusReader(std::vector<base::Result<GitStatusData>> script) : script_(script.begin(), script.end()) {}

  // The returned function keeps a pointer to this object, so the object must outlive the watcher
  // that polls it. The script must not be empty, since the last entry is read with front().
  GitStatusReader reader() {
    return [this](std::string_view) -> base::Result<GitStatusData> {
      std::lock_guard lock(mu_);
      ++reads_;
      cv_.notify_all();
      // The last entry is never popped, so polls beyond the end of the script see an unchanged
      // status.
      if (script_.size() > 1) {
        auto next = script_.front();
        script_.pop_front();
        return next;
      }
      return script_.front();
    };
  }
  // Waits until at least `n` reads happened.
  bool WaitReads(int n) {
    // A read is counted when it starts. Reaching n therefore shows that the n-1 reads before it
    // have returned, but not that the result of read n has been handled.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return reads_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Result<GitStatusData>> script_;
  int reads_ = 0;
};

// Keeps each status it is handed, under mu, since deliveries come from the polling side while the
// test looks on. The connected flag lets a test play a client whose socket has closed.
class WatchingSubscriber final : public Subscriber {
 public:
  explicit WatchingSubscriber(std::string id) : id_(std::move(id)) {}
  std::string GetID() const override { return id_; }
  std::string GetProjectID() const override { return ""; }
  bool IsWebSocketConnected() const override { return connected; }
  void OnGitStatusUpdate(const GitStatusData& status) override {
    std::lock_guard lock(mu);
    seen.push_back(status);
  }
  // Takes mu itself, so it must not be called by a test that already holds that lock.
  std::size_t SeenCount() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  std::atomic<bool> connected{true};
  std::mutex mu;
  std::vector<GitStatusData> seen;

 private:
  std::string id_;
};

// The common starting point. It has a pull request and two modified files so that tests can drop
// the one and reorder the other.
GitStatusData baseStatus() {
  GitStatusData s;
  s.WorkingDirectory = "/repo";
  s.Branch = "main";
  s.Modified = {"a.txt", "b.txt"};
  s.PR = GitHubPRInfo{.Number = 7, .Title = "Add a", .URL = "https://x/7", .State = "OPEN"};
  return s;
}

// A status that differs from the one before at every read.
GitStatusReader everChanging() {
  // The counter is shared, so copies of the reader continue one sequence: file-0, file-1 and so
  // on.
  auto n = std::make_shared<std::atomic<int>>(0);
  return [n](std::string_view) -> base::Result<GitStatusData> {
    GitStatusData s = baseStatus();
    s.Untracked = {"file-" + std::to_string(n->fetch_add(1))};
    return s;
  };
}

// Accepts any folder and always starts from baseStatus(), so the first poll is compared with that
// status.
GitStatusReaders alwaysRepository(GitStatusReader poll) {
  return {.is_repository = [](std::string_view) { return true; },
          .initial = [](std::string_view) -> base::Result<GitStatusData> { return baseStatus(); },
          .poll = std::move(poll)};
}

TEST(GitStatusChangedTest, ComparesWhatTheViewShows) {
  const GitStatusData was = baseStatus();
  struct Case {
    const char* what;
    std::function<void(GitStatusData&)> edit;
    bool want;
  };
  // Each edit is applied alone. File lists compare in order, so {"a.txt", "b.txt"} against
  // {"b.txt", "a.txt"} is a change, while a new pull request title or URL is not.
  const std::vector<Case> cases = {
      {"nothing", [](GitStatusData&) {}, false},
      {"title and url", [](GitStatusData& s) { s.PR->Title = "x", s.PR->URL = "y"; }, false},
      {"folders", [](GitStatusData& s) { s.WorkingDirectory = "/w", s.WorktreePath = "/w", s.IsWorktree = true; }, false},
      {"source branch", [](GitStatusData& s) { s.SourceBranch = "dev"; }, false},
      {"pr state", [](GitStatusData& s) { s.PR->State = "MERGED"; }, true},
      {"pr number", [](GitStatusData& s) { s.PR->Number = 8; }, true},
      {"pr gone", [](GitStatusData& s) { s.PR.reset(); }, true},
      {"branch", [](GitStatusData& s) { s.Branch = "dev"; }, true},
      {"ahead", [](GitStatusData& s) { s.Ahead = 1; }, true},
      {"clean", [](GitStatusData& s) { s.Clean = true; }, true},
      {"modified reordered", [](GitStatusData& s) { s.Modified = {"b.txt", "a.txt"}; }, true},
      {"staged", [](GitStatusData& s) { s.Staged = {"c"}; }, true},
      {"branch file status", [](GitStatusData& s) { s.BranchFiles = {{.Path = "a", .Status = "added"}}; }, true},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps edits from adding up.
    GitStatusData now = was;
    c.edit(now);
    EXPECT_EQ(GitStatusChanged(was, now), c.want) << c.what;
  }
  // With no earlier status, whatever is read counts as a change.
  EXPECT_TRUE(GitStatusChanged(std::nullopt, was));
}

TEST(ProjectGitWatcherTest, SendsOnlyChangesAndStoresEveryRead) {
  // Each status builds on the one before, so neighbours in the script differ in one respect only.
  GitStatusData retitled = baseStatus();
  retitled.PR->Title = "Add a and b";
  GitStatusData merged = retitled;
  merged.PR->State = "MERGED";
  GitStatusData reordered = merged;
  reordered.Modified = {"b.txt", "a.txt"};
  // Traced from baseStatus(): retitled is no visible change, merged is sent, the error is skipped,
  // merged again equals the last status, reordered is sent, and the last error and repeat send
  // nothing. That makes two deliveries. Had an error cleared the last status, the repeats would
  // have been sent as well.
  ScriptedStatusReader script({retitled, merged, base::Error("failed to get git status: boom"), merged, reordered,
                               base::Error("failed to get git status: boom"), reordered});
  auto watcher = ProjectGitWatcher::Start("p", "/repo", alwaysRepository(script.reader()), kWatchTick);
  ASSERT_TRUE(watcher.ok()) << watcher.error().message();
  auto sub = std::make_shared<WatchingSubscriber>("s");
  (*watcher)->Add(sub);
  // The script has seven entries, so the start of a ninth read means that the seventh has been
  // dealt with.
  ASSERT_TRUE(script.WaitReads(9));
  (*watcher)->Stop();
  std::lock_guard lock(sub->mu);
  ASSERT_EQ(sub->seen.size(), 2u);
  EXPECT_EQ(sub->seen[0], merged);
  EXPECT_EQ(sub->seen[1], reordered);
  EXPECT_EQ((*watcher)->LastStatus(), reordered);
}

TEST(ProjectGitWatcherTest, AFailedFirstReadLeavesNoStatusSoTheFirstPollIsSent) {
  ScriptedStatusReader script({baseStatus()});
  GitStatusReaders readers = alwaysRepository(script.reader());
  // Only the first read fails here; the repository check still passes, so Start succeeds without a
  // status.
  readers.initial = [](std::string_view) -> base::Result<GitStatusData> { return base::Error("not a git repository"); };
  auto watcher = ProjectGitWatcher::Start("p", "/repo", readers, kWatchTick);
  ASSERT_TRUE(watcher.ok());
  EXPECT_FALSE((*watcher)->LastStatus().has_value());
  auto sub = std::make_shared<WatchingSubscriber>("s");
  (*watcher)->Add(sub);
  // By the third read the first poll has been handled. It was sent for want of an earlier status,
  // and the equal ones after it were not, hence one delivery.
  ASSERT_TRUE(script.WaitReads(3));
  (*watcher)->Stop();
  EXPECT_EQ(sub->SeenCount(), 1u);

  // A failed repository check, unlike a failed first read, makes Start itself fail.
  readers.is_repository = [](std::string_view) { return false; };
  auto refused = ProjectGitWatcher::Start("p", "/plain", readers, kWatchTick);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "not a git repository: /plain");
}

TEST(ProjectWatcherManagerTest, OneWatcherPerProjectKeepsItsFirstFolder) {
  ProjectWatcherManager watchers(alwaysRepository(everChanging()), kWatchTick);
  auto first = std::make_shared<WatchingSubscriber>("s1");
  auto second = std::make_shared<WatchingSubscriber>("s2");
  RZ_ASSERT_OK(watchers.SubscribeToProject("p", "/a", first));
  RZ_ASSERT_OK(watchers.SubscribeToProject("p", "/b", second));
  // Subscribing the same id again leaves the count at two, and the differing folder "/b" is
  // ignored because the watcher already exists.
  RZ_ASSERT_OK(watchers.SubscribeToProject("p", "/b", second));
  EXPECT_EQ(watchers.WatchedFolder("p"), "/a");
  EXPECT_EQ(watchers.SubscriberCount("p"), 2u);
  watchers.UnsubscribeFromProject("p", "s1");
  EXPECT_EQ(watchers.SubscriberCount("p"), 1u);
  watchers.UnsubscribeFromProject("p", "s2");
  EXPECT_FALSE(watchers.SubscriberCount("p").has_value());
  watchers.UnsubscribeFromProject("p", "s2");  // nothing left to leave
}

TEST(ProjectWatcherManagerTest, NothingArrivesAfterTheLastUnsubscribeReturned) {
  // Every poll yields a change, so silence later on can only mean that polling or delivery has
  // ended.
  ProjectWatcherManager watchers(alwaysRepository(everChanging()), 5ms);
  auto sub = std::make_shared<WatchingSubscriber>("s");
  RZ_ASSERT_OK(watchers.SubscribeToProject("p", "/a", sub));
  // Waits up to 500 × 2 ms, one second, for three deliveries, to show that the watcher was really
  // running.
  for (int i = 0; i < 500 && sub->SeenCount() < 3; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GE(sub->SeenCount(), 3u);
  watchers.UnsubscribeFromProject("p", "s");
  const std::size_t after = sub->SeenCount();
  // Fifty milliseconds span about ten ticks, enough for a leftover watcher to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sub->SeenCount(), after);
}

TEST(ProjectWatcherManagerTest, AWatcherLeftEmptyByABroadcastIsRemoved) {
  ProjectWatcherManager watchers(alwaysRepository(everChanging()), kWatchTick);
  auto offline = std::make_shared<WatchingSubscriber>("offline");
  // Two ways to lose a subscriber are covered: this one still exists but is disconnected, the
  // other is destroyed. Project p has both and q only the destroyed one.
  offline->connected = false;
  auto gone = std::make_shared<WatchingSubscriber>("gone");
  RZ_ASSERT_OK(watchers.SubscribeToProject("p", "/a", offline));
  RZ_ASSERT_OK(watchers.SubscribeToProject("p", "/a", gone));
  RZ_ASSERT_OK(watchers.SubscribeToProject("q", "/q", gone));
  gone.reset();  // held weakly: a session that went away
  bool removed = false;
  // Nobody unsubscribes, so the watchers have to go by themselves, within 250 ticks of 20 ms or
  // about 5 seconds.
  for (int i = 0; i < 250 && !removed; ++i) {
    removed = !watchers.SubscriberCount("p").has_value() && !watchers.SubscriberCount("q").has_value();
    if (!removed) std::this_thread::sleep_for(kWatchTick);
  }
  EXPECT_TRUE(removed) << "emptied watchers keep polling";
  EXPECT_EQ(offline->SeenCount(), 0u);
  // The project can be watched again, by a new watcher.
  auto back = std::make_shared<WatchingSubscriber>("back");
  RZ_ASSERT_OK(watchers.SubscribeToProject("p", "/again", back));
  EXPECT_EQ(watchers.WatchedFolder("p"), "/again");
}

TEST(ProjectWatcherManagerTest, RefusesPastTheWatcherBound) {
  // An hour between polls keeps polling out of the test, so no broadcast can remove a watcher
  // while the limit is being filled.
  ProjectWatcherManager watchers(alwaysRepository(everChanging()), 1h);
  auto sub = std::make_shared<WatchingSubscriber>("s");
  for (std::size_t i = 0; i < kMaxProjectWatchers; ++i) {
    // Subscriber and folder are the same throughout, so it is distinct project ids that use up the
    // limit.
    RZ_ASSERT_OK(watchers.SubscribeToProject("p" + std::to_string(i), "/a", sub));
  }
  auto refused = watchers.SubscribeToProject("one-more", "/a", sub);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "failed to create project watcher for one-more: too many watched projects (limit 64)");
}

}  // namespace
}  // namespace rezaza::server::agents

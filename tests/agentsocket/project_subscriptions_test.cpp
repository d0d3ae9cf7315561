// Project git subscriptions over real git repositories in a temporary HOME: the first
// git_status_update, the refusals, the watcher table and what a watcher hands on.
#include "agentsocket/project_watcher.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_socket_support.h"
#include "base/run_capture.h"
#include "agentsocket/agent_handler.h"
#include "git/session_git.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives project subscriptions from the request down to the watcher. The fixture puts one session
// into a fake engine and routes messages straight into an AgentHandler, with a recording
// connection taking the answers. Tests then compare what the client was sent, the project set kept
// on the session and what the watcher manager reports, since these must agree. Frames pile up on
// the shared connection during a test, so later checks look at the newest one. The last test
// leaves the handler out and lets a manager poll a repository that is edited under it.
constexpr std::string_view kSubscribedSession = "3c9e1f2a-5b7d-4e8f-9a1b-2c3d4e5f6a7b";

// The identity is passed with -c because a commit needs one and the temporary HOME need not
// configure any. A failed ASSERT only returns from this helper, so the calling test runs on with
// the failure recorded.
void Git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> all = {"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
  all.insert(all.end(), args.begin(), args.end());
  auto run = base::RunCapture(base::Background(), {.path = "git", .args = all});
  ASSERT_TRUE(run.ok() && run->Check().ok()) << args.front();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is on disk before the next git command or poll reads it.
void Write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A repository on branch main with one commit of a.txt and b.txt.
fs::path Repo(const fs::path& home, std::string_view name) {
  const fs::path repo = home / name;
  fs::create_directories(repo);
  // Naming the branch here keeps the expected "main" independent of git's configured default.
  Git(repo, {"init", "-q", "-b", "main"});
  Write(repo / "a.txt", "one\n");
  Write(repo / "b.txt", "two\n");
  Git(repo, {"add", "."});
  Git(repo, {"commit", "-q", "-m", "init"});
  return repo;
}

// Parses all frames recorded so far, oldest first. The json type keeps its keys sorted, so
// comparisons don't depend on the order in which a frame was written.
std::vector<json> Frames(const testing::RecordingConn& conn) {
  std::vector<json> out;
  for (const std::string& f : conn.frames()) out.push_back(json::parse(f));
  return out;
}

class ProjectSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = engine_.Add(std::string(kSubscribedSession));
    handler_ = std::make_unique<AgentHandler>(Config{}, engine_);
  }
  // Calls the handler without a socket: the returned status is the handler's own result, while the
  // frames meant for the client land in conn_.
  base::Status Subscribe(const std::string& project, const fs::path& dir) {
    return handler_->routeFiberMessage(
        conn_, "subscribe_project",
        {{"type", "subscribe_project"}, {"session_id", kSubscribedSession}, {"project_id", project}, {"working_dir", dir.string()}},
        {});
  }
  // Sends no folder, because a subscription is found by its project id alone.
  base::Status Unsubscribe(const std::string& project) {
    return handler_->routeFiberMessage(
        conn_, "unsubscribe_project",
        {{"type", "unsubscribe_project"}, {"session_id", kSubscribedSession}, {"project_id", project}}, {});
  }
  // Copies the set while holding the session's mutex, so callers compare a snapshot without
  // keeping the lock.
  std::set<std::string> Subscribed() {
    std::lock_guard lock(session_->subscribed_projects_mu);
    return session_->subscribed_projects;
  }

  rezaza::testing::TempHome home_;
  testing::FakeEngine engine_;
  std::shared_ptr<AgentSession> session_;
  std::shared_ptr<testing::RecordingConn> conn_ = std::make_shared<testing::RecordingConn>();
  // Declared last and so destroyed first, while the engine, session and connection are still
  // there.
  std::unique_ptr<AgentHandler> handler_;
};

TEST_F(ProjectSubscriptionTest, FirstStatusOfARepositoryWithAModifiedAndAnUntrackedFile) {
  const fs::path repo = Repo(home_.path(), "repo");
  // Overwriting a committed file without adding it gives "modified", and a file never added gives
  // "untracked". Staged therefore stays empty and clean is false.
  Write(repo / "a.txt", "changed\n");
  Write(repo / "new.txt", "new\n");
  RZ_ASSERT_OK(Subscribe("proj-1", repo));
  const std::vector<json> frames = Frames(*conn_);
  // Both frames are already there when Subscribe returns, the confirmation ahead of the status.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (json{{"type", "project_subscribed"}, {"session_id", kSubscribedSession}, {"project_id", "proj-1"},
                             {"status", "subscribed"}}));
  const json& update = frames[1];
  EXPECT_EQ(update["type"], "git_status_update");
  EXPECT_EQ(update["session_id"], kSubscribedSession);
  EXPECT_EQ(update["project_id"], "proj-1");
  EXPECT_TRUE(update["timestamp"].is_string());
  // The whole object is compared, so an extra or missing key fails too. The folder is expected in
  // canonical form, with symbolic links in the temporary path resolved.
  EXPECT_EQ(update["status"], (json{{"working_directory", fs::canonical(repo).string()},
                                    {"worktree_path", ""},
                                    {"branch", "main"},
                                    {"ahead", 0},
                                    {"behind", 0},
                                    {"staged", json::array()},
                                    {"modified", {"a.txt"}},
                                    {"untracked", {"new.txt"}},
                                    {"deleted", json::array()},
                                    {"clean", false}}));
  EXPECT_EQ(Subscribed(), (std::set<std::string>{"proj-1"}));
  EXPECT_EQ(handler_->ProjectWatcherMgr().SubscriberCount("proj-1"), 1u);
}

TEST_F(ProjectSubscriptionTest, RefusalsAnswerTheirOwnErrorAndAddNothing) {
  const fs::path plain = home_.path() / "plain";
  fs::create_directories(plain);
  auto st = Subscribe("proj-x", plain);
  ASSERT_FALSE(st.ok());
  // The cause is layered: the folder check's text gets the project prefix, and the client's frame
  // puts "Failed to subscribe to project: " in front of that.
  const std::string cause = "failed to create project watcher for proj-x: not a git repository: " + plain.string();
  EXPECT_EQ(st.error().message(), cause);
  EXPECT_EQ(Frames(*conn_), (std::vector<json>{{{"type", "error"}, {"message", "Failed to subscribe to project: " + cause}}}));
  // A refused request must leave neither a project on the session nor a watcher in the manager.
  EXPECT_TRUE(Subscribed().empty());
  EXPECT_FALSE(handler_->ProjectWatcherMgr().SubscriberCount("proj-x"));

  const std::string other = "11111111-2222-4333-8444-555555555555";
  for (const char* type : {"subscribe_project", "unsubscribe_project"}) {
    auto conn = std::make_shared<testing::RecordingConn>();
    // Neither request names a folder, and both are still answered with the session error. Each
    // type gets its own connection, so exactly one frame is expected.
    auto refused = handler_->routeFiberMessage(conn, type, {{"session_id", other}, {"project_id", "p"}}, {});
    ASSERT_FALSE(refused.ok());
    // The returned error carries the prefix twice and the client's frame once, so each text is
    // checked separately.
    EXPECT_EQ(refused.error().message(), "session not found: session not found: " + other);
    EXPECT_EQ(Frames(*conn), (std::vector<json>{{{"type", "error"}, {"message", "session not found: " + other}}}));
  }
}

TEST_F(ProjectSubscriptionTest, OneWatcherPerProjectUntilItsLastSubscriberLeaves) {
  const fs::path first = Repo(home_.path(), "first");
  const fs::path second = Repo(home_.path(), "second");
  // Marks the second repository, so the status shows which folder was read.
  Write(second / "only-here.txt", "x");
  RZ_ASSERT_OK(Subscribe("proj", first));
  RZ_ASSERT_OK(Subscribe("proj", second));  // joins the watcher of the first folder
  ProjectWatcherManager& watchers = handler_->ProjectWatcherMgr();
  // The same session subscribing again does not add a second subscriber.
  EXPECT_EQ(watchers.SubscriberCount("proj"), 1u);
  EXPECT_EQ(watchers.WatchedFolder("proj"), first.string());
  // The first status is read from the folder of the request.
  EXPECT_EQ(Frames(*conn_).back()["status"]["untracked"], (json{"only-here.txt"}));

  // Leaving a project that was never joined succeeds and is confirmed like any other.
  RZ_ASSERT_OK(Unsubscribe("never-subscribed"));
  EXPECT_EQ(Frames(*conn_).back(), (json{{"type", "project_unsubscribed"}, {"session_id", kSubscribedSession},
                                         {"project_id", "never-subscribed"}, {"status", "unsubscribed"}}));
  RZ_ASSERT_OK(Unsubscribe("proj"));
  // The count is an optional: no value means that the project has no watcher, which differs from a
  // watcher with zero subscribers.
  EXPECT_FALSE(watchers.SubscriberCount("proj"));
  EXPECT_TRUE(Subscribed().empty());
  // With the old watcher gone, the project id is free to take a new folder.
  RZ_ASSERT_OK(Subscribe("proj", second));
  EXPECT_EQ(watchers.WatchedFolder("proj"), second.string());
}

// A subscriber that records what its watcher hands it.
class RecordingSubscriber final : public Subscriber {
 public:
  explicit RecordingSubscriber(std::string id) : id_(std::move(id)) {}
  std::string GetID() const override { return id_; }
  std::string GetProjectID() const override { return ""; }
  bool IsWebSocketConnected() const override { return connected; }
  void OnGitStatusUpdate(const GitStatusData& status) override {
    std::lock_guard lock(mu);
    seen.push_back(status);
  }
  // Atomic because the test sets it while a watcher may be reading it; seen is shared in the same
  // way and needs mu.
  std::atomic<bool> connected{true};
  std::mutex mu;
  std::vector<GitStatusData> seen;

 private:
  std::string id_;
};

TEST(ProjectWatcherTest, ChangesReachConnectedSubscribersAndDropTheOthers) {
  rezaza::testing::TempHome home;
  const fs::path repo = Repo(home.path(), "repo");
  ProjectWatcherManager watchers(FetchGitStatus, 50ms);
  auto online = std::make_shared<RecordingSubscriber>("online");
  auto offline = std::make_shared<RecordingSubscriber>("offline");
  offline->connected = false;
  RZ_ASSERT_OK(watchers.SubscribeToProject("p", repo.string(), online));
  // The same id twice counts once, so the three calls leave two subscribers.
  RZ_ASSERT_OK(watchers.SubscribeToProject("p", repo.string(), online));
  RZ_ASSERT_OK(watchers.SubscribeToProject("p", repo.string(), offline));
  EXPECT_EQ(watchers.SubscriberCount("p"), 2u);

  Write(repo / "b.txt", "edited\n");
  // Waits at most 300 × 10 ms, about 3 seconds. The lock is released before each sleep, as the
  // watcher needs it to deliver a status.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lock(online->mu);
      if (!online->seen.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(online->mu);
  ASSERT_FALSE(online->seen.empty());
  // The repository was unmodified at subscription, so the edit of b.txt is the first change that
  // can be delivered.
  EXPECT_EQ(online->seen.front().Modified, (std::vector<std::string>{"b.txt"}));
  EXPECT_TRUE(offline->seen.empty());
  EXPECT_EQ(watchers.SubscriberCount("p"), 1u);
}

}  // namespace
}  // namespace rezaza::server::agents

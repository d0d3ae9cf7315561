// The session manager over a real database file: loading, lookup, listing with the live
// overlay, option changes, per-session flags and the response channel.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "base/run_capture.h"
#include "engine/session_test_support.h"
#include "engine/stored_options.h"

namespace rezaza::server::agents {
namespace {

using testing::HookedStorage;
using testing::SessionDbTest;
namespace types = sdk::claude::types;

// Checks the session manager against rows in a real database. Tests that need stored sessions
// insert them first and then build the manager, because building it fills the live table that
// GetSession reads. Changes made through the manager are read back through store_, so live state
// and stored rows can be compared separately. Later tests work on live sessions directly, covering
// permission channels, git status and the response channel, and the last ones follow a real git
// repository and the update callback through Close.
constexpr std::string_view kUnsafeRule =
    R"({"id":"bad","tool":"Bash","match_mode":"pattern","pattern":{"command_prefix":"bash -c"},)"
    R"("description":"anything","created_at":"2024-01-01T00:00:00Z"})";
// Loaded in one array together with the rule above. That this one alone comes back shows that
// rules are refused one by one, and that a refused rule does not take its neighbours or the
// session with it.
constexpr std::string_view kSafeRule =
    R"({"id":"ok","tool":"Bash","match_mode":"pattern","pattern":{"command_prefix":"git"},)"
    R"("description":"git","created_at":"2024-01-01T00:00:00Z"})";

class SessionManagerTest : public SessionDbTest {
 protected:
  // Passes no connector key, so a manager made here cannot open a sealed provider key; the
  // provider key test depends on that.
  std::unique_ptr<SessionManager> Manager() { return NewSessionManager(Config{}, pool(), nullptr); }

  // Returns a set so that comparisons don't depend on the order in which sessions are listed.
  // Duplicates would collapse here, so a test that cares about them has to check the size of the
  // list.
  static std::set<std::string> Ids(const std::vector<Session>& sessions) {
    std::set<std::string> out;
    for (const auto& s : sessions) out.insert(s.ID);
    return out;
  }
};

TEST_F(SessionManagerTest, LoadsUnendedStoredSessionsAsTheyWere) {
  const std::string processing = AddSession("processing", R"({"model":"m1"})", "m1");
  const std::string ended = AddSession("ended");
  // The options are not valid JSON, while the model name is passed separately from them. The
  // checks below rely on that: the name survives although the options do not.
  const std::string broken = AddSession("idle", "{not json", "kept-model");
  // The doubled braces are fmt's escape for literal ones; the two single pairs take the rule
  // texts.
  const std::string rules = AddSession("idle", fmt::format(R"({{"always_allow_rules":[{},{}]}})", kUnsafeRule, kSafeRule));
  // A count other than zero shows that the rest of the row is still loaded when its options cannot
  // be parsed.
  RZ_ASSERT_OK(pool().Exec("UPDATE agent_sessions SET message_count = 4 WHERE id = ?", broken));

  auto manager = Manager();
  RZ_ASSERT_OK_AND_ASSIGN(auto p, manager->GetSession(processing));
  EXPECT_EQ(p->Status, "processing");
  EXPECT_EQ(p->Options.Model, std::optional<std::string>("m1"));
  EXPECT_EQ(p->GetClient(), nullptr) << "no agent CLI is started by the load";

  RZ_ASSERT_OK_AND_ASSIGN(auto b, manager->GetSession(broken));
  // Options that do not parse become default options; the load neither fails nor skips the
  // session.
  EXPECT_EQ(b->Options, SessionOptions{});
  EXPECT_EQ(b->MessageCount, 4);
  EXPECT_EQ(b->ModelName, "kept-model");

  RZ_ASSERT_OK_AND_ASSIGN(auto r, manager->GetSession(rules));
  ASSERT_TRUE(r->Options.AlwaysAllowRules.has_value());
  // Stops the test unless there is exactly one rule, since front() on an empty vector is
  // undefined.
  ASSERT_EQ(r->Options.AlwaysAllowRules->size(), 1u);
  EXPECT_EQ(r->Options.AlwaysAllowRules->front().ID, "ok");

  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager->GetSession(ended));
  EXPECT_EQ(err.message(), "session not found: " + ended) << "the live table never falls back to the store";
  // Four rows were added and one of them had ended, which leaves three live.
  EXPECT_EQ(manager->ListSessions().size(), 3u);
}

// A listing joins stored rows with live sessions, and the live status and counts win. The test
// makes the two disagree in both directions and then checks that the filter looks at the live
// value.
TEST_F(SessionManagerTest, ListAllSessionsOverlaysLiveState) {
  const std::string idle_now_ended = AddSession("idle");
  const std::string ended_now_processing = AddSession("ended");
  const std::string plain_idle = AddSession("idle");
  auto manager = Manager();
  RZ_ASSERT_OK_AND_ASSIGN(auto live_idle, manager->GetSession(idle_now_ended));
  // Changes memory only: the row still says idle. The status is written under the manager's write
  // lock because it is shared state.
  SessionManagerTestAccess::WithWriteLock(*manager, [&] { live_idle->Status = "ended"; });
  RZ_ASSERT_OK_AND_ASSIGN(auto stored_ended, store_->GetSession(ended_now_processing));
  Session revived;
  revived.ID = stored_ended.ID;
  revived.Status = "processing";
  revived.MessageCount = 9;
  // Puts a live entry beside a row that says ended, which loading would not have produced.
  auto live_ended = SessionManagerTestAccess::AddLive(*manager, revived);

  RZ_ASSERT_OK_AND_ASSIGN(auto active, manager->ListAllSessions("active"));
  // The first session is idle in its row but ended live, so it drops out. The second is ended in
  // its row but processing live, so it comes in. Filtering the rows before the overlay would give
  // the opposite result for both.
  EXPECT_EQ(Ids(active), (std::set<std::string>{ended_now_processing, plain_idle}));
  for (const auto& s : active) {
    if (s.ID == ended_now_processing) {
      EXPECT_EQ(s.Status, "processing");
      EXPECT_EQ(s.MessageCount, 9);
    }
  }
  for (std::string_view filter : {"", "all"}) {
    RZ_ASSERT_OK_AND_ASSIGN(auto all, manager->ListAllSessions(filter));
    EXPECT_EQ(all.size(), 3u) << filter;
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto none, manager->ListAllSessions("error"));
  EXPECT_TRUE(none.empty());

  // Pending questions of live sessions are counted; a session that is not live has none.
  {
    // perm_mu guards the map of pending permissions, so it is held while entries are added and
    // released before the listing counts them.
    std::lock_guard lock(live_ended->perm_mu);
    for (std::string id : {"p1", "p2"}) {
      live_ended->pending_permissions[id] = std::make_shared<base::Channel<PermissionResponse>>(1);
    }
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto again, manager->ListAllSessions(""));
  for (const auto& s : again) EXPECT_EQ(s.PendingPermissions, s.ID == ended_now_processing ? 2 : 0) << s.ID;
}

// A failed write is reported to the caller but the live options are not rolled back, so afterwards
// memory can be ahead of the row until a later write succeeds.
TEST_F(SessionManagerTest, UpdateSessionOptionsKeepsTheChangeWhenTheWriteFails) {
  const std::string id = AddSession("idle");
  auto hooked = std::make_shared<HookedStorage>(store_);
  // Fails the write from inside the storage layer, so the manager meets the error after it has
  // already applied the change.
  hooked->before_update = [](const SessionMetadata&) -> base::Status { return base::Error("disk full"); };
  auto manager = NewSessionManagerForTesting(Config{}, hooked);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager->UpdateSessionOptions(id, [](SessionOptions& o) { o.Model = "m2"; }));
  EXPECT_EQ(err.message(), "disk full");
  RZ_ASSERT_OK_AND_ASSIGN(auto live, manager->GetSession(id));
  EXPECT_EQ(live->Options.Model, std::optional<std::string>("m2"));

  // Without the hook, updates reach store_ again, which the row check below needs.
  hooked->before_update = nullptr;
  RZ_ASSERT_OK_AND_ASSIGN(auto copy, manager->UpdateSessionOptions(id, [](SessionOptions& o) { o.Mode = "loop"; }));
  EXPECT_EQ(copy.Options.Mode, std::optional<std::string>("loop"));
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, store_->GetSession(id));
  EXPECT_NE(stored.OptionsJSON.find(R"("mode":"loop")"), std::string::npos);
  const std::string unknown = base::NewUUID();
  // An ID that is not live is an error carrying the ID.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto missing, manager->UpdateSessionOptions(unknown, [](SessionOptions&) {}));
  EXPECT_EQ(missing.message(), "session not found: " + unknown);
}

// The provider key never reaches a client and is stored only sealed.
TEST_F(SessionManagerTest, ProviderKeyIsSealedInStoreAndAbsentFromClientForms) {
  // One key shared by both keyed managers and by the final decode, so that what one seals the
  // others can open.
  const connectors::ConnectorKey key(std::string(32, 'k'));
  const std::string id = AddSession("idle");
  {
    // The block destroys this manager before the row is read and before another one loads the same
    // session.
    auto manager = NewSessionManager(Config{}, pool(), nullptr, &key);
    RZ_ASSERT_OK(manager->UpdateSessionOptions(id, [](SessionOptions& o) {
      o.APIKey = "sk-secret";
      o.Model = "m";
    }));
    RZ_ASSERT_OK_AND_ASSIGN(auto listed, manager->ListAllSessions(""));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Options.APIKey, std::optional<std::string>("sk-secret")) << "opened for the engine";
    // Converting a Session to JSON gives the form clients see. Both the value and the field name
    // must be missing from it, so a client cannot even tell that a key is set.
    base::json::Value client_json = listed[0];
    const std::string client_text = base::json::Dump(client_json);
    EXPECT_EQ(client_text.find("sk-secret"), std::string::npos) << client_text;
    EXPECT_EQ(client_text.find("api_key"), std::string::npos) << client_text;
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto row, store_->GetSession(id));
  EXPECT_EQ(row.OptionsJSON.find("sk-secret"), std::string::npos) << row.OptionsJSON;
  // The enc: prefix marks the sealed form inside the stored options.
  EXPECT_NE(row.OptionsJSON.find(R"("api_key":"enc:)"), std::string::npos) << row.OptionsJSON;
  // The stored row has a JSON form of its own, which must leave the field out as well, sealed or
  // not.
  base::json::Value row_json = row;
  EXPECT_EQ(base::json::Dump(row_json).find("api_key"), std::string::npos);

  // Loaded again with the key it is opened; without the key it stays sealed and is written
  // back unchanged, so it is not lost.
  {
    auto manager = NewSessionManager(Config{}, pool(), nullptr, &key);
    RZ_ASSERT_OK_AND_ASSIGN(auto live, manager->GetSession(id));
    EXPECT_EQ(live->Options.APIKey, std::optional<std::string>("sk-secret"));
  }
  {
    // The change to Mode makes a manager without the key rewrite the whole options text, so the
    // sealed value has to pass through untouched.
    auto manager = Manager();
    RZ_ASSERT_OK(manager->UpdateSessionOptions(id, [](SessionOptions& o) { o.Mode = "x"; }));
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto after, store_->GetSession(id));
  // Decodes the row directly with the key, which proves that the sealed text is still the one
  // written at the start.
  RZ_ASSERT_OK_AND_ASSIGN(auto reopened, UnmarshalStoredOptions(after.OptionsJSON, &key));
  EXPECT_EQ(reopened.APIKey, std::optional<std::string>("sk-secret"));

  // With no connector key at all, a new key is not stored in clear: it is left out.
  SessionOptions fresh;
  fresh.APIKey = "sk-other";
  // APIKey is the one field set, so leaving it out leaves an empty object.
  EXPECT_EQ(MarshalStoredOptions(fresh, nullptr), "{}");
}

// Optional fields have three states: absent, false and true. An unset field is not written at all,
// while an explicit false is written and comes back as false.
TEST(SessionRecordJsonTest, OptionsKeepAbsentApartFromFalse) {
  SessionOptions o;
  o.Sandboxed = false;
  o.Workspace = SessionWorkspace{};
  const std::string text = base::json::Dump(base::json::Value(o));
  // A workspace that is present but blank still writes its three fields, because it is the
  // optional around them that decides whether they appear.
  EXPECT_EQ(text, R"({"workspace":{"working_directory":"","worktree_path":"","branch":""},"sandboxed":false})");
  RZ_ASSERT_OK_AND_ASSIGN(auto back, base::json::DecodeText<SessionOptions>(text));
  EXPECT_EQ(back.Sandboxed, std::optional<bool>(false));
  EXPECT_FALSE(back.UseWorktree.has_value());
}

// Starting returns true to the one caller that takes the mark and false to others until it is
// given back, so a session cannot have two forwarders at a time.
TEST(AgentSessionTest, PermissionForwarderMarkIsExclusive) {
  AgentSession s(Session{});
  EXPECT_TRUE(s.StartPermissionForwarder());
  EXPECT_FALSE(s.StartPermissionForwarder());
  s.StopPermissionForwarder();
  EXPECT_TRUE(s.StartPermissionForwarder());
}

// Cleanup has to finish even if nobody reads the channels. It offers a denial to each without
// blocking, then empties the map. The shared pointers held here keep the channels readable after
// that.
TEST(AgentSessionTest, CleanupPendingPermissionsDeniesWithoutWaiting) {
  AgentSession s(Session{});
  auto waiting = std::make_shared<base::Channel<PermissionResponse>>(kPermissionAnswerSlots);
  auto filled = std::make_shared<base::Channel<PermissionResponse>>(kPermissionAnswerSlots);
  PermissionResponse approved;
  approved.Approved = true;
  ASSERT_TRUE(filled->TrySend(approved));
  s.pending_permissions = {{"a", waiting}, {"b", filled}};
  s.CleanupPendingPermissions();
  EXPECT_TRUE(s.pending_permissions.empty());
  // TryReceive does not wait, so a value here means the denial was already in the channel when
  // cleanup returned.
  auto denial = waiting->TryReceive();
  ASSERT_TRUE(denial.has_value());
  EXPECT_FALSE(denial->Approved);
  EXPECT_EQ(denial->DenyMessage, "WebSocket connection lost");
  auto kept = filled->TryReceive();
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->Approved) << "a filled slot keeps its answer; the denial is dropped";
}

TEST(AgentSessionTest, GitStatusReachesTheCallbackOnlyWithAWebSocket) {
  AgentSession s(Session{});
  int calls = 0;
  s.SetGitStatusCallback([&](const GitStatusData& status) {
    ++calls;
    EXPECT_EQ(status.Branch, "main");
  });
  GitStatusData status;
  status.Branch = "main";
  // No WebSocket is connected yet, so this update is dropped. It is not kept for later either:
  // after connecting, the second update brings the count to 1, not 2.
  s.OnGitStatusUpdate(status);
  EXPECT_EQ(calls, 0);
  s.SetWebSocketConnected(true);
  s.OnGitStatusUpdate(status);
  EXPECT_EQ(calls, 1);
}

TEST_F(SessionManagerTest, ResponseHandOverOutcomes) {
  auto manager = Manager();
  Session record;
  record.ID = base::NewUUID();
  auto s = SessionManagerTestAccess::AddLive(*manager, record);
  auto msg = std::make_shared<types::AssistantMessage>();

  // Keeps the old channel alive, since the swap replaces the session's pointer and the closed
  // state could not be seen through it.
  auto first = s->response_chan;
  SessionManagerTestAccess::SwapResponseChan(*s);
  EXPECT_TRUE(first->Closed()) << "a swap closes the previous prompt's channel";
  // Nothing receives from the new channel, so this many sends fill it exactly and the next one has
  // to wait.
  for (std::size_t i = 0; i < kResponseQueueCapacity; ++i) {
    EXPECT_EQ(SessionManagerTestAccess::SendResponse(*manager, *s, msg), HandOver::kDelivered);
  }
  // A full channel waits; ending the session's context ends the wait at once.
  std::jthread canceller([&] {
    // Gives the send below time to start waiting before the context ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s->cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SessionManagerTestAccess::SendResponse(*manager, *s, msg), HandOver::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  {
    // response_chan is guarded by resp_mu; resetting it leaves the session with no channel at all.
    std::unique_lock lock(s->resp_mu);
    s->response_chan.reset();
  }
  // The context is still cancelled from the step above, yet the result is kNoChannel: a missing
  // channel is reported ahead of a cancelled session.
  EXPECT_EQ(SessionManagerTestAccess::SendResponse(*manager, *s, msg), HandOver::kNoChannel);
}

}  // namespace
}  // namespace rezaza::server::agents

namespace rezaza::server::agents {
namespace {

// Runs git in `dir`; false when it fails.
bool git(const std::filesystem::path& dir, std::vector<std::string> args) {
  // The name and email are given on the command line so that commits work on a machine with no git
  // identity. Such options must come before the subcommand, which is why args is appended after
  // them.
  std::vector<std::string> all = {"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
  all.insert(all.end(), args.begin(), args.end());
  auto run = base::RunCapture(base::Background(), {.path = "git", .args = all});
  // Both the run and its outcome must be good; the order keeps run from being dereferenced when it
  // holds an error.
  return run.ok() && run->Check().ok();
}

// RefreshGitBranch returns the current branch and whether it differs from the one known before. A
// change is written to the store and announced through the callback; an unchanged branch is not
// announced.
TEST_F(SessionManagerTest, RefreshGitBranchFollowsTheWorkingDirectory) {
  const auto repo = home_.path() / "repo";
  std::filesystem::create_directories(repo);
  ASSERT_TRUE(git(repo, {"init", "-q", "-b", "main"}));
  // Until there is a commit, main is an unborn branch that points at nothing.
  ASSERT_TRUE(git(repo, {"commit", "-q", "--allow-empty", "-m", "init"}));
  // dump() adds the quotes and escapes the path, so the placeholder stands without quotes of its
  // own.
  const std::string id = AddSession("idle", fmt::format(R"({{"working_directory":{}}})", nlohmann::json(repo.string()).dump()));
  const std::string bare = AddSession("idle");
  auto manager = Manager();
  int updates = 0;
  std::mutex mu;
  std::condition_variable cv;
  // The callback may run after RefreshGitBranch has returned, so the count is kept under a mutex
  // and waited for below.
  manager->SetSessionUpdateCallback([&](const std::shared_ptr<AgentSession>&) {
    std::lock_guard lock(mu);
    ++updates;
    cv.notify_all();
  });

  RZ_ASSERT_OK_AND_ASSIGN(auto first, manager->RefreshGitBranch(id));
  // The session had no branch recorded, so finding main counts as a change.
  EXPECT_EQ(first, (std::pair<std::string, bool>{"main", true}));
  ASSERT_TRUE(git(repo, {"checkout", "-q", "-b", "feature"}));
  RZ_ASSERT_OK_AND_ASSIGN(auto second, manager->RefreshGitBranch(id));
  EXPECT_EQ(second, (std::pair<std::string, bool>{"feature", true}));
  RZ_ASSERT_OK_AND_ASSIGN(auto third, manager->RefreshGitBranch(id));
  EXPECT_EQ(third, (std::pair<std::string, bool>{"feature", false}));

  RZ_ASSERT_OK_AND_ASSIGN(auto row, store_->GetSession(id));
  // The branch is kept twice, in its own column and inside the options, and the two must agree.
  EXPECT_EQ(row.GitBranch, "feature");
  EXPECT_NE(row.OptionsJSON.find(R"("branch":"feature")"), std::string::npos) << row.OptionsJSON;
  {
    std::unique_lock lock(mu);
    // Three refreshes ran, but the last found the same branch, so two updates are expected.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return updates == 2; })) << updates;
  }

  RZ_ASSERT_OK_AND_ASSIGN(auto none, manager->RefreshGitBranch(bare));
  // A session without a working directory gives no branch and no change; unlike an unknown ID,
  // that is not an error.
  EXPECT_EQ(none, (std::pair<std::string, bool>{"", false}));
  const std::string unknown = base::NewUUID();
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager->RefreshGitBranch(unknown));
  EXPECT_EQ(err.message(), "session not found: " + unknown);
}

// The session-update callback reaches into the front that owns the manager, which goes
// away once Close returns: Close waits for a call under way, and no update starts after it.
TEST_F(SessionManagerTest, CloseWaitsForASessionUpdateUnderWayAndStartsNoneAfter) {
  const auto repo = home_.path() / "repo";
  std::filesystem::create_directories(repo);
  ASSERT_TRUE(git(repo, {"init", "-q", "-b", "main"}));
  ASSERT_TRUE(git(repo, {"commit", "-q", "--allow-empty", "-m", "init"}));
  const std::string id = AddSession("idle", fmt::format(R"({{"working_directory":{}}})", nlohmann::json(repo.string()).dump()));
  auto manager = Manager();
  // Shared with the callback, which would outlive the test if Close did not wait for it.
  struct Calls {
    std::mutex mu;
    std::condition_variable cv;
    // A call under way shows as started being ahead of finished.
    int started = 0, finished = 0;
    bool release = false;
  };
  auto calls = std::make_shared<Calls>();
  manager->SetSessionUpdateCallback([calls](const std::shared_ptr<AgentSession>&) {
    std::unique_lock lock(calls->mu);
    ++calls->started;
    calls->cv.notify_all();
    // Waiting gives up the mutex, so the test can see started and set release. The five-second
    // limit lets the callback end even if a failed assertion means release is never set.
    calls->cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls->release; });
    ++calls->finished;
  });

  RZ_ASSERT_OK(manager->RefreshGitBranch(id));  // a new branch: one session update
  {
    std::unique_lock lock(calls->mu);
    // Close must not begin before the callback has been entered, or there would be no call for it
    // to wait for.
    ASSERT_TRUE(calls->cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls->started == 1; }));
  }
  // Minus one means Close has not returned; 0 would mean that it returned while the callback was
  // still running.
  std::atomic<int> finished_at_close{-1};
  // Close blocks until the callback ends, and this thread is the one that lets it end, so Close
  // needs a thread of its own.
  std::jthread closer([&] {
    manager->Close();
    std::lock_guard lock(calls->mu);
    finished_at_close = calls->finished;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // Close waits meanwhile
  {
    std::lock_guard lock(calls->mu);
    calls->release = true;
    calls->cv.notify_all();
  }
  closer.join();
  EXPECT_EQ(finished_at_close, 1);

  ASSERT_TRUE(git(repo, {"checkout", "-q", "-b", "feature"}));
  // The refresh itself still succeeds after Close; it is the callback that no longer runs.
  RZ_ASSERT_OK(manager->RefreshGitBranch(id));  // a change after Close: not handed on
  // Leaves time for a callback started by mistake to be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(calls->mu);
  EXPECT_EQ(calls->started, 1);
}

}  // namespace
}  // namespace rezaza::server::agents

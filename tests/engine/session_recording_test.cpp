// Recording sessions and messages through the session manager, over a real database file.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "database/sql/sql_error.h"
#include "engine/message_write_queue.h"
#include "engine/session_test_support.h"

namespace rezaza::server::agents {
namespace {

using testing::HookedStorage;
using testing::SessionDbTest;
namespace types = sdk::claude::types;
using Access = SessionManagerTestAccess;

// Sends SDK messages through the session manager and checks what they leave in the live session
// and in the database, then tests the write queue on its own with callbacks in place of storage.
// Small builders make the messages. Assistant messages are queued rather than written at once, so
// a test must flush, or record a result message, before it reads rows back. One test runs this
// same program a second time and kills it, to show that rows reported as stored are really there.
std::shared_ptr<types::TextBlock> text(std::string t) {
  auto b = std::make_shared<types::TextBlock>();
  b->Type = "text";
  b->Text = std::move(t);
  return b;
}

std::shared_ptr<types::AssistantMessage> assistant(types::ContentBlocks blocks, std::string model = "m-1") {
  auto m = std::make_shared<types::AssistantMessage>();
  m->Type = "assistant";
  m->Content = std::move(blocks);
  m->Model = std::move(model);
  return m;
}

// The turn count and cost are fixed so that tests can look for them in the session. Passing
// nullopt leaves Result unset, as for a turn that ended without text.
std::shared_ptr<types::ResultMessage> result(bool is_error, std::string session_id, std::optional<std::string> text_) {
  auto r = std::make_shared<types::ResultMessage>();
  r->Type = "result";
  r->IsError = is_error;
  r->SessionID = std::move(session_id);
  r->Result = std::move(text_);
  r->NumTurns = 3;
  r->DurationMs = 1200;
  r->TotalCostUSD = 0.5;
  return r;
}

// Gives each test one processing session, reachable in three ways: by ID through the manager, as
// the live object, and as a row through store_.
class SessionRecordingTest : public SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    // The row has to exist before the manager is built, since the manager loads its live sessions
    // at that point.
    id_ = AddSession("processing");
    manager_ = NewSessionManager(Config{}, pool(), nullptr);
    auto s = manager_->GetSession(id_);
    ASSERT_TRUE(s.ok());
    session_ = *s;
  }
  void TearDown() override {
    // The manager uses the pool, so it goes before the base class tears the database down.
    manager_.reset();
    SessionDbTest::TearDown();
  }

  // The limit is far above the 3000 rows the largest test here writes, so a single page holds them
  // all. On a read error the failure is recorded and an empty list returned, which the callers'
  // size checks can handle.
  std::vector<MessageRecord> StoredMessages() {
    auto page = store_->GetMessages(id_, 100000, 0);
    EXPECT_TRUE(page.ok()) << page.error().message();
    return page ? page->first : std::vector<MessageRecord>{};
  }

  std::string id_;
  std::unique_ptr<SessionManager> manager_;
  // The same object the manager updates, so tests see live changes without fetching the session
  // again.
  std::shared_ptr<AgentSession> session_;
};

// One message becomes one row. Texts are joined with a newline even when other blocks stand
// between them, thinking goes to its own column, and tool uses form a JSON list in block order.
TEST_F(SessionRecordingTest, AssistantMessageJoinsItsTextsAndKeepsToolUsesInOrder) {
  auto think = std::make_shared<types::ThinkingBlock>();
  think->Type = "thinking";
  think->Thinking = "hmm";
  auto use = std::make_shared<types::ToolUseBlock>();
  use->Type = "tool_use";
  use->ID = "t1";
  use->Name = "Read";
  use->Input = types::Json{{"file_path", "/a"}};
  auto server = std::make_shared<types::ServerToolUseBlock>();
  server->Type = "server_tool_use";
  server->ID = "s1";
  server->Name = "web_search";
  server->Input = types::Json{{"query", "x"}};
  RZ_ASSERT_OK_AND_ASSIGN(bool stored,
                          Access::PersistSDKMessage(*manager_, id_, 4, assistant({text("A"), think, use, text("B"), server})));
  EXPECT_TRUE(stored);
  // Persisting has only queued the row; the flush makes it visible to the read that follows.
  RZ_ASSERT_OK(Access::FlushMessages(*manager_));
  auto rows = StoredMessages();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Sequence, 4);
  EXPECT_EQ(rows[0].Content, "A\nB");
  EXPECT_EQ(rows[0].ThinkingContent, "hmm");
  EXPECT_EQ(rows[0].ModelName, "m-1");
  EXPECT_EQ(rows[0].Provider, "claude") << "the session row's provider, as the group writer looks it up";
  // A server tool use shares the list with ordinary ones and is told apart by the server_tool
  // flag, which ordinary entries leave out.
  EXPECT_EQ(rows[0].ToolUses,
            R"([{"id":"t1","input":{"file_path":"/a"},"name":"Read"},)"
            R"({"id":"s1","input":{"query":"x"},"name":"web_search","server_tool":true}])");
}

// Storing nothing is not an error: the call succeeds and returns false. That holds for an
// assistant message carrying nothing but a tool result, as well as for these user and system
// messages.
TEST_F(SessionRecordingTest, MessagesThatStoreNothingReportIt) {
  auto tool_result = std::make_shared<types::ToolResultBlock>();
  tool_result->Type = "tool_result";
  auto user = std::make_shared<types::UserMessage>();
  user->Type = "user";
  auto system = std::make_shared<types::SystemMessage>();
  system->Type = "system";
  const std::vector<types::MessagePtr> cases = {assistant({tool_result}), user, system};
  for (const auto& m : cases) {
    RZ_ASSERT_OK_AND_ASSIGN(bool stored, Access::PersistSDKMessage(*manager_, id_, 1, m));
    EXPECT_FALSE(stored) << m->GetMessageType();
  }
  // Without the flush, a row queued by mistake might not be in the table yet and the check would
  // pass anyway.
  RZ_ASSERT_OK(Access::FlushMessages(*manager_));
  EXPECT_TRUE(StoredMessages().empty());
}

// A result message makes no message row. It updates the session, and with the error flag set it
// also ends it, with the result text as the error message.
TEST_F(SessionRecordingTest, ErrorResultEndsTheSessionWithItsText) {
  RZ_ASSERT_OK_AND_ASSIGN(bool stored,
                          Access::PersistSDKMessage(*manager_, id_, 0, result(true, "cli-1", "API overloaded")));
  EXPECT_FALSE(stored);
  EXPECT_EQ(session_->Status, "ended");
  EXPECT_EQ(session_->ErrorMessage, std::optional<std::string>("API overloaded"));
  EXPECT_EQ(session_->CostUSD, 0.5);
  EXPECT_EQ(session_->NumTurns, 3);
  // No flush is needed here: the session row is already written when the call returns.
  RZ_ASSERT_OK_AND_ASSIGN(auto row, store_->GetSession(id_));
  EXPECT_EQ(row.Status, "ended");
  EXPECT_EQ(row.ErrorMessage, "API overloaded");
  EXPECT_TRUE(row.EndedAt.has_value());
  EXPECT_EQ(row.ClaudeSessionID, "cli-1");
}

TEST_F(SessionRecordingTest, CliSessionIdIsTakenFromTheFirstResultOnly) {
  // Marks a history replay as pending, to show that successful results clear the mark.
  RZ_ASSERT_OK(manager_->UpdateSessionOptions(id_, [](SessionOptions& o) { o.HistoryReplayPending = true; }));
  RZ_ASSERT_OK(Access::PersistSDKMessage(*manager_, id_, 0, result(false, "first", std::nullopt)));
  RZ_ASSERT_OK(Access::PersistSDKMessage(*manager_, id_, 0, result(false, "second", std::nullopt)));
  EXPECT_EQ(session_->ClaudeSessionID, "first");
  EXPECT_FALSE(session_->Options.HistoryReplayPending.has_value());
  // A result without an error ends the turn but not the session, so the status stays as it was.
  EXPECT_EQ(session_->Status, "processing");
  RZ_ASSERT_OK_AND_ASSIGN(auto row, store_->GetSession(id_));
  EXPECT_EQ(row.ClaudeSessionID, "first");
}

TEST_F(SessionRecordingTest, ResultReturnsOnlyOnceTheTurnsMessagesAreStored) {
  constexpr int kMessages = 3000;
  for (int seq = 1; seq <= kMessages; ++seq) {
    // Every message arrives twice under one sequence, partial first: the merge must see
    // the writes in order to end with the whole text.
    RZ_ASSERT_OK(Access::PersistSDKMessage(*manager_, id_, seq, assistant({text("part")})));
    RZ_ASSERT_OK(Access::PersistSDKMessage(*manager_, id_, seq, assistant({text("part and whole " + std::to_string(seq))})));
  }
  // This call has to wait for the 6000 queued writes before it. There is deliberately no flush
  // afterwards, so a result that returned early would show up as missing rows or partial texts.
  RZ_ASSERT_OK(Access::PersistSDKMessage(*manager_, id_, 0, result(false, "", std::nullopt)));
  auto rows = StoredMessages();
  // Two writes under one sequence merge into one row, so 6000 writes leave 3000 rows. The size is
  // asserted first because the loop indexes by position.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(rows[i].Sequence, i + 1);
    EXPECT_EQ(rows[i].Content, "part and whole " + std::to_string(i + 1));
  }
}

// A state write checks afterwards whether the state changed while it ran and, if so, writes again,
// up to a limit of three so that a busy session cannot keep it going forever.
TEST_F(SessionRecordingTest, StateWriteRepeatsWhileTheStateChangesThreeTimesAtMost) {
  auto hooked = std::make_shared<HookedStorage>(store_);
  auto manager = NewSessionManagerForTesting(Config{}, hooked);
  RZ_ASSERT_OK_AND_ASSIGN(auto s, manager->GetSession(id_));
  struct Case {
    int changes;  // state changes made during the first writes
    int writes;
  };
  // With no change the first write is enough. With one, it lands during the first write and the
  // second finds nothing new. With 100, each write sees another change, so the limit stops it at
  // three.
  for (auto [changes, writes] : {Case{0, 1}, Case{1, 2}, Case{100, 3}}) {
    int left = changes;
    hooked->updates = 0;
    hooked->before_update = [&, s](const SessionMetadata&) -> base::Status {
      // Runs in the middle of the storage write and takes the manager's write lock, so the write
      // has to happen with that lock free or the test would hang.
      if (left-- > 0) Access::WithWriteLock(*manager, [&] { ++s->MessageCount; });
      return base::OkStatus();
    };
    Access::PersistSessionState(*manager, *s);
    EXPECT_EQ(hooked->updates, writes) << changes;
  }
  // The hook refers to the loop's local counter, which no longer exists, so it must be removed
  // before the next write.
  hooked->before_update = nullptr;
  Access::PersistSessionState(*manager, *s);
  RZ_ASSERT_OK_AND_ASSIGN(auto row, store_->GetSession(id_));
  EXPECT_EQ(row.MessageCount, s->MessageCount) << "the next write carries what the capped one missed";
}

// Turns stored rows back into SDK messages. A system record comes back as a user message, and a
// record with an unhandled role is left out, so four records give three messages.
TEST(ReconstructMessagesTest, RebuildsStoredRecordsForRebroadcast) {
  MessageRecord system{.ID = "1", .Role = "system", .Content = "notice"};
  // Unreadable tool uses cost the message its tool blocks but not its text or model.
  MessageRecord broken{.ModelName = "m", .ID = "2", .Role = "assistant", .Content = "hi", .ToolUses = "not json"};
  MessageRecord tools{.ID = "3", .Role = "assistant", .ThinkingContent = "th",
                      .ToolUses = R"([{"id":"t1","name":"Read","input":{"a":1}}])"};
  MessageRecord odd{.ID = "4", .Role = "tool"};
  auto out = Access::Reconstruct({system, broken, tools, odd});
  ASSERT_EQ(out.size(), 3u);
  const auto* user = dynamic_cast<const types::UserMessage*>(out[0].get());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(std::get<std::string>(user->Content), "notice");
  EXPECT_EQ(user->Type, "");

  const auto* a = dynamic_cast<const types::AssistantMessage*>(out[1].get());
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->Content.size(), 1u) << "tool uses that do not parse give no blocks";
  EXPECT_EQ(a->Content[0]->GetType(), "text");
  EXPECT_EQ(a->Model, "m");

  const auto* t = dynamic_cast<const types::AssistantMessage*>(out[2].get());
  ASSERT_NE(t, nullptr);
  // The record has no text and gets no text block. Thinking comes before the tool use.
  ASSERT_EQ(t->Content.size(), 2u);
  EXPECT_EQ(t->Content[0]->GetType(), "thinking");
  const auto* use = dynamic_cast<const types::ToolUseBlock*>(t->Content[1].get());
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(use->ID, "t1");
  EXPECT_EQ(use->Name, "Read");
  EXPECT_EQ(use->Input.Dump(), R"({"a":1})");
}

// View mode and avatar can be changed on a session that exists only as a row, while the owner
// needs a live session. An ID with no row fails in either case.
TEST_F(SessionRecordingTest, ViewModeAndAvatarReachStoredOnlySessionsButOwnerDoesNot) {
  // Added after the manager was built, and already ended, so it is not in the live table.
  const std::string ended = AddSession("ended");
  RZ_ASSERT_OK(manager_->SetSessionViewMode(ended, "compact"));
  RZ_ASSERT_OK_AND_ASSIGN(auto row, store_->GetSession(ended));
  EXPECT_EQ(row.ViewMode, "compact");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager_->SetSessionOwner(ended, "alice"));
  EXPECT_EQ(err.message(), "session not found: " + ended);
  const std::string unknown = base::NewUUID();
  RZ_ASSERT_ERROR_AND_ASSIGN(auto missing, manager_->SetSessionAvatar(unknown, 1));
  EXPECT_EQ(missing.message(), "session not found: " + unknown);

  // For a live session both copies must change: the object in memory and the row.
  RZ_ASSERT_OK(manager_->SetSessionViewMode(id_, "split"));
  EXPECT_EQ(session_->ViewMode, "split");
  RZ_ASSERT_OK_AND_ASSIGN(auto live_row, store_->GetSession(id_));
  EXPECT_EQ(live_row.ViewMode, "split");
}

// A turn's rows survive the process being killed right after the turn's end was reported.
constexpr const char* kKillChildDir = "REZAZA_SESSION_KILL_CHILD_DIR";
// Used by both processes: the child writes this many messages and the parent expects exactly that
// many rows.
constexpr int kKillMessages = 2000;

// Runs as the child of the test below. In an ordinary run the environment variable is not set and
// the test skips itself. It records a full turn, drops a marker file, and then waits to be killed.
TEST(RecordingDurabilityTest, KilledChild) {
  const char* dir_text = std::getenv(kKillChildDir);
  if (dir_text == nullptr) GTEST_SKIP() << "the second process of TurnSurvivesKillAfterItsEnd";
  const std::filesystem::path dir = dir_text;
  database::OpenOptions quiet{.print = [](std::string_view) {}, .log = [](std::string_view) {}};
  auto db = database::Open(dir, quiet);
  ASSERT_TRUE(db.ok());
  std::string id;
  std::ifstream(dir / "session-id") >> id;
  auto manager = NewSessionManager(Config{}, (*db)->GetDB(), nullptr);
  for (int seq = 1; seq <= kKillMessages; ++seq) {
    ASSERT_TRUE(Access::PersistSDKMessage(*manager, id, seq, assistant({text("m" + std::to_string(seq))})).ok());
  }
  // Returns once the turn's rows are stored, so the marker file created next promises the parent
  // that they are there.
  ASSERT_TRUE(Access::PersistSDKMessage(*manager, id, 0, result(false, "cli", std::nullopt)).ok());
  // The turn's end is reported; the parent kills this process now.
  std::ofstream(dir / "turn-ended").close();
  // Keeps the process alive without destroying the manager, so no orderly shutdown can write rows
  // that were still waiting.
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST_F(SessionDbTest, TurnSurvivesKillAfterItsEnd) {
  const std::string id = AddSession("processing");
  // The directory the child opens its database in, also used to pass the session ID and the marker
  // file.
  const auto dir = home_.path() / ".claude" / "rezaza";
  // The temporary stream closes at the end of the statement, so the ID is in the file before the
  // child starts.
  std::ofstream(dir / "session-id") << id;
  std::vector<std::string> env;
  // The child gets a copy of this environment plus one variable, which is what switches its test
  // on.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kKillChildDir) + "=" + dir.string());
  // The link /proc/self/exe leads to this very test program, and the filter makes the child run a
  // single test from it.
  RZ_ASSERT_OK_AND_ASSIGN(
      auto child, base::Spawn({.path = std::filesystem::read_symlink("/proc/self/exe").string(),
                               .args = {"--gtest_filter=RecordingDurabilityTest.KilledChild"},
                               .env = env}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls at short intervals so that the kill follows the marker closely. The deadline ends the
  // loop if the child fails before creating it.
  while (!std::filesystem::exists(dir / "turn-ended") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  RZ_ASSERT_OK(child.Kill());
  RZ_ASSERT_OK_AND_ASSIGN(auto status, child.Wait());
  // Separates a child that never finished its turn from one that lost rows, which the checks below
  // are about.
  ASSERT_TRUE(std::filesystem::exists(dir / "turn-ended")) << status.ToString();
  // Death by SIGKILL confirms that the child did not exit on its own and run its destructors.
  EXPECT_EQ(status.signal, SIGKILL);

  // Asks for ten rows more than expected, so surplus rows would show in the size check.
  RZ_ASSERT_OK_AND_ASSIGN(auto page, store_->GetMessages(id, kKillMessages + 10, 0));
  ASSERT_EQ(page.first.size(), static_cast<std::size_t>(kKillMessages));
  for (int i = 0; i < kKillMessages; ++i) {
    ASSERT_EQ(page.first[i].Sequence, i + 1);
    ASSERT_EQ(page.first[i].Content, "m" + std::to_string(i + 1));
  }
}

}  // namespace
}  // namespace rezaza::server::agents

namespace rezaza::server::agents {
namespace {

// Rows the database could not take for a reason that passes (a full disk) wait, in order,
// and are written once writes work again; a row refused for good (a constraint) is dropped
// rather than failing every later attempt.
TEST(MessageWriteQueueTest, RowsFailedByAFullDiskAreKeptInOrderAndWrittenOnceWritesWork) {
  // Guards full and stored, which the test and the queue's writer callbacks both touch.
  std::mutex mu;
  bool full = true;
  std::vector<std::string> stored;
  // Decides for one row as the database would. While the disk is full everything is refused with a
  // passing error; after that, rows of the deleted session alone are refused, with a constraint
  // error. The codes attached as detail let the queue tell the two kinds apart.
  auto refusal = [&](const MessageRecord& r) -> std::optional<base::Error> {
    if (full) return base::Error("database or disk is full").WithDetail(database::sql::SqliteErrorCode{13, 13});
    if (r.SessionID == "gone") {
      return base::Error("FOREIGN KEY constraint failed").WithDetail(database::sql::SqliteErrorCode{19, 787});
    }
    return std::nullopt;
  };
  // The queue takes two writers, the first for a whole group and the second for one row.
  MessageWriteQueue queue(
      [&](const std::vector<MessageRecord>& rows) -> base::Status {
        std::lock_guard lock(mu);
        // Checks the whole group before storing any of it, so a group goes in completely or not at
        // all, like a transaction.
        for (const auto& r : rows) {
          if (auto refused = refusal(r)) return *refused;
        }
        for (const auto& r : rows) stored.push_back(r.Content);
        return base::OkStatus();
      },
      [&](const MessageRecord& r) -> base::Status {
        std::lock_guard lock(mu);
        if (auto refused = refusal(r)) return *refused;
        stored.push_back(r.Content);
        return base::OkStatus();
      });
  auto row = [](std::string session, std::int64_t seq, std::string content) {
    MessageRecord r;
    r.SessionID = std::move(session);
    r.Sequence = seq;
    r.Content = std::move(content);
    return r;
  };
  queue.Enqueue(row("s", 1, "a"));
  queue.Enqueue(row("gone", 2, "x"));
  queue.Enqueue(row("s", 3, "b"));
  // Flush reports the write error and how many rows wait: a, x and b, so three.
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, queue.Flush());
  EXPECT_THAT(err.message(), ::testing::HasSubstr("database or disk is full"));
  EXPECT_THAT(err.message(), ::testing::HasSubstr("(3 message(s) kept to be saved again)"));
  // Still full: the next flush fails again and keeps them.
  EXPECT_FALSE(queue.Flush().ok());
  // The second failed flush neither loses rows nor counts them twice.
  EXPECT_EQ(queue.held(), 3u);

  {
    std::lock_guard lock(mu);
    full = false;
  }
  queue.Enqueue(row("s", 4, "c"));
  // The group writer refuses any group with x in it, and the single writer refuses x by itself. So
  // a, b and c are stored, x is dropped, and the flush returns the error that x caused.
  RZ_ASSERT_ERROR_AND_ASSIGN(err, queue.Flush());  // the row of the deleted session is dropped
  EXPECT_THAT(err.message(), ::testing::HasSubstr("FOREIGN KEY constraint failed"));
  EXPECT_EQ(queue.held(), 0u);
  // The dropped row's error was reported once and does not come back.
  RZ_ASSERT_OK(queue.Flush());
  std::lock_guard lock(mu);
  // The row added after the disk had space again still comes behind the ones that were waiting.
  EXPECT_EQ(stored, (std::vector<std::string>{"a", "b", "c"}));
}

// Rows are written without a flush: the first of a stream, one that comes while the writer
// gathers the group after a written one, and one after the writer has gone idle again.
TEST(MessageWriteQueueTest, RowsAreWrittenWithoutAFlush) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::condition_variable written;
  std::vector<std::int64_t> stored;
  MessageWriteQueue queue(
      [&](const std::vector<MessageRecord>& rows) -> base::Status {
        std::lock_guard lock(mu);
        for (const auto& r : rows) stored.push_back(r.Sequence);
        written.notify_all();
        return base::OkStatus();
      },
      [&](const MessageRecord&) -> base::Status { return base::Error("no single writes expected"); });
  // Waits until at least n rows are stored and returns false once the bound has passed, so a row
  // that is never written fails the test instead of hanging it.
  auto stored_within = [&](std::size_t n, std::chrono::seconds bound) {
    std::unique_lock lock(mu);
    return written.wait_for(lock, bound, [&] { return stored.size() >= n; });
  };
  // Gaps before each row: none, a moment (the writer gathers the next group then), and
  // longer than a group's delay (it waits idle then).
  const std::chrono::milliseconds gaps[] = {0ms, 1ms, 50ms, 1ms, 0ms, 50ms};
  std::int64_t sequence = 0;
  // Each row must be stored before the next gap starts, so every gap is measured from a finished
  // write and puts the writer in the intended state.
  for (const auto gap : gaps) {
    std::this_thread::sleep_for(gap);
    MessageRecord r;
    r.SessionID = "s";
    r.Sequence = ++sequence;
    queue.Enqueue(std::move(r));
    ASSERT_TRUE(stored_within(static_cast<std::size_t>(sequence), 10s)) << "row " << sequence << " not written";
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(stored, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
}

// A queue deeper than a group while the writer is busy: the rows go out in groups of at
// most kMaxMessageGroup, in the order they came, none lost or written twice.
TEST(MessageWriteQueueTest, ADeepQueueGoesOutInBoundedGroupsInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  // A gate that keeps the writer inside its first group until all rows are queued.
  bool open = false;
  std::vector<std::int64_t> stored;
  std::vector<std::size_t> groups;
  MessageWriteQueue queue(
      [&](const std::vector<MessageRecord>& rows) -> base::Status {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });  // the first group holds the writer up
        groups.push_back(rows.size());
        for (const auto& r : rows) stored.push_back(r.Sequence);
        return base::OkStatus();
      },
      [&](const MessageRecord&) -> base::Status { return base::Error("no single writes expected"); });
  // One and a half groups plus seven, which cannot fit in one group. Were the limit 100, this
  // would be 157 rows.
  constexpr std::int64_t kRows = static_cast<std::int64_t>(kMaxMessageGroup) * 3 / 2 + 7;
  // All rows are queued while the writer is held at the gate, so they must fit below the queue's
  // own limit.
  static_assert(kRows < static_cast<std::int64_t>(kMaxQueuedMessages));
  for (std::int64_t seq = 1; seq <= kRows; ++seq) {
    MessageRecord r;
    r.SessionID = "s";
    r.Sequence = seq;
    queue.Enqueue(std::move(r));
  }
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  RZ_ASSERT_OK(queue.Flush());
  std::lock_guard lock(mu);
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kRows));
  for (std::int64_t i = 0; i < kRows; ++i) ASSERT_EQ(stored[static_cast<std::size_t>(i)], i + 1);
  // The exact number isn't fixed, because the size of the first group depends on how many rows had
  // arrived when the writer took it. Two is the least that can hold this many rows.
  EXPECT_GE(groups.size(), 2u);
  for (const std::size_t g : groups) EXPECT_LE(g, kMaxMessageGroup);
}

}  // namespace
}  // namespace rezaza::server::agents

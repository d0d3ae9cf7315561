// The hook executions repository over a migrated file: recording, filtered pages,
// statistics and the age clean-up.
#include "database/hook_repository.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_codec.h"
#include "base/uuid.h"
#include "database/sql/sql_error.h"
#include "store_fixture.h"

namespace rezaza::database::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exercises HookRepository on the database that StoreTest prepares. SetUp builds the repository on
// db_ after the base fixture is ready, and the tests write mostly through Record, then read back
// through the repository. Where the repository offers no way to produce a state, such as an old
// row or a deleted session, a test runs SQL through pool() on the same tables. The last test
// stores nothing and covers only the JSON form.
class HookRepositoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = std::make_unique<HookRepository>(*db_);
  }

  // RecordExecution fills in the ID on the object it is given, so the returned copy carries the
  // key that later lookups need. A failure is reported with EXPECT because the ASSERT macros of
  // gtest only work in functions returning void.
  HookExecution Record(const std::string& event, bool blocked = false,
                       std::optional<std::string> session = std::nullopt) {
    HookExecution e;
    e.SessionID = std::move(session);
    e.EventName = event;
    e.HookType = "command";
    e.Command = "echo hi";
    e.Blocked = blocked;
    EXPECT_TRUE(repo_->RecordExecution(e).ok());
    return e;
  }

  std::unique_ptr<HookRepository> repo_;
};

TEST_F(HookRepositoryTest, RecordingKeepsOnlyKnownSessions) {
  AddSession("s1");
  HookExecution known = Record("PreToolUse", false, "s1");
  // No session row exists for this value, yet recording must succeed: the run is stored with no
  // session, while the caller's object keeps what it was given.
  HookExecution outside = Record("PreToolUse", false, "cli-session-elsewhere");
  EXPECT_TRUE(base::IsValidUUID(known.ID));
  EXPECT_EQ(outside.SessionID, "cli-session-elsewhere");  // the record keeps the caller's value

  RZ_ASSERT_OK_AND_ASSIGN(auto stored_known, repo_->GetExecutionByID(known.ID));
  EXPECT_EQ(stored_known.SessionID, "s1");
  EXPECT_FALSE(stored_known.CreatedAt.IsZero());
  // An exit code that was not set reads back as absent rather than as 0, which would look like a
  // successful command.
  EXPECT_FALSE(stored_known.ExitCode.has_value());
  RZ_ASSERT_OK_AND_ASSIGN(auto stored_outside, repo_->GetExecutionByID(outside.ID));
  EXPECT_FALSE(stored_outside.SessionID.has_value());
  EXPECT_EQ(stored_outside.Command, "echo hi");

  // The session's deletion leaves the run without a session.
  RZ_ASSERT_OK(pool().Exec("DELETE FROM agent_sessions WHERE id = 's1'"));
  // Reuses the variable declared above, so the value checked next is a new read of the row and not
  // the earlier copy.
  RZ_ASSERT_OK_AND_ASSIGN(stored_known, repo_->GetExecutionByID(known.ID));
  EXPECT_FALSE(stored_known.SessionID.has_value());
}

TEST_F(HookRepositoryTest, ErrorsNameTheAction) {
  HookExecution bad;
  bad.EventName = "Stop";
  // The table's own CHECK refuses this type, so the message joins the repository's prefix to
  // SQLite's text.
  bad.HookType = "script";
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, repo_->RecordExecution(bad));
  EXPECT_THAT(err.message(), StartsWith("failed to record hook execution: "));
  EXPECT_THAT(err.message(), HasSubstr("CHECK constraint failed"));

  RZ_ASSERT_ERROR_AND_ASSIGN(auto missing, repo_->GetExecutionByID("nope"));
  EXPECT_EQ(missing.message(), "failed to get hook execution: sql: no rows in result set");
  // The added prefix must not hide the cause: IsNoRows still has to recognise the wrapped error.
  EXPECT_TRUE(sql::IsNoRows(missing));
}

TEST_F(HookRepositoryTest, FiltersAndPages) {
  // Of i = 0..59, 20 are multiples of 3 and so blocked, and 30 are odd and so "Stop". Ten are both
  // (3, 9, ..., 57). With the unblocked PostToolUse run there are 61 rows, 41 of them unblocked.
  for (int i = 0; i < 60; ++i) Record(i % 2 == 0 ? "PreToolUse" : "Stop", i % 3 == 0);
  Record("PostToolUse");

  struct Case {
    HookExecutionQuery query;
    std::size_t want;
  };
  HookExecutionQuery unblocked;
  // Blocked is optional: false asks for unblocked runs, while leaving it unset applies no filter.
  unblocked.Blocked = false;
  // Above the 61 stored rows, so the default page size of 50 cannot cut the count being checked.
  unblocked.Limit = 100;
  HookExecutionQuery stop_blocked;
  stop_blocked.EventName = "Stop";
  stop_blocked.Blocked = true;
  stop_blocked.Limit = 100;
  HookExecutionQuery type_only;
  type_only.HookType = "http";
  const std::vector<Case> cases = {
      {HookExecutionQuery{}, 50},  // limit 0 means 50
      {unblocked, 41},
      {stop_blocked, 10},
      {type_only, 0},
  };
  for (const Case& c : cases) {
    RZ_ASSERT_OK_AND_ASSIGN(auto rows, repo_->GetExecutions(c.query));
    EXPECT_EQ(rows.size(), c.want) << c.query.EventName << " " << c.query.HookType;
    for (const HookExecution& e : rows) {
      if (c.query.Blocked) {
        EXPECT_EQ(e.Blocked, *c.query.Blocked);
      }
      if (!c.query.EventName.empty()) {
        EXPECT_EQ(e.EventName, c.query.EventName);
      }
    }
  }

  // Newest first; the second page continues where the first ended.
  HookExecutionQuery page;
  page.Limit = 50;
  RZ_ASSERT_OK_AND_ASSIGN(auto first, repo_->GetExecutions(page));
  page.Offset = 50;
  RZ_ASSERT_OK_AND_ASSIGN(auto second, repo_->GetExecutions(page));
  ASSERT_EQ(first.size(), 50u);
  // 61 rows less the 50 of the first page leave 11.
  ASSERT_EQ(second.size(), 11u);
  EXPECT_EQ(first.front().EventName, "PostToolUse");
}

TEST_F(HookRepositoryTest, Statistics) {
  RZ_ASSERT_OK_AND_ASSIGN(auto empty, repo_->GetExecutionStats());
  EXPECT_EQ(empty.TotalExecutions, 0);
  EXPECT_EQ(empty.BlockedCount, 0);
  EXPECT_TRUE(empty.ByEvent.empty());
  base::json::Value empty_json = empty;
  // With no rows the counters are still written as 0 and the map as an empty object, not left out
  // or null.
  EXPECT_EQ(base::json::Dump(empty_json),
            R"({"blocked_count":0,"by_event":{},"total_executions":0})");

  Record("Stop", true);
  Record("Stop");
  Record("PreToolUse", true);
  RZ_ASSERT_OK_AND_ASSIGN(auto stats, repo_->GetExecutionStats());
  EXPECT_EQ(stats.TotalExecutions, 3);
  EXPECT_EQ(stats.BlockedCount, 2);
  EXPECT_EQ(stats.ByEvent, (std::map<std::string, std::int64_t>{{"PreToolUse", 1}, {"Stop", 2}}));
}

TEST_F(HookRepositoryTest, CleanupRemovesRowsOlderThanTheAge) {
  HookExecution old_run = Record("Stop");
  HookExecution recent = Record("Stop");
  HookExecution fresh = Record("Stop");
  // Moves the row's age by rewriting its time: 31 and 29 days lie on either side of the 30-day
  // limit, and the third row keeps its own time.
  RZ_ASSERT_OK(pool().Exec(
      "UPDATE hook_executions SET created_at = datetime('now', '-31 days') WHERE id = ?", old_run.ID));
  RZ_ASSERT_OK(pool().Exec(
      "UPDATE hook_executions SET created_at = datetime('now', '-29 days') WHERE id = ?", recent.ID));
  RZ_ASSERT_OK_AND_ASSIGN(auto removed, repo_->CleanupOldExecutions(30));
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(StoredInt("SELECT COUNT(*) FROM hook_executions"), 2);
  // A second run finds nothing left to remove, and that counts as success with 0.
  RZ_ASSERT_OK_AND_ASSIGN(removed, repo_->CleanupOldExecutions(30));
  EXPECT_EQ(removed, 0);
}

TEST_F(HookRepositoryTest, JsonRoundTrip) {
  HookExecution e;
  e.ID = "h1";
  e.EventName = "Stop";
  e.HookType = "agent";
  e.ExitCode = 2;
  e.Blocked = true;
  base::json::Value j = e;
  // Unset optional fields are left out of the object instead of being sent as null.
  EXPECT_FALSE(j.contains("session_id"));
  EXPECT_FALSE(j.contains("duration_ms"));
  EXPECT_EQ(j["exit_code"], 2);
  RZ_ASSERT_OK_AND_ASSIGN(auto back, base::json::Decode<HookExecution>(j));
  EXPECT_EQ(back.ExitCode, 2);
  EXPECT_EQ(back.HookType, "agent");
  EXPECT_TRUE(back.Blocked);
}

}  // namespace
}  // namespace rezaza::database::testing

// The terminal repository over a migrated file: terminal maps with their optional keys,
// command history replay order, statistics and deletion.
#include "database/terminal_repository.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_codec.h"
#include "database/sql/sql_error.h"
#include "store_fixture.h"

namespace rezaza::database::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the terminal repository against a real database file and checks what it returns as well as
// what it leaves in the tables. SetUp builds the repository and adds session s1, since saving a
// terminal for an unknown session fails. The tests write through the repository, set times
// straight in the table where the clock would be too coarse, and read back as records, JSON or raw
// counts.
class TerminalRepositoryTest : public StoreTest {
 protected:
  // The base set-up runs first because the repository is built on *db_ and AddSession writes
  // through the pool.
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = std::make_unique<TerminalRepository>(*db_);
    AddSession("s1");
  }
  // Overwrites the start time after saving, so the caller fixes the order of the list instead of
  // the clock.
  void Start(const std::string& id, const std::string& started_at) {
    RZ_ASSERT_OK(repo_->SaveTerminalSession(id, "s1", "/bin/bash", "/work", 40, 120));
    RZ_ASSERT_OK(pool().Exec("UPDATE terminal_sessions SET started_at = ? WHERE id = ?", started_at, id));
  }

  std::unique_ptr<TerminalRepository> repo_;
};

TEST_F(TerminalRepositoryTest, RunningTerminalHasNoEndKeys) {
  RZ_ASSERT_OK(repo_->SaveTerminalSession("t1", "s1", "/bin/zsh", "/work", 24, 80));
  RZ_ASSERT_OK_AND_ASSIGN(auto running, repo_->GetTerminalSession("t1"));
  base::json::Value j = running;
  EXPECT_FALSE(j.contains("ended_at"));
  EXPECT_FALSE(j.contains("exit_code"));
  EXPECT_EQ(j["shell"], "/bin/zsh");
  EXPECT_EQ(j["rows"], 24);
  EXPECT_EQ(j["cols"], 80);
  // agent_session_id sorts before cols, rows and shell, so it leads when keys are in alphabetical
  // order.
  EXPECT_EQ(j.begin().key(), "agent_session_id");
  EXPECT_FALSE(running.StartedAt.IsZero());

  // A terminal can end with no known exit code: the end time is set while exit_code stays out of
  // the JSON.
  RZ_ASSERT_OK(repo_->UpdateTerminalEnd("t1", std::nullopt));
  RZ_ASSERT_OK_AND_ASSIGN(auto ended, repo_->GetTerminalSession("t1"));
  j = ended;
  EXPECT_TRUE(j.contains("ended_at"));
  EXPECT_FALSE(j.contains("exit_code"));

  // Ending an already ended terminal is accepted and fills in the exit code.
  RZ_ASSERT_OK(repo_->UpdateTerminalEnd("t1", 130));
  RZ_ASSERT_OK_AND_ASSIGN(ended, repo_->GetTerminalSession("t1"));
  j = ended;
  EXPECT_EQ(j["exit_code"], 130);

  // An unknown id is an error here, not an empty result, and callers recognise it with IsNoRows.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, repo_->GetTerminalSession("nope"));
  EXPECT_TRUE(sql::IsNoRows(err));
  EXPECT_EQ(err.message(), "sql: no rows in result set");  // unwrapped
}

TEST_F(TerminalRepositoryTest, ListsNewestFirstAndActiveOnly) {
  Start("old", "2024-01-01 10:00:00");
  Start("mid", "2024-01-02 10:00:00");
  Start("new", "2024-01-03 10:00:00");
  // An exit code of 0 still counts as ended, so mid leaves the active list but stays in the full
  // one.
  RZ_ASSERT_OK(repo_->UpdateTerminalEnd("mid", 0));
  RZ_ASSERT_OK_AND_ASSIGN(auto all, repo_->ListTerminalsByAgent("s1"));
  EXPECT_THAT(FieldOf(all, &TerminalSession::ID), ElementsAre("new", "mid", "old"));
  RZ_ASSERT_OK_AND_ASSIGN(auto active, repo_->GetActiveTerminalsByAgent("s1"));
  EXPECT_THAT(FieldOf(active, &TerminalSession::ID), ElementsAre("new", "old"));
  RZ_ASSERT_OK(repo_->UpdateTerminalActivity("old"));
  // Activity for an unknown terminal changes nothing and is not an error.
  RZ_ASSERT_OK(repo_->UpdateTerminalActivity("nope"));
}

TEST_F(TerminalRepositoryTest, HistoryReplaysTheNewestInTypingOrder) {
  RZ_ASSERT_OK(repo_->SaveTerminalSession("t1", "s1", "/bin/bash", "/work", 24, 80));
  for (int i = 1; i <= 150; ++i) RZ_ASSERT_OK(repo_->RecordTerminalCommand("t1", "cmd " + std::to_string(i)));

  // A limit of 0 means 100. Of 150 commands the newest 100 are 51 to 150, handed back oldest
  // first.
  RZ_ASSERT_OK_AND_ASSIGN(auto hundred, repo_->GetTerminalCommandHistory("t1", 0));
  ASSERT_EQ(hundred.size(), 100u);
  EXPECT_EQ(hundred.front(), "cmd 51");
  EXPECT_EQ(hundred.back(), "cmd 150");
  RZ_ASSERT_OK_AND_ASSIGN(auto five, repo_->GetTerminalCommandHistory("t1", 5));
  EXPECT_THAT(five, ElementsAre("cmd 146", "cmd 147", "cmd 148", "cmd 149", "cmd 150"));

  EXPECT_FALSE(repo_->RecordTerminalCommand("nope", "ls").ok());
}

TEST_F(TerminalRepositoryTest, Statistics) {
  RZ_ASSERT_OK(repo_->SaveTerminalSession("t1", "s1", "/bin/bash", "/work", 24, 80));
  RZ_ASSERT_OK(repo_->SaveTerminalSession("t2", "s1", "/bin/bash", "/work", 24, 80));
  RZ_ASSERT_OK(repo_->RecordTerminalCommand("t1", "ls"));
  // While no terminal has ended there is no average, and its JSON key is left out instead of being
  // 0.
  RZ_ASSERT_OK_AND_ASSIGN(auto running, repo_->GetTerminalStats());
  EXPECT_EQ(running.TotalSessions, 2);
  EXPECT_EQ(running.ActiveSessions, 2);
  EXPECT_EQ(running.TotalCommands, 1);
  EXPECT_FALSE(running.AverageDurationSeconds.has_value());
  base::json::Value j = running;
  EXPECT_FALSE(j.contains("average_duration_seconds"));

  // From 10:00:00 to 10:01:30 is 90 seconds. t2 is still running, so it counts as active and does
  // not enter the average.
  RZ_ASSERT_OK(pool().Exec("UPDATE terminal_sessions SET started_at = '2024-01-01 10:00:00', "
                           "ended_at = '2024-01-01 10:01:30' WHERE id = 't1'"));
  RZ_ASSERT_OK_AND_ASSIGN(auto stats, repo_->GetTerminalStats());
  EXPECT_EQ(stats.ActiveSessions, 1);
  ASSERT_TRUE(stats.AverageDurationSeconds.has_value());
  EXPECT_NEAR(*stats.AverageDurationSeconds, 90.0, 0.001);
}

TEST_F(TerminalRepositoryTest, DeletionTakesTheHistory) {
  RZ_ASSERT_OK(repo_->SaveTerminalSession("t1", "s1", "/bin/bash", "/work", 24, 80));
  RZ_ASSERT_OK(repo_->RecordTerminalCommand("t1", "ls"));
  RZ_ASSERT_OK(repo_->DeleteTerminalSession("t1"));
  EXPECT_EQ(StoredInt("SELECT COUNT(*) FROM terminal_history"), 0);
  RZ_ASSERT_OK_AND_ASSIGN(auto all, repo_->ListTerminalsByAgent("s1"));
  EXPECT_THAT(all, IsEmpty());
  // Deleting again succeeds although the row is gone.
  RZ_ASSERT_OK(repo_->DeleteTerminalSession("t1"));

  // A terminal of an unknown session or with a taken id is refused.
  EXPECT_FALSE(repo_->SaveTerminalSession("t2", "ghost", "/bin/bash", "/", 24, 80).ok());
  RZ_ASSERT_OK(repo_->SaveTerminalSession("t2", "s1", "/bin/bash", "/", 24, 80));
  EXPECT_FALSE(repo_->SaveTerminalSession("t2", "s1", "/bin/bash", "/", 24, 80).ok());
}

}  // namespace
}  // namespace rezaza::database::testing

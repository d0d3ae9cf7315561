// The command history repositories over a real file: recording with the background
// statistics, the name rule and the running average, list filters and paging, the stats
// list, and clearing the history in one transaction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/claude_command_repository.h"
#include "database/command_stat_update.h"
#include "database/command_stats_repository.h"
#include "database/history_repository.h"
#include "database/shell_command_repository.h"
#include "repository_fixture.h"

namespace rezaza::database::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records commands through the shell and Claude repositories, then reads back the rows and the
// per-program statistics they leave behind. The statistics are updated in the background, so a
// test has to call WaitForCommandStats, directly or through Stat, before it relies on them. The
// fixtures build on each other: CommandHistoryTest adds the repositories and seeding helpers, and
// DeleteAllHistoryTest fills the tables before each of its tests. Fixed UTC minutes keep the list
// order and the date bounds predictable.
base::Time Minute(int m) { return base::Date(2024, 5, 1, 12, m, 0, 0, base::Location::UTC()); }

// The name is the first piece between blanks, cut down to what follows its last slash. Two results
// are easy to miss: a leading assignment such as FOO=1 is itself taken as the name, and a path
// that ends in a slash leaves an empty one.
TEST(ExtractCommandNameTest, TakesTheProgramOfTheFirstPiece) {
  struct Case {
    std::string_view line, want;
  };
  for (auto [line, want] : {Case{"/usr/bin/git status", "git"}, Case{"npm run build", "npm"},
                            Case{"FOO=1 make", "FOO=1"}, Case{"  \t ls  -la", "ls"},
                            Case{"/bin/bash -c 'echo hi'", "bash"}, Case{"./scripts/", ""},
                            Case{"   ", ""}, Case{"", ""}}) {
    EXPECT_EQ(detail::extractCommandName(line), want) << line;
  }
}

class CommandHistoryTest : public RepositoryTest {
 protected:
  ShellCommandRepository shell() { return ShellCommandRepository(*db_); }
  ClaudeCommandRepository claude() { return ClaudeCommandRepository(*db_); }

  // Waits for pending updates, reads the whole list of the type (limit 0 means no limit) and picks
  // the row by name. A failed query is reported as a test failure and then gives nullopt, the same
  // result as a name without a row.
  std::optional<CommandStat> Stat(const std::string& type, const std::string& name) {
    WaitForCommandStats();
    auto stats = CommandStatsRepository(*db_).GetCommandStats(type, 0);
    EXPECT_TRUE(stats.ok()) << stats.error().message();
    if (stats) {
      for (const auto& s : *stats) {
        if (s.CommandName == name) return s;
      }
    }
    return std::nullopt;
  }

  // Writes a row of n executions, all successful, with average a, so that a test can apply one
  // update to a known state.
  void SeedStat(std::int64_t n, std::int64_t a) {
    RZ_ASSERT_OK(pool().Exec(
        "INSERT INTO command_stats (command_type, command_name, execution_count, success_count, "
        "avg_duration_ms) VALUES ('shell', 'git', ?, ?, ?)",
        n, n, a));
  }

  // Eight commands one minute apart (ids 1..8, minute i), odd ones in conversation "c1".
  void RecordEight() {
    for (int i = 1; i <= 8; ++i) {
      ShellCommand c{.ConversationID = i % 2 ? "c1" : "c2",
                     .Command = "echo " + std::to_string(i),
                     .ExecutedAt = Minute(i)};
      RZ_ASSERT_OK(shell().RecordShellCommand(c));
      // The list tests compare bare ids, so the ids must match the loop counter, which needs an
      // empty table at the start. A failed assertion here leaves only this helper, not the calling
      // test.
      ASSERT_EQ(c.ID, i);
    }
  }
};

TEST_F(CommandHistoryTest, RunningAverageFollowsTheWorkedValues) {
  struct Case {
    std::int64_t n, a;
    std::optional<std::int64_t> d;
    std::int64_t want_n, want_a;
  };
  // The new average is (n * a + d) / (n + 1) in whole numbers: (3 * 100 + 200) / 4 = 125, and (2 *
  // 10 + 11) / 3 = 31 / 3 is cut to 10. A missing duration raises the count but keeps the average.
  // A duration of 0 is treated the same way: counting it would give 250 / 6 = 41, not 50.
  for (const Case& c : {Case{3, 100, 200, 4, 125}, Case{3, 100, std::nullopt, 4, 100},
                        Case{2, 10, 11, 3, 10}, Case{5, 50, 0, 6, 50}}) {
    RZ_ASSERT_OK(pool().Exec("DELETE FROM command_stats"));
    SeedStat(c.n, c.a);
    detail::recordCommandStat(*db_, "shell", "git", true, c.d);
    auto stat = Stat("shell", "git");
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->ExecutionCount, c.want_n) << c.n << " " << c.a;
    EXPECT_EQ(stat->AvgDurationMs, c.want_a) << c.n << " " << c.a;
    EXPECT_EQ(stat->SuccessCount, c.n + 1);
  }
}

// Two handles on one file stand for two processes: each has its own Database lock, so
// only the statement itself can keep their updates of one row from overwriting each other.
TEST_F(CommandHistoryTest, ConcurrentUpdatesFromTwoHandlesLoseNoCount) {
  constexpr int kPerThread = 200;
  auto other = Open(ConfigDir(), options_);
  ASSERT_TRUE(other.ok()) << other.error().message();
  {
    // Both threads are joined at the end of this block, so every update has been made before the
    // second handle is closed and the row is read.
    std::jthread a([&] {
      for (int i = 0; i < kPerThread; ++i) detail::recordCommandStat(*db_, "shell", "git", true, 10);
    });
    std::jthread b([&] {
      for (int i = 0; i < kPerThread; ++i) detail::recordCommandStat(**other, "shell", "git", false, 10);
    });
  }
  RZ_EXPECT_OK((*other)->Close());
  auto stat = Stat("shell", "git");
  ASSERT_TRUE(stat.has_value());
  // One lost update would leave fewer than 400 executions. Each duration is 10, so the average
  // stays at 10 in whatever order the two threads interleave.
  EXPECT_EQ(stat->ExecutionCount, 2 * kPerThread);
  EXPECT_EQ(stat->SuccessCount, kPerThread);
  EXPECT_EQ(stat->FailureCount, kPerThread);
  EXPECT_EQ(stat->AvgDurationMs, 10);
}

TEST_F(CommandHistoryTest, RecordingCountsSuccessByExitCodeUnderTheProgramName) {
  struct Case {
    std::string command;
    std::optional<std::int64_t> exit_code, duration;
  };
  // A missing exit code counts as success, as 0 does; 1 and 2 count as failures. The blank line
  // and the path ending in a slash give no program name, so both land in the row "unknown".
  for (const Case& c :
       {Case{"/usr/bin/git status", std::nullopt, 30}, Case{"git log", 0, std::nullopt},
        Case{"git push", 1, 90}, Case{"   ", 0, 5}, Case{"./scripts/", 2, std::nullopt}}) {
    ShellCommand cmd{.ConversationID = "c",
                     .Command = c.command,
                     .ExitCode = c.exit_code,
                     .DurationMs = c.duration,
                     .ExecutedAt = Minute(1)};
    RZ_ASSERT_OK(shell().RecordShellCommand(cmd));
    // Recording writes the new row's id back into the struct passed in.
    EXPECT_GT(cmd.ID, 0);
    // One at a time: the average depends on the order in which updates land.
    WaitForCommandStats();
  }
  auto git = Stat("shell", "git");
  ASSERT_TRUE(git.has_value());
  EXPECT_EQ(git->ExecutionCount, 3);
  EXPECT_EQ(git->SuccessCount, 2);
  EXPECT_EQ(git->FailureCount, 1);
  EXPECT_EQ(git->AvgDurationMs, 50);  // 30, kept by the missing duration, then (90 + 60) / 3
  auto unknown = Stat("shell", "unknown");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->ExecutionCount, 2);
  EXPECT_EQ(unknown->FailureCount, 1);
  // The first of the two commands sets the average to 5, and the second has no duration, so it
  // stays there.
  EXPECT_EQ(unknown->AvgDurationMs, 5);

  ClaudeCommand tool{
      .ConversationID = "c", .ToolName = "", .Success = false, .ExecutedAt = Minute(1)};
  RZ_ASSERT_OK(claude().RecordClaudeCommand(tool));
  auto tool_stat = Stat("claude", "unknown");
  // The command type is part of what identifies a row: this failure is counted apart from the
  // shell row that is also called "unknown". With no duration ever given, the average remains 0.
  ASSERT_TRUE(tool_stat.has_value());
  EXPECT_EQ(tool_stat->FailureCount, 1);
  EXPECT_EQ(tool_stat->AvgDurationMs, 0);
}

TEST_F(CommandHistoryTest, ShellListFiltersAndPages) {
  RecordEight();
  struct Case {
    const char* name;
    CommandHistoryQuery query;
    std::vector<std::int64_t> want;
  };
  // Rows come newest first. A limit of 0 means no limit, and the offset still applies: skipping
  // five of 8..1 leaves 3, 2, 1. Conversation "c1" holds 7, 5, 3, 1, of which the limit keeps
  // three. Both date bounds belong to the range, and the shell list pays no attention to the tool
  // name.
  const std::vector<Case> cases = {
      {"all", {}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"offset without limit", {.Limit = 0, .Offset = 5}, {3, 2, 1}},
      {"limit and offset", {.Limit = 2, .Offset = 1}, {7, 6}},
      {"conversation", {.ConversationID = "c1", .Limit = 3}, {7, 5, 3}},
      {"dates inclusive", {.StartDate = Minute(3), .EndDate = Minute(5)}, {5, 4, 3}},
      {"tool name ignored", {.ToolName = "Bash"}, {8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    RZ_ASSERT_OK_AND_ASSIGN(auto rows, shell().GetShellCommands(c.query));
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.ID);
    EXPECT_THAT(ids, ElementsAreArray(c.want)) << c.name;
  }
}

TEST_F(CommandHistoryTest, RecordedFieldsReadBack) {
  ShellCommand cmd{.ConversationID = "c",
                   .SessionName = "s",
                   .Command = "make",
                   .Description = "d",
                   .WorkingDirectory = "/w",
                   .GitBranch = "main",
                   .ModelProvider = "claude",
                   .ModelName = "m",
                   .ExitCode = 3,
                   .Stdout = "out",
                   .Stderr = "err",
                   .DurationMs = 12,
                   .ExecutedAt = Minute(7)};
  RZ_ASSERT_OK(shell().RecordShellCommand(cmd));
  RZ_ASSERT_OK_AND_ASSIGN(auto rows, shell().GetShellCommands({}));
  ASSERT_EQ(rows.size(), 1u);
  ShellCommand want = cmd;
  // The creation time is not known to the caller's struct, so it is taken from the row read back;
  // the comparison then covers all other fields, including the id set while recording.
  want.CreatedAt = rows[0].CreatedAt;
  EXPECT_EQ(rows[0], want);

  // A NULL where a plain text is read fails the whole list with the scan text.
  RZ_ASSERT_OK(
      pool().Exec("INSERT INTO shell_commands (conversation_id, command) VALUES ('c', 'x')"));
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, shell().GetShellCommands({}));
  EXPECT_THAT(err.message(), StartsWith("failed to scan shell command: "));
}

TEST_F(CommandHistoryTest, ClaudeListFiltersByToolName) {
  for (int i = 1; i <= 4; ++i) {
    ClaudeCommand c{.ConversationID = "c",
                    .ToolName = i % 2 ? "Read" : "Bash",
                    .Parameters = "{}",
                    .Result = "{}",
                    .Success = true,
                    .ExecutedAt = Minute(i)};
    RZ_ASSERT_OK(claude().RecordClaudeCommand(c));
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto rows, claude().GetClaudeCommands({.ToolName = "Bash"}));
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  // Even minutes are the Bash ones, so ids 2 and 4 match, newest first.
  EXPECT_THAT(ids, ElementsAre(4, 2));
  // An offset beyond the four rows gives an empty list, not an error.
  RZ_ASSERT_OK_AND_ASSIGN(rows, claude().GetClaudeCommands({.Limit = 0, .Offset = 5}));
  EXPECT_TRUE(rows.empty());
}

TEST_F(CommandHistoryTest, StatsListIsMostExecutedFirst) {
  // The Claude row has the highest count on purpose: if the type filter were lost, it would head
  // the shell list.
  RZ_ASSERT_OK(pool().Exec(
      "INSERT INTO command_stats (command_type, command_name, execution_count) VALUES "
      "('shell', 'ls', 2), ('shell', 'git', 9), ('shell', 'npm', 5), ('claude', 'Read', 20)"));
  CommandStatsRepository stats(*db_);
  RZ_ASSERT_OK_AND_ASSIGN(auto all, stats.GetCommandStats("shell", 0));
  std::vector<std::string> names;
  for (const auto& s : all) names.push_back(s.CommandName);
  EXPECT_THAT(names, ElementsAre("git", "npm", "ls"));
  RZ_ASSERT_OK_AND_ASSIGN(auto top, stats.GetCommandStats("shell", 1));
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].CommandName, "git");
  RZ_ASSERT_OK_AND_ASSIGN(auto none, stats.GetCommandStats("", 0));
  EXPECT_TRUE(none.empty());
}

// Starts each test with eight shell commands, one Claude command, one agent session with one
// message, and the statistics rows that the recorded commands produced.
class DeleteAllHistoryTest : public CommandHistoryTest {
 protected:
  void SetUp() override {
    CommandHistoryTest::SetUp();
    RecordEight();
    ClaudeCommand tool{
        .ConversationID = "c", .ToolName = "Read", .Success = true, .ExecutedAt = Minute(1)};
    RZ_ASSERT_OK(claude().RecordClaudeCommand(tool));
    // Without this wait, a late background update could add a statistics row between the two
    // counts that a test compares.
    WaitForCommandStats();
    RZ_ASSERT_OK(pool().Exec("INSERT INTO agent_sessions (id) VALUES ('s1')"));
    RZ_ASSERT_OK(
        pool().Exec("INSERT INTO agent_messages (id, session_id, sequence, role, "
                    "content) VALUES ('m1', 's1', 1, 'user', 'hi')"));
  }
  // The table name is joined into the SQL text because a placeholder can stand only for a value,
  // so pass fixed names only.
  std::int64_t Rows(const std::string& table) { return Count("SELECT COUNT(*) FROM " + table); }
};

TEST_F(DeleteAllHistoryTest, ClearsTheHistoryAndKeepsTheStatistics) {
  const std::int64_t stats_before = Rows("command_stats");
  // With no statistics at all, the comparison at the end would hold without proving anything.
  ASSERT_GT(stats_before, 0);
  RZ_ASSERT_OK(HistoryRepository(*db_).DeleteAllHistory());
  for (const char* table :
       {"shell_commands", "claude_commands", "agent_messages", "agent_sessions"}) {
    EXPECT_EQ(Rows(table), 0) << table;
  }
  EXPECT_EQ(Rows("command_stats"), stats_before);
}

TEST_F(DeleteAllHistoryTest, AFailureDeletesNothing) {
  // The trigger makes the delete from agent_sessions fail, and its text becomes the tail of the
  // error message checked below.
  RZ_ASSERT_OK(
      pool().Exec("CREATE TRIGGER keep_sessions BEFORE DELETE ON agent_sessions "
                  "BEGIN SELECT RAISE(ABORT, 'sessions are kept'); END"));
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, HistoryRepository(*db_).DeleteAllHistory());
  EXPECT_EQ(err.message(), "failed to delete agent sessions: sessions are kept");
  // Full counts show that no delete made before the failing one was kept: the transaction was
  // rolled back as a whole.
  EXPECT_EQ(Rows("shell_commands"), 8);
  EXPECT_EQ(Rows("claude_commands"), 1);
  EXPECT_EQ(Rows("agent_messages"), 1);
}

TEST_F(DeleteAllHistoryTest, SingleTableClearsLeaveTheOtherTable) {
  HistoryRepository history(*db_);
  RZ_ASSERT_OK(history.DeleteAllShellCommands());
  EXPECT_EQ(Rows("shell_commands"), 0);
  EXPECT_EQ(Rows("claude_commands"), 1);
  RZ_ASSERT_OK(history.DeleteAllClaudeCommands());
  EXPECT_EQ(Rows("claude_commands"), 0);
  // The agent session outlives both calls, since each clears just its own command table.
  EXPECT_EQ(Rows("agent_sessions"), 1);
}

}  // namespace
}  // namespace rezaza::database::testing

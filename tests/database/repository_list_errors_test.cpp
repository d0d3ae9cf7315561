// Every list read of the settings, provider, account, second-factor and command history
// repositories returns the error that ends its reading of rows, never a shortened list.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "database/auth_audit_repository.h"
#include "database/auth_session_repository.h"
#include "database/claude_command_repository.h"
#include "database/command_stats_repository.h"
#include "database/mfa_repository.h"
#include "database/provider_repository.h"
#include "database/settings_repository.h"
#include "database/shell_command_repository.h"
#include "database/user_repository.h"
#include "repository_fixture.h"

namespace rezaza::database::testing {
namespace {

// Checks that a list read hands back the error met while stepping through its rows. The test
// stores at least two rows for each repository, then swaps the tables for views of the same name
// that yield the first row and fail on the next. Each list method is then called through a lambda
// that reduces its result to a status, and the error text is compared. The order is fixed: rows
// are stored first, background statistics finish next, and the views come last, since SQLite
// refuses plain inserts into a view.
class RepositoryListErrorTest : public RepositoryTest {
 protected:
  // Replaces `table` by a view whose rows after the first fail to evaluate.
  void FailRowsAfterTheFirst(const std::string& table) {
    // The CASE evaluates json_extract('{', '$') for rows above the smallest rowid, where SQLite
    // raises "malformed JSON". The first row takes the ELSE branch and is returned normally, so
    // the error arrives in mid-read. A table with a single row would not fail at all.
    RZ_ASSERT_OK(pool().ExecScript(
        "ALTER TABLE " + table + " RENAME TO " + table + "_base; CREATE VIEW " + table +
        " AS SELECT * FROM " + table + "_base WHERE CASE WHEN rowid > (SELECT MIN(rowid) FROM " +
        table + "_base) THEN json_extract('{', '$') IS NULL ELSE 1 END"));
  }

  template <class T>
  static base::Status StatusOf(const base::Result<T>& r) {
    // The list itself is dropped, which lets results of different types share one table of cases.
    if (r) return base::OkStatus();
    return r.error();
  }
};

TEST_F(RepositoryListErrorTest, ListsReturnTheErrorThatEndsTheirRows) {
  AddUser("bob");
  AddUser("eve");
  const base::Time later = base::Time::Now().Add(std::chrono::hours(1));
  SessionRepository sessions(*db_);
  MFARepository mfa(*db_, TestKey());
  AuthAuditRepository audit(*db_);
  ShellCommandRepository shell(*db_);
  ClaudeCommandRepository claude(*db_);
  // Two passes give every table written here a second row, the one that fails. The user_settings
  // table needs no insert because the schema puts default rows in it.
  for (const char* token : {"t1", "t2"}) {
    RZ_ASSERT_OK(sessions.CreateSession(
        {.Token = token, .Username = "bob", .ExpiresAt = later, .CreatedAt = later}));
    RZ_ASSERT_OK(mfa.LogMFAAudit({.Username = "bob", .Action = "x", .Method = "totp"}));
    AuthAuditLog entry{.Action = "x"};
    RZ_ASSERT_OK(audit.LogAuthAudit(entry));
    ShellCommand sc{.ConversationID = "c", .Command = token};
    RZ_ASSERT_OK(shell.RecordShellCommand(sc));
    ClaudeCommand cc{.ConversationID = "c", .ToolName = token};
    RZ_ASSERT_OK(claude.RecordClaudeCommand(cc));
  }
  // The recorded commands update command_stats in the background. Those writes must be done before
  // that table becomes a view, and both rows must exist for the stats case to fail.
  WaitForCommandStats();
  RZ_ASSERT_OK(ProviderRepository(*db_, TestKey()).UpdateProviderModels("p1", "[]", "", "P", ""));
  RZ_ASSERT_OK(ProviderRepository(*db_, TestKey()).UpdateProviderModels("p2", "[]", "", "P", ""));
  for (const char* table :
       {"user_settings", "providers", "users", "user_sessions", "mfa_audit_log", "auth_audit_logs",
        "shell_commands", "claude_commands", "command_stats"}) {
    FailRowsAfterTheFirst(table);
  }

  struct Case {
    const char* name;
    std::function<base::Status()> read;
    const char* want;
  };
  // Some repositories put their own prefix before SQLite's message and others pass it on bare, so
  // the expected texts differ.
  const Case cases[] = {
      {"settings", [&] { return StatusOf(SettingsRepository(*db_).GetAllUserSettings()); },
       "failed to query user settings: malformed JSON"},
      {"providers", [&] { return StatusOf(ProviderRepository(*db_, TestKey()).GetAllProviders()); },
       "failed to query providers: malformed JSON"},
      {"users", [&] { return StatusOf(UserRepository(*db_).ListUsers()); }, "malformed JSON"},
      {"sessions", [&] { return StatusOf(sessions.ListValidSessions()); }, "malformed JSON"},
      {"mfa audit", [&] { return StatusOf(mfa.GetMFAAuditLog("bob", 10, 0)); }, "malformed JSON"},
      {"auth audit", [&] { return StatusOf(audit.ListAuthAuditLogs(10, 0)); }, "malformed JSON"},
      {"shell", [&] { return StatusOf(shell.GetShellCommands({})); },
       "failed to query shell commands: malformed JSON"},
      {"claude", [&] { return StatusOf(claude.GetClaudeCommands({})); },
       "failed to query claude commands: malformed JSON"},
      {"stats", [&] { return StatusOf(CommandStatsRepository(*db_).GetCommandStats("shell", 0)); },
       "failed to get command stats: malformed JSON"},
  };
  for (const Case& c : cases) {
    const base::Status status = c.read();
    // Stops here on success, since the next line reads an error that would not exist.
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace rezaza::database::testing

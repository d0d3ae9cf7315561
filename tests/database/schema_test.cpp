// The base schema on a real file: its tables, indexes and default rows, idempotence, and the
// constraints and ON DELETE actions that other components rely on.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/sql/sql_error.h"
#include "db_fixture.h"

namespace rezaza::database::testing {
namespace {

using ::testing::HasSubstr;

// Checks the schema that opening a database creates, with migrations switched off, by querying
// SQLite's catalogue and running plain SQL against it. Some tests compare tables, columns, indexes
// and default settings, before and after reopening the file. Others insert rows that break one
// rule, or delete parent rows and look at what is left in the tables that refer to them. Parent
// rows have to be inserted first where a foreign key is enforced, or the statement would fail for
// a different reason than the one tested.
constexpr const char* kCountTables =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";
// Leaves out the sqlite_autoindex entries that SQLite makes itself for UNIQUE and PRIMARY KEY
// constraints, so the number covers indexes created by name.
constexpr const char* kCountIndexes =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'";

class SchemaTest : public DatabaseTest {
 protected:
  // The base schema alone: the migrations add to it and are tested on their own.
  void SetUp() override {
    // Has to be set before the base SetUp, which opens the database with these options. It reports
    // success and changes nothing.
    options_.migrate = [](sql::Pool&) { return base::OkStatus(); };
    DatabaseTest::SetUp();
  }

  void Exec(const std::string& sql) { RZ_ASSERT_OK(pool().ExecScript(sql)); }
};

TEST_F(SchemaTest, NewFileHasEveryTableIndexAndSettingAndReopeningChangesNothing) {
  EXPECT_EQ(Count(kCountTables), 30);
  EXPECT_EQ(Count(kCountIndexes), 70);
  // Joins type, name and SQL text of the catalogue entries into one string to compare later.
  // Automatic indexes have a NULL sql column; without coalesce the joined value would be NULL and
  // group_concat would skip the entry. Sorting by name keeps the text independent of the order in
  // which objects were created.
  const std::string before = Text("SELECT group_concat(type || name || coalesce(sql, ''), '|') FROM "
                                  "(SELECT * FROM sqlite_master ORDER BY name)");
  // Opening the file again applies the schema to a database that already has it, and that must
  // neither fail nor alter an object.
  RZ_ASSERT_OK(Reopen());
  EXPECT_EQ(Count(kCountTables), 30);
  EXPECT_EQ(Count(kCountIndexes), 70);
  EXPECT_EQ(Text("SELECT group_concat(type || name || coalesce(sql, ''), '|') FROM "
                 "(SELECT * FROM sqlite_master ORDER BY name)"),
            before);
}

TEST_F(SchemaTest, TablesHaveTheirColumns) {
  struct Case { const char* table; int columns; };
  // The list has 30 entries, matching the table count above. A new table needs an entry here and a
  // higher count there.
  const Case cases[] = {
      {"shell_commands", 15}, {"claude_commands", 15}, {"command_stats", 10}, {"providers", 15},
      {"user_settings", 6}, {"projects", 12}, {"project_areas", 12}, {"avatar_themes", 9},
      {"avatars", 10}, {"agent_sessions", 19}, {"agent_messages", 9}, {"agent_handovers", 10},
      {"site_projects", 15}, {"site_steps", 13}, {"site_artifacts", 8}, {"available_templates", 8},
      {"site_error_logs", 13}, {"site_operation_logs", 10}, {"site_retry_tracking", 10},
      {"sandbox_apps", 3}, {"terminal_sessions", 10}, {"terminal_history", 4}, {"users", 11},
      {"user_sessions", 4}, {"user_mfa_config", 11}, {"mfa_audit_log", 9},
      {"mfa_temporary_tokens", 12}, {"oauth_state_tokens", 6}, {"auth_audit_logs", 8},
      {"memories", 16}};
  for (auto [table, columns] : cases) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM pragma_table_info('") + table + "')"), columns)
        << table;
  }
  // Declared types carry meaning for readers (times, booleans): only the five are used.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master m, pragma_table_info(m.name) c"
                  " WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%'"
                  " AND c.type NOT IN ('TEXT', 'INTEGER', 'REAL', 'BOOLEAN', 'TIMESTAMP')"),
            0);
}

TEST_F(SchemaTest, DefaultSettingsAreInsertedOnlyWhereMissing) {
  struct Case { const char* key; const char* value; const char* type; const char* description; };
  const Case cases[] = {
      {"diff_display_location", "chat", "string", R"(Where to display file diffs: "chat" or "options")"},
      {"default_clone_path", "~/projects", "string", "Default directory for cloning repositories"},
      {"whisper_model", "base", "string", "Whisper model size for transcription: tiny, base, small, medium, large"},
      {"github_organization", "", "string", "Default GitHub organization for repository searches"},
      {"auto_tag_sessions", "true", "boolean",
       "Automatically generate session tags using in-browser LLM (WebLLM) after 3 messages"}};
  // Together with the lookups below, the total shows that there is no default beyond the five
  // listed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_settings"), 5);
  for (const auto& c : cases) {
    RZ_ASSERT_OK_AND_ASSIGN(auto row, pool().QueryRow("SELECT value, value_type, description FROM user_settings WHERE key = ?", c.key));
    std::string value, type, description;
    RZ_ASSERT_OK(row.Scan(value, type, description));
    EXPECT_EQ(value, c.value) << c.key;
    EXPECT_EQ(type, c.type) << c.key;
    EXPECT_EQ(description, c.description) << c.key;
  }

  // One default is edited and another deleted, so a single reopening shows both sides: the
  // existing row keeps "options", and the missing one comes back as "base".
  RZ_ASSERT_OK(pool().Exec("UPDATE user_settings SET value = ? WHERE key = ?", "options", "diff_display_location"));
  RZ_ASSERT_OK(pool().Exec("DELETE FROM user_settings WHERE key = ?", "whisper_model"));
  RZ_ASSERT_OK(Reopen());
  EXPECT_EQ(Text("SELECT value FROM user_settings WHERE key = 'diff_display_location'"), "options");
  EXPECT_EQ(Text("SELECT value FROM user_settings WHERE key = 'whisper_model'"), "base");
}

TEST_F(SchemaTest, CheckConstraintsRefuseUnknownValues) {
  // These parents exist so that the inserts below can fail only on their CHECK and not on a
  // missing session, project or site.
  Exec("INSERT INTO agent_sessions (id) VALUES ('s1'); INSERT INTO projects (id, name, path) VALUES ('p1', 'P', '/p');"
       "INSERT INTO site_projects (id, user_description) VALUES ('w1', 'site')");
  struct Case { const char* sql; const char* constraint; };
  // Each statement has one value outside the allowed set and is otherwise valid. A refused insert
  // stores nothing, which is why the ID k1 can be used twice.
  const Case cases[] = {
      {"INSERT INTO agent_sessions (id, status) VALUES ('s2', 'paused')", "status_check"},
      {"INSERT INTO agent_messages (id, session_id, sequence, role, content) VALUES ('m1', 's1', 1, 'tool', 'x')", "role_check"},
      {"INSERT INTO memories (id, project_id, memory_type, title, content) VALUES ('k1', 'p1', 'idea', 't', 'c')", "memory_type_check"},
      {"INSERT INTO memories (id, project_id, memory_type, title, content, source) VALUES ('k1', 'p1', 'note', 't', 'c', 'robot')", "source_check"},
      {"INSERT INTO site_projects (id, user_description, status) VALUES ('w2', 'd', 'done')", "status_check"},
      {"INSERT INTO site_steps (project_id, step_number, specialist_type, status) VALUES ('w1', 1, 'x', 'waiting')", "status_check"},
  };
  for (auto [sql, constraint] : cases) {
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, pool().Exec(sql));
    // SQLite reports the constraint's name, so renaming a constraint in the schema changes this
    // message. The name status_check occurs in three tables; the statement shows which one is
    // meant.
    EXPECT_EQ(err.message(), std::string("CHECK constraint failed: ") + constraint) << sql;
    EXPECT_TRUE(sql::IsConstraintViolation(err)) << sql;
  }
  // Every allowed value passes.
  for (const char* status : {"idle", "active", "processing", "error", "ended"}) {
    // The prefix gives each status its own ID, such as "x-idle", so the primary key does not get
    // in the way.
    RZ_EXPECT_OK(pool().Exec("INSERT INTO agent_sessions (id, status) VALUES (?, ?)", std::string("x-") + status, status));
  }
}

TEST_F(SchemaTest, UniqueTogetherConstraints) {
  // The first theme in an empty table gets ID 1, which the avatar rows here and below refer to.
  Exec("INSERT INTO avatar_themes (name) VALUES ('t1'); INSERT INTO avatars (theme_id, name) VALUES (1, 'a');"
       "INSERT INTO command_stats (command_type, command_name) VALUES ('shell', 'ls')");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto avatar, pool().Exec("INSERT INTO avatars (theme_id, name) VALUES (1, 'a')"));
  EXPECT_TRUE(sql::IsUniqueViolation(avatar));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto stats, pool().Exec("INSERT INTO command_stats (command_type, command_name) VALUES ('shell', 'ls')"));
  // SQLite names both columns, which shows that the rule covers the pair and not the name alone.
  EXPECT_EQ(stats.message(), "UNIQUE constraint failed: command_stats.command_type, command_stats.command_name");
  // Changing one half of the pair is enough: "ls" is accepted under another command type, and
  // theme 1 accepts another avatar name.
  RZ_EXPECT_OK(pool().Exec("INSERT INTO command_stats (command_type, command_name) VALUES ('claude', 'ls')"));
  RZ_EXPECT_OK(pool().Exec("INSERT INTO avatars (theme_id, name) VALUES (1, 'b')"));
}

TEST_F(SchemaTest, DeletingASessionCascadesAndClearsReferences) {
  // Session s1 is used in several roles: owner of a message, a terminal and a memory, parent of
  // "child", and source, target and consumer of handovers. The session "other" has a message and a
  // handover of its own, which shows that rows not owned by s1 survive.
  Exec(R"(
    INSERT INTO projects (id, name, path) VALUES ('p1', 'P', '/p');
    INSERT INTO agent_sessions (id, project_id) VALUES ('s1', 'p1'), ('other', 'p1');
    INSERT INTO agent_sessions (id, parent_session_id) VALUES ('child', 's1');
    INSERT INTO agent_messages (id, session_id, sequence, role, content) VALUES ('m1', 's1', 1, 'user', 'hi'), ('m2', 'other', 1, 'user', 'hi');
    INSERT INTO agent_handovers (handover_token, source_session_id, handover_data, expires_at) VALUES ('from-s1', 's1', '{}', '2030-01-01 00:00:00');
    INSERT INTO agent_handovers (handover_token, source_session_id, target_session_id, consumed_by_session, handover_data, expires_at)
      VALUES ('to-s1', 'other', 's1', 's1', '{}', '2030-01-01 00:00:00');
    INSERT INTO terminal_sessions (id, agent_session_id, shell, working_directory) VALUES ('t1', 's1', 'bash', '/');
    INSERT INTO terminal_history (terminal_session_id, command) VALUES ('t1', 'ls');
    INSERT INTO memories (id, project_id, session_id, memory_type, title, content) VALUES ('k1', 'p1', 's1', 'note', 't', 'c');
  )");
  RZ_ASSERT_OK(pool().Exec("DELETE FROM agent_sessions WHERE id = ?", "s1"));

  struct Case { const char* sql; std::string want; };
  // Rows that belong to s1 go, while rows that merely mention it stay with the reference set to
  // NULL. The history goes in two steps: deleting s1 removes terminal t1, and that removes its
  // commands. Message m2 is the one left over.
  const Case cases[] = {
      {"SELECT COUNT(*) FROM agent_messages WHERE session_id = 's1'", "0"},
      {"SELECT COUNT(*) FROM agent_messages", "1"},
      {"SELECT COUNT(*) FROM agent_handovers WHERE handover_token = 'from-s1'", "0"},
      {"SELECT COUNT(*) FROM terminal_sessions", "0"},
      {"SELECT COUNT(*) FROM terminal_history", "0"},
      {"SELECT parent_session_id FROM agent_sessions WHERE id = 'child'", "NULL"},
      {"SELECT target_session_id FROM agent_handovers WHERE handover_token = 'to-s1'", "NULL"},
      {"SELECT consumed_by_session FROM agent_handovers WHERE handover_token = 'to-s1'", "NULL"},
      {"SELECT session_id FROM memories WHERE id = 'k1'", "NULL"},
      {"SELECT project_id FROM agent_sessions WHERE id = 'other'", "p1"},
  };
  // Text returns the word "NULL" for a null value, so a cleared reference can be compared as a
  // string.
  for (const auto& c : cases) EXPECT_EQ(Text(c.sql), c.want) << c.sql;
}

TEST_F(SchemaTest, OtherDeleteActions) {
  // The theme is inserted before its avatars and pointed at avatar 1 afterwards, because the two
  // tables refer to each other. The agent session names project p before that project exists,
  // which works because this column has no enforced foreign key. The numbers 1 and 2 are the IDs
  // that SQLite gives to the first rows of empty tables.
  Exec(R"(
    INSERT INTO avatar_themes (name) VALUES ('theme');
    INSERT INTO avatars (theme_id, name) VALUES (1, 'a1'), (1, 'a2');
    UPDATE avatar_themes SET representative_avatar_id = 1;
    INSERT INTO users (username, avatar_id) VALUES ('u', 1);
    INSERT INTO agent_sessions (id, selected_avatar_id, project_id) VALUES ('s', 1, 'p');
    INSERT INTO user_sessions (token, username, expires_at) VALUES ('h', 'u', '2030-01-01');
    INSERT INTO user_mfa_config (username) VALUES ('u');
    INSERT INTO mfa_audit_log (username, action) VALUES ('u', 'setup_started');
    INSERT INTO mfa_temporary_tokens (token, username, expires_at) VALUES ('h2', 'u', '2030-01-01');
    INSERT INTO projects (id, name, path) VALUES ('p', 'P', '/p');
    INSERT INTO project_areas (id, project_id, name, relative_path) VALUES ('a', 'p', 'A', 'a'), ('b', 'p', 'B', 'b');
    INSERT INTO memories (id, project_id, area_id, memory_type, title, content) VALUES ('k1', 'p', 'a', 'note', 't', 'c');
    INSERT INTO site_projects (id, user_description) VALUES ('w', 'site');
    INSERT INTO site_steps (project_id, step_number, specialist_type) VALUES ('w', 1, 'x'), ('w', 2, 'y');
    INSERT INTO site_artifacts (project_id, step_id, artifact_type, filename) VALUES ('w', 1, 'html', 'a.html'), ('w', 2, 'css', 'b.css');
    INSERT INTO site_error_logs (id, project_id, error_code, error_message) VALUES ('e', 'w', 'E', 'm');
    INSERT INTO site_operation_logs (id, project_id, operation, message) VALUES ('o', 'w', 'op', 'm');
    INSERT INTO site_retry_tracking (project_id, step_number, specialist, attempt_number) VALUES ('w', 1, 'x', 1);
  )");
  struct Step { const char* action; std::vector<std::pair<const char*, std::string>> checks; };
  // The steps build on one another, so their order matters. Avatar 1 goes first, while the user,
  // session and theme that point to it still exist, and a2 remains for the theme's cascade. Area a
  // goes before its project, since the memory must still be there to show a cleared area. Deleting
  // the project then removes the memory but leaves "p" in the agent session. Step 1 goes before
  // its site, so that b.css can be seen to survive.
  const Step steps[] = {
      {"DELETE FROM avatars WHERE id = 1",
       {{"SELECT avatar_id FROM users", "NULL"},
        {"SELECT selected_avatar_id FROM agent_sessions", "NULL"},
        {"SELECT representative_avatar_id FROM avatar_themes", "NULL"}}},
      {"DELETE FROM avatar_themes", {{"SELECT COUNT(*) FROM avatars", "0"}}},
      {"DELETE FROM users WHERE username = 'u'",
       {{"SELECT (SELECT COUNT(*) FROM user_sessions) + (SELECT COUNT(*) FROM user_mfa_config) +"
         " (SELECT COUNT(*) FROM mfa_audit_log) + (SELECT COUNT(*) FROM mfa_temporary_tokens)", "0"}}},
      {"DELETE FROM project_areas WHERE id = 'a'", {{"SELECT area_id FROM memories", "NULL"}}},
      {"DELETE FROM projects",
       {{"SELECT COUNT(*) FROM project_areas", "0"}, {"SELECT COUNT(*) FROM memories", "0"},
        {"SELECT project_id FROM agent_sessions", "p"}}},
      {"DELETE FROM site_steps WHERE id = 1",
       {{"SELECT group_concat(filename) FROM site_artifacts", "b.css"}}},
      {"DELETE FROM site_projects",
       {{"SELECT (SELECT COUNT(*) FROM site_steps) + (SELECT COUNT(*) FROM site_artifacts) +"
         " (SELECT COUNT(*) FROM site_error_logs) + (SELECT COUNT(*) FROM site_operation_logs) +"
         " (SELECT COUNT(*) FROM site_retry_tracking)", "0"}}},
  };
  for (const auto& step : steps) {
    RZ_ASSERT_OK(pool().Exec(step.action));
    // The failure text holds both the delete and the query, because one delete can have several
    // checks.
    for (const auto& [sql, want] : step.checks) EXPECT_EQ(Text(sql), want) << step.action << " / " << sql;
  }
}

TEST_F(SchemaTest, ForeignKeysRefuseDanglingReferences) {
  // No session "ghost" exists. SQLite leaves foreign keys unenforced unless a connection turns
  // them on, so this also shows that the pool's connection has done so; the delete actions tested
  // above depend on the same setting.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, pool().Exec("INSERT INTO agent_messages (id, session_id, sequence, role, content) VALUES ('m', 'ghost', 1, 'user', 'x')"));
  EXPECT_EQ(err.message(), "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace rezaza::database::testing

// The migration runner on real files: list order, recording, the second start, failures,
// and the schema a new file ends with.
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "migration_fixture.h"

namespace rezaza::database::testing {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> appliedLines(std::span<const migrations::Migration> list) {
  std::vector<std::string> out;
  for (const migrations::Migration& m : list) out.push_back(fmt::format("✓ Applied migration {}: {}", m.version, m.description));
  return out;
}

TEST_F(MigrationTest, NewFileAppliesAllFiftyFourInListOrderAndRecordsThem) {
  auto list = migrations::MigrationList();
  ASSERT_EQ(list.size(), 54u);
  EXPECT_EQ(lines(printed_), appliedLines(list));

  std::vector<std::string> want_versions;
  for (const migrations::Migration& m : list) want_versions.push_back(std::to_string(m.version));
  std::vector<std::string> recorded = Texts("SELECT version FROM schema_migrations");
  std::sort(recorded.begin(), recorded.end());
  std::sort(want_versions.begin(), want_versions.end());
  EXPECT_EQ(recorded, want_versions);
  EXPECT_EQ(Text("SELECT description FROM schema_migrations WHERE version = 26"),
            "Add unique constraint on agent_messages(session_id, sequence, role) to prevent duplicates");
  // Local time in the stored form, with its offset.
  for (const std::string& at : Texts("SELECT applied_at FROM schema_migrations")) {
    EXPECT_TRUE(RE2::FullMatch(at, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})?[+-]\d\d:\d\d)")) << at;
  }

  for (const char* column : {"user_id", "user_uuid", "provider", "model_name"}) {
    EXPECT_TRUE(HasColumn("agent_messages", column)) << column;
  }
  for (const char* table : {"worktrees", "background_agents", "connector_definitions", "user_connections",
                            "session_connectors", "skills", "hook_executions", "agent_model_switches",
                            "vorn_oauth_clients", "vorn_connections", "vorn_session_bindings", "session_digests",
                            "trusted_workspaces"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '") + table + "'"),
              1)
        << table;
  }
  for (const char* index : {"idx_users_id", "idx_agent_messages_unique_seq", "idx_agent_sessions_updated",
                            "idx_memories_status", "idx_skills_status", "idx_agent_model_switches_session"}) {
    EXPECT_TRUE(HasIndex(index)) << index;
  }
  EXPECT_TRUE(HasColumn("skills", "source_hash"));
  EXPECT_TRUE(HasColumn("background_agents", "background"));
  EXPECT_TRUE(HasColumn("agent_model_switches", "preview"));
  EXPECT_TRUE(HasColumn("site_projects", "owner_user_id"));
}

TEST_F(MigrationTest, SecondStartAppliesNothingAndChangesNothing) {
  const std::string catalogue = Text(
      "SELECT group_concat(provider_id || models || default_model, '|') FROM (SELECT * FROM providers ORDER BY 1)");
  const std::string schema = Text("SELECT group_concat(name || coalesce(sql, ''), '|') FROM "
                                  "(SELECT * FROM sqlite_master ORDER BY name)");
  printed_.clear();
  RZ_ASSERT_OK(Reopen());
  EXPECT_EQ(printed_, "");
  RZ_ASSERT_OK(RunRest());
  EXPECT_EQ(printed_, "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM schema_migrations"), 54);
  EXPECT_EQ(Text("SELECT group_concat(provider_id || models || default_model, '|') FROM "
                 "(SELECT * FROM providers ORDER BY 1)"),
            catalogue);
  EXPECT_EQ(Text("SELECT group_concat(name || coalesce(sql, ''), '|') FROM (SELECT * FROM sqlite_master ORDER BY name)"),
            schema);
}

TEST_F(MigrationTest, FailureRollsBackThatMigrationKeepsTheEarlierOnesAndTheNextStartResumes) {
  StartBefore(1);  // a file with the base schema only
  std::vector<migrations::Migration> broken(migrations::MigrationList().begin(), migrations::MigrationList().end());
  ASSERT_EQ(broken[29].version, 32);  // position 30
  broken[29].fn = [](sql::Tx& tx, const migrations::MigrationPrint&) -> base::Status {
    RZ_TRY(tx.Exec("INSERT INTO user_settings (key, value) VALUES ('half_done', 'x')"));
    return base::Error("disk on fire");
  };
  RZ_ASSERT_OK(db_->Close());
  db_.reset();
  options_.migrate = [&](sql::Pool& db) {
    return migrations::RunMigrationList(db, broken, [this](std::string_view s) { printed_ += s; });
  };
  auto opened = Open(ConfigDir(), options_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(),
            "failed to run migrations: failed to run migration 32 (Add system_prompt column to projects table): "
            "disk on fire");
  EXPECT_EQ(lines(printed_), appliedLines(migrations::MigrationList().first(29)));

  printed_.clear();
  UseMigrations(migrations::MigrationList().size());
  RZ_ASSERT_OK(Reopen());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_settings WHERE key = 'half_done'"), 0);
  EXPECT_EQ(lines(printed_), appliedLines(migrations::MigrationList().subspan(29)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM schema_migrations"), 54);
}

// Two openers of one new file (the program and a tool-server child starting together): both
// succeed, and every migration runs exactly once between them.
TEST_F(MigrationTest, ConcurrentRunnersApplyEachMigrationOnce) {
  StartBefore(1);
  std::string out[2];
  base::Status results[2] = {base::OkStatus(), base::OkStatus()};
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) {
    runners.emplace_back([&, i] {
      auto pool = sql::Pool::Open(DSN(DbPath().string()));
      if (!pool) {
        results[i] = pool.error();
        return;
      }
      results[i] = migrations::RunMigrationList(*pool, migrations::MigrationList(), [&out, i](std::string_view s) { out[i] += s; });
      (void)pool->Close();
    });
  }
  for (auto& t : runners) t.join();
  RZ_ASSERT_OK(results[0]);
  RZ_ASSERT_OK(results[1]);
  std::vector<std::string> all = lines(out[0]);
  for (const std::string& line : lines(out[1])) all.push_back(line);
  std::vector<std::string> want = appliedLines(migrations::MigrationList());
  std::sort(all.begin(), all.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM schema_migrations"), 54);
}

TEST_F(MigrationTest, UnreadableRecordedVersionIsReported) {
  Exec("DROP TABLE schema_migrations; CREATE VIEW schema_migrations AS SELECT 'x' AS version");
  base::Status st = RunRest();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("failed to scan migration version: "));
}

TEST_F(MigrationTest, VersionsNotInTheListAreKept) {
  Exec("INSERT INTO schema_migrations (version, description) VALUES (999, 'from a newer build')");
  RZ_ASSERT_OK(Reopen());
  EXPECT_EQ(Text("SELECT description FROM schema_migrations WHERE version = 999"), "from a newer build");
}

TEST_F(MigrationTest, FileThatRecordedOnlyTheFirstThreeFillsUUIDsBeforeUsingThem) {
  StartBefore(7);
  Exec("INSERT INTO users (username) VALUES ('alice'), ('bob');"
       "INSERT INTO agent_sessions (id, owner_user_id) VALUES ('s1', 'alice');"
       "INSERT INTO agent_messages (id, session_id, sequence, role, content, user_id) "
       "VALUES ('m1', 's1', 1, 'user', 'hi', 'bob'), ('m2', 's1', 2, 'assistant', 'yo', NULL)");
  ASSERT_FALSE(HasColumn("users", "id"));
  RZ_ASSERT_OK(RunRest());

  const std::string out = printed_;
  auto at = [&](int v) { return out.find(fmt::format("migration {}:", v)); };
  EXPECT_LT(at(7), at(5));
  EXPECT_LT(at(5), at(6));
  const std::string alice = Text("SELECT id FROM users WHERE username = 'alice'");
  const std::string bob = Text("SELECT id FROM users WHERE username = 'bob'");
  for (const std::string& id : {alice, bob}) {
    EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")) << id;
  }
  EXPECT_NE(alice, bob);
  EXPECT_EQ(Text("SELECT user_uuid FROM agent_messages WHERE id = 'm1'"), bob);
  EXPECT_EQ(Text("SELECT user_uuid FROM agent_messages WHERE id = 'm2'"), "NULL");
  EXPECT_EQ(Text("SELECT owner_uuid FROM agent_sessions WHERE id = 's1'"), alice);
  EXPECT_TRUE(HasIndex("idx_users_id"));
  EXPECT_TRUE(HasIndex("idx_agent_sessions_owner_uuid"));
}

TEST_F(MigrationTest, ColumnsAddedToOldTablesGetTheirDefaults) {
  StartBefore(15);
  // An old projects table without the columns that later versions added.
  ExecWithoutForeignKeys(
      "DROP TABLE projects;"
      "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL UNIQUE,"
      " is_active BOOLEAN DEFAULT 1, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
      " updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
      "INSERT INTO projects (id, name, path) VALUES ('p1', 'app', '/app');"
      "INSERT INTO agent_sessions (id) VALUES ('s1')");
  RZ_ASSERT_OK(RunRest());
  EXPECT_EQ(Text("SELECT color || '|' || system_prompt || '|' || default_skill_ids FROM projects"), "||[]");
  EXPECT_EQ(Text("SELECT view_mode FROM agent_sessions WHERE id = 's1'"), "live");
}

}  // namespace
}  // namespace rezaza::database::testing

// The data repairs of the migration list, each on a file that holds the fault it mends.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/crypto.h"
#include "database/migrations/migrations.h"
#include "migration_fixture.h"
#include "testing/temp_dir.h"

namespace rezaza::database::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(MigrationTest, SequencesAreRenumberedByTimeAndMessageCountsFollow) {
  StartBefore(12);
  Exec("INSERT INTO agent_sessions (id, message_count) VALUES ('s1', 0), ('s2', 9), ('s3', 4);"
       "INSERT INTO agent_messages (id, session_id, sequence, role, content, timestamp) VALUES"
       " ('a', 's1', 1, 'user', 'q', '2024-01-01 10:00:00'),"
       " ('b', 's1', 1, 'assistant', 'r', '2024-01-01 10:00:01'),"
       " ('c', 's1', 5, 'user', 'q2', '2024-01-01 10:00:02'),"
       " ('d', 's2', 7, 'user', 'only', '2024-01-02 09:00:00')");
  RZ_ASSERT_OK(RunRest());
  EXPECT_THAT(Texts("SELECT id || '=' || sequence FROM agent_messages ORDER BY id"),
              ElementsAre("a=1", "b=2", "c=3", "d=1"));
  EXPECT_THAT(Texts("SELECT id || '=' || message_count FROM agent_sessions ORDER BY id"),
              ElementsAre("s1=3", "s2=1", "s3=4"));
}

TEST_F(MigrationTest, DuplicateMessagesKeepTheOneWithMostTextThenTheEarliest) {
  StartBefore(26);
  const std::string ten(10, 'x');
  const std::string fifty(50, 'y');
  Exec("INSERT INTO agent_sessions (id) VALUES ('s1');"
       "INSERT INTO agent_messages (id, session_id, sequence, role, content, thinking_content, tool_uses, timestamp)"
       " VALUES ('short', 's1', 3, 'assistant', '" + ten + "', NULL, NULL, '2024-01-01 10:00:00'),"
       " ('long', 's1', 3, 'assistant', '" + fifty + "', NULL, NULL, '2024-01-01 10:00:05'),"
       // Equal text in total, counting thinking and tool calls: the earlier one stays.
       " ('late', 's1', 4, 'assistant', 'abc', 'de', NULL, '2024-01-01 11:00:00'),"
       " ('early', 's1', 4, 'assistant', 'a', NULL, 'bcde', '2024-01-01 10:59:00'),"
       // Same sequence, other role: not a duplicate.
       " ('user4', 's1', 4, 'user', 'q', NULL, NULL, '2024-01-01 10:58:00')");
  RZ_ASSERT_OK(RunRest());
  EXPECT_THAT(Texts("SELECT id FROM agent_messages ORDER BY id"), ElementsAre("early", "long", "user4"));
  auto dup = pool().Exec("INSERT INTO agent_messages (id, session_id, sequence, role, content) "
                         "VALUES ('again', 's1', 3, 'assistant', 'z')");
  EXPECT_FALSE(dup.ok());
}

TEST_F(MigrationTest, OrphanPurgeRemovesRowsOfDeletedSessionsAndCountsThem) {
  StartBefore(47);
  migrations::ResetOrphanCountForTesting();
  Exec("INSERT INTO agent_sessions (id) VALUES ('live');"
       "INSERT INTO agent_messages (id, session_id, sequence, role, content) VALUES ('keep', 'live', 1, 'user', 'q');"
       "INSERT INTO terminal_sessions (id, agent_session_id, shell, working_directory) VALUES ('t-live', 'live', 'bash', '/');"
       "INSERT INTO terminal_history (terminal_session_id, command) VALUES ('t-live', 'ls');"
       "CREATE INDEX idx_agent_messages_session ON agent_messages(session_id);"
       "CREATE INDEX idx_agent_messages_timestamp ON agent_messages(timestamp)");
  // Rows written while foreign keys were not enforced, naming a session that is gone. The
  // terminal of 'gone' still exists; its history goes all the same.
  ExecWithoutForeignKeys(
      "INSERT INTO agent_messages (id, session_id, sequence, role, content) VALUES"
      " ('o1', 'gone', 1, 'user', 'q'), ('o2', 'gone', 2, 'assistant', 'a');"
      "INSERT INTO agent_model_switches (message_id, session_id, history_mode) VALUES ('keep', 'gone', 'full');"
      "INSERT INTO terminal_sessions (id, agent_session_id, shell, working_directory) VALUES ('t-gone', 'gone', 'bash', '/');"
      "INSERT INTO terminal_history (terminal_session_id, command) VALUES ('t-gone', 'rm'), ('t-gone', 'ls'), ('none', 'x');"
      "INSERT INTO background_agents (agent_id, parent_session_id) VALUES ('bg', 'gone');"
      "INSERT INTO session_digests (session_id) VALUES ('gone'), ('live')");
  RZ_ASSERT_OK(RunRest());

  const std::string purge = printed_.substr(0, printed_.find("✓ Applied migration 47"));
  EXPECT_EQ(purge,
            "  removed 3 orphaned terminal_history rows\n"
            "  removed 1 orphaned agent_model_switches rows\n"
            "  removed 2 orphaned agent_messages rows\n"
            "  removed 1 orphaned background_agents rows\n"
            "  removed 1 orphaned terminal_sessions rows\n"
            "  removed 1 orphaned session_digests rows\n");
  EXPECT_EQ(migrations::OrphanCount(), 9);
  EXPECT_THAT(Texts("SELECT id FROM agent_messages"), ElementsAre("keep"));
  EXPECT_THAT(Texts("SELECT command FROM terminal_history"), ElementsAre("ls"));
  EXPECT_THAT(Texts("SELECT session_id FROM session_digests"), ElementsAre("live"));
  EXPECT_FALSE(HasIndex("idx_agent_messages_session"));
  EXPECT_FALSE(HasIndex("idx_agent_messages_timestamp"));
}

TEST_F(MigrationTest, TheSequenceIndexGoesAndPagesStillReadTheUniqueIndex) {
  StartBefore(55);
  Exec("CREATE INDEX IF NOT EXISTS idx_agent_messages_sequence ON agent_messages(session_id, sequence ASC, timestamp ASC)");
  RZ_ASSERT_OK(RunRest());
  EXPECT_FALSE(HasIndex("idx_agent_messages_sequence"));
  EXPECT_TRUE(HasIndex("idx_agent_messages_unique_seq"));

  // The reads by session and sequence (a page from the newest, a page before a sequence, the
  // whole session) search the unique index; none scans the table.
  for (const char* query :
       {"SELECT id FROM agent_messages WHERE session_id = 's' ORDER BY sequence DESC, timestamp DESC LIMIT 50",
        "SELECT id FROM agent_messages WHERE session_id = 's' AND sequence < 90 ORDER BY sequence DESC, timestamp DESC "
        "LIMIT 50",
        "SELECT id FROM agent_messages WHERE session_id = 's' ORDER BY sequence ASC, timestamp ASC"}) {
    auto rows = pool().Query(std::string("EXPLAIN QUERY PLAN ") + query);
    ASSERT_TRUE(rows.ok()) << query;
    std::string plan;
    for (const auto& row : *rows) {
      auto detail = row.Get<std::string>(3);
      plan += (detail.ok() ? *detail : std::string()) + "; ";
    }
    EXPECT_NE(plan.find("USING INDEX idx_agent_messages_unique_seq (session_id="), std::string::npos)
        << query << "\n" << plan;
    EXPECT_EQ(plan.find("SCAN agent_messages"), std::string::npos) << query << "\n" << plan;
  }
}

TEST_F(MigrationTest, PurgeOfMoreThanTenThousandRowsCompactsTheFileAtStartUp) {
  StartBefore(47);
  migrations::ResetOrphanCountForTesting();
  ExecWithoutForeignKeys(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)"
      " INSERT INTO agent_messages (id, session_id, sequence, role, content)"
      " SELECT 'm' || i, 'gone', i, 'user', 'x' FROM n;"
      "INSERT INTO session_digests (session_id) VALUES ('gone')");
  std::vector<std::string> logged;
  options_.log = [&](std::string_view line) { logged.emplace_back(line); };
  UseMigrations(migrations::MigrationList().size());
  RZ_ASSERT_OK(Reopen());
  EXPECT_EQ(migrations::OrphanCount(), 10001);
  ASSERT_FALSE(logged.empty());
  EXPECT_THAT(logged[0], HasSubstr("Vacuuming database after removing 10001 orphaned rows"));
  migrations::ResetOrphanCountForTesting();
}

TEST_F(MigrationTest, StoredBearerTokensBecomeTheirSHA256Hex) {
  StartBefore(49);
  Exec("INSERT INTO users (username) VALUES ('alice');"
       "INSERT INTO user_sessions (token, username, expires_at) VALUES"
       " ('session-token-1', 'alice', '2030-01-01 00:00:00'), ('', 'alice', '2030-01-01 00:00:00');"
       "INSERT INTO mfa_temporary_tokens (token, username, expires_at) VALUES ('mfa-1', 'alice', '2030-01-01');"
       "INSERT INTO agent_sessions (id) VALUES ('s1');"
       "INSERT INTO agent_handovers (handover_token, source_session_id, handover_data, expires_at)"
       " VALUES ('handover-1', 's1', '{}', '2030-01-01')");
  RZ_ASSERT_OK(RunRest());
  EXPECT_THAT(Texts("SELECT token FROM user_sessions ORDER BY token"),
              ElementsAre("", base::Sha256Hex("session-token-1")));
  EXPECT_EQ(Text("SELECT token FROM mfa_temporary_tokens"), base::Sha256Hex("mfa-1"));
  EXPECT_EQ(Text("SELECT handover_token FROM agent_handovers"), base::Sha256Hex("handover-1"));
}

TEST_F(MigrationTest, AgentWrittenMemoriesAndSkillsWaitForReview) {
  StartBefore(50);
  Exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'app', '/app');"
       "INSERT INTO agent_sessions (id) VALUES ('s1');"
       "INSERT INTO memories (id, project_id, session_id, memory_type, title, content, source) VALUES"
       " ('by-agent', 'p1', 's1', 'note', 't', 'c', 'agent'),"
       " ('by-agent-no-session', 'p1', NULL, 'note', 't', 'c', 'agent'),"
       " ('by-user', 'p1', 's1', 'note', 't', 'c', 'user');"
       "INSERT INTO skills (id, name, scope, path, body) VALUES"
       " ('k1', 'from-session', 'personal', '', 'Steps. This skill was created from a session workflow.'),"
       " ('k2', 'from-file', 'project', '/x/SKILL.md', 'This skill was created from a session workflow.'),"
       " ('k3', 'hand-made', 'personal', '', 'Plain text')");
  RZ_ASSERT_OK(RunRest());
  EXPECT_THAT(Texts("SELECT id || ' ' || created_by || ' ' || status FROM memories ORDER BY id"),
              ElementsAre("by-agent agent:s1 pending", "by-agent-no-session agent:unknown pending",
                          "by-user user approved"));
  EXPECT_THAT(Texts("SELECT id || ' ' || created_by || ' ' || status FROM skills ORDER BY id"),
              ElementsAre("k1 agent:unknown pending", "k2 user approved", "k3 user approved"));
  EXPECT_TRUE(HasColumn("memories", "reviewed_by"));
  EXPECT_TRUE(HasColumn("skills", "reviewed_at"));
}

TEST_F(MigrationTest, ProvenanceLeavesStatusesAloneWhereTheColumnExisted) {
  StartBefore(50);
  Exec("ALTER TABLE memories ADD COLUMN status TEXT NOT NULL DEFAULT 'approved';"
       "INSERT INTO projects (id, name, path) VALUES ('p1', 'app', '/app');"
       "INSERT INTO memories (id, project_id, memory_type, title, content, source, status)"
       " VALUES ('m', 'p1', 'note', 't', 'c', 'agent', 'rejected')");
  RZ_ASSERT_OK(RunRest());
  EXPECT_EQ(Text("SELECT created_by || ' ' || status FROM memories"), "user rejected");
  EXPECT_TRUE(HasIndex("idx_memories_status"));
}

TEST_F(MigrationTest, SessionFoldersWithAgentConfigurationAreGrandfatheredOnce) {
  rezaza::testing::TempDir dir;
  const auto configured = dir.Write("proj/.claude/settings.json",
                                    R"({"hooks": {"PreToolUse": [{"matcher": "Bash",)"
                                    R"( "hooks": [{"type": "command", "command": "./check.sh"}]}]}})")
                              .parent_path()
                              .parent_path();
  dir.Write("plain/README.md", "nothing for agents here");
  std::filesystem::create_directory_symlink(configured, dir.path() / "link");
  const std::string canonical = std::filesystem::canonical(configured).string();

  StartBefore(51);
  auto session = [&](const std::string& id, const std::string& options) {
    RZ_ASSERT_OK(pool().Exec("INSERT INTO agent_sessions (id, options) VALUES (?, ?)", id, options));
  };
  session("direct", R"({"working_directory": ")" + configured.string() + R"("})");
  session("through-link", R"({"working_directory": ")" + (dir.path() / "link").string() + R"("})");
  session("no-config", R"({"working_directory": ")" + (dir.path() / "plain").string() + R"("})");
  session("gone", R"({"working_directory": "/nonexistent/folder"})");
  session("empty", R"({"working_directory": ""})");
  session("broken", "{not json");
  RZ_ASSERT_OK(RunRest());

  EXPECT_THAT(printed_, HasSubstr("  trusted 1 existing session folder(s) with their current Claude config\n"));
  ASSERT_EQ(Count("SELECT COUNT(*) FROM trusted_workspaces"), 1);
  EXPECT_EQ(Text("SELECT path FROM trusted_workspaces"), canonical);
  EXPECT_EQ(Text("SELECT trusted_by FROM trusted_workspaces"), "grandfathered");
  EXPECT_TRUE(RE2::FullMatch(Text("SELECT fingerprint FROM trusted_workspaces"), "v2:[0-9a-f]{64}"));
  EXPECT_TRUE(RE2::FullMatch(Text("SELECT trusted_at FROM trusted_workspaces"), R"(.*\+00:00)"));
  EXPECT_THAT(Text("SELECT snapshot FROM trusted_workspaces"), HasSubstr(R"("path":")" + canonical + R"(")"));
}

TEST_F(MigrationTest, NoSessionFoldersTrustNothingAndPrintNothing) {
  StartBefore(51);
  RZ_ASSERT_OK(RunRest());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM trusted_workspaces"), 0);
  EXPECT_THAT(printed_, ::testing::Not(HasSubstr("existing session folder")));
}

}  // namespace
}  // namespace rezaza::database::testing

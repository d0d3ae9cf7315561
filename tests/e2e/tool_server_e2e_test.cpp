// The program's own tool server as the real Claude Code CLI meets it: every session
// registers `rezaza mcp-server` as "rezaza-tools", the CLI starts it, offers its tools to the
// model, and a tool call that the user approves returns what the tool server read from the
// program's database.
#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

namespace rezaza::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class ToolServerTest : public E2eTest {
 protected:
  // Stores an approved skill in the program's database (it runs; SQLite's WAL shares the file).
  void SeedSkill(const std::string& name, const std::string& body) {
    const auto db = home_.path() / ".claude" / "rezaza" / "rezaza.db";
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn,
                                 "INSERT INTO skills (id, name, description, scope, path, body, status, created_by, "
                                 "frontmatter_json, allowed_tools, model, agent, argument_hint) "
                                 "VALUES (?, ?, 'seeded', 'personal', '', ?, 'approved', 'user', '', '', '', '', '')",
                                 -1, &stmt, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(conn);
    const std::string id = base::NewUUID();
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, body.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(conn);
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
  }

  // Sends `prompt`, approves the permission question of `tool`, and waits for the turn's end.
  void CallApproved(SocketClient& ws, const std::string& id, const std::string& prompt, const std::string& tool) {
    ws.ClearFrames();
    ws.Send({{"type", "send_prompt"}, {"session_id", id}, {"prompt", prompt}});
    ASSERT_TRUE(ws.ReadUntil([](const json& f) { return IsType(f, "permission_request"); }, 60s)) << ws.FramesText();
    const json question = ws.frames().back();
    EXPECT_EQ(question.value("tool", ""), tool);
    ws.Send({{"type", "permission_response"},
             {"session_id", id},
             {"permission_id", question.value("permission_id", "")},
             {"approved", true}});
    ASSERT_TRUE(ws.ReadUntil([&](const json& f) { return IsStatus(f, id, "idle"); }, 60s)) << ws.FramesText();
  }
};

TEST_F(ToolServerTest, TheCliOffersTheToolsAndAnApprovedCallReadsTheDatabase) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string user = SignUpFirstUser();
  ASSERT_FALSE(user.empty());
  ASSERT_NO_FATAL_FAILURE(SeedSkill("e2e-skill", "Say the word $ARGUMENTS twice."));
  SocketClient* ws = Connect(user);
  ASSERT_TRUE(ws);
  const std::string id = CreateSession(*ws);
  ASSERT_FALSE(id.empty());

  ASSERT_NO_FATAL_FAILURE(CallApproved(*ws, id, R"(please call tool invoke_skill {"name":"e2e-skill","arguments":"kiwi"})",
                                       "mcp__rezaza-tools__invoke_skill"));
  // The model was offered exactly the tools the server serves: in `tools`, or, as this CLI
  // does with MCP tools, by name in its list of deferred tools.
  const auto requests = api_.MessageRequests();
  ASSERT_GE(requests.size(), 2u);
  const std::string& first = requests.front();
  std::set<std::string> offered;
  constexpr std::string_view kPrefix = "mcp__rezaza-tools__";
  for (std::size_t at = first.find(kPrefix); at != std::string::npos; at = first.find(kPrefix, at + 1)) {
    std::size_t end = at + kPrefix.size();
    while (end < first.size() && (std::islower(static_cast<unsigned char>(first[end])) || first[end] == '_')) ++end;
    offered.insert(first.substr(at + kPrefix.size(), end - at - kPrefix.size()));
  }
  EXPECT_EQ(offered, (std::set<std::string>{"accept_handover", "create_handover", "create_skill_from_handover",
                                           "get_current_session", "get_hook_status", "invoke_skill", "list_sessions",
                                           "list_skills", "recall_memories", "store_memory"}));
  // The tool's answer went back to the model and came out as the turn's text.
  EXPECT_THAT(requests.back(), HasSubstr("Say the word kiwi twice."));
  EXPECT_NE(ws->FramesText().find("Tool said: "), std::string::npos) << ws->FramesText();
  EXPECT_NE(ws->FramesText().find("Say the word kiwi twice."), std::string::npos) << ws->FramesText();

  ASSERT_NO_FATAL_FAILURE(CallApproved(*ws, id, "please call tool get_hook_status {}", "mcp__rezaza-tools__get_hook_status"));
  EXPECT_THAT(api_.MessageRequests().back(), HasSubstr("total_executions"));
}

}  // namespace
}  // namespace rezaza::e2e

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
using ::testing::Not;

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

  // Sends a gpu_launch, approves the CLI's own permission question, and answers the
  // program's approval question that follows with `answer` ("Approve" or "Deny").
  void LaunchGPU(SocketClient& ws, const std::string& id, const std::string& answer) {
    ws.ClearFrames();
    ws.Send({{"type", "send_prompt"},
             {"session_id", id},
             {"prompt", R"(please call tool gpu_launch {"tier":"starter","template_id":"t1"})"}});
    ASSERT_TRUE(ws.ReadUntil([](const json& f) { return IsType(f, "permission_request"); }, 60s)) << ws.FramesText();
    const json permission = ws.frames().back();
    EXPECT_EQ(permission.value("tool", ""), "mcp__rezaza-tools__gpu_launch");
    ws.Send({{"type", "permission_response"},
             {"session_id", id},
             {"permission_id", permission.value("permission_id", "")},
             {"approved", true}});
    ASSERT_TRUE(ws.ReadUntil([](const json& f) { return IsType(f, "user_question"); }, 60s)) << ws.FramesText();
    const json question = ws.frames().back();
    EXPECT_THAT(question.value("question", ""), HasSubstr("gpu_launch")) << question.dump();
    EXPECT_TRUE(question.value("requires_user", false)) << question.dump();
    ws.Send({{"type", "user_question_response"},
             {"session_id", id},
             {"question_id", question.value("question_id", "")},
             {"answers", json::array({answer})}});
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
    while (end < first.size() && (std::isalpha(static_cast<unsigned char>(first[end])) || first[end] == '_')) ++end;
    offered.insert(first.substr(at + kPrefix.size(), end - at - kPrefix.size()));
  }
  EXPECT_EQ(offered, (std::set<std::string>{"accept_handover", "create_handover", "create_skill_from_handover",
                                            "get_current_session", "get_hook_status", "invoke_skill", "list_sessions",
                                            "list_skills", "recall_memories", "store_memory", "Bash", "Read", "Write",
                                            "Edit", "Glob", "Grep", "deploy_app", "list_deployed_apps",
                                            "undeploy_app", "gpu_launch", "gpu_run", "gpu_push", "gpu_pull",
                                            "gpu_status", "gpu_stop", "gpu_terminate", "gpu_resume", "gpu_templates",
                                            "gpu_resize", "gpu_list_volumes", "gpu_create_volume", "gpu_delete_volume"}));
  // The tool's answer went back to the model and came out as the turn's text.
  EXPECT_THAT(requests.back(), HasSubstr("Say the word kiwi twice."));
  EXPECT_NE(ws->FramesText().find("Tool said: "), std::string::npos) << ws->FramesText();
  EXPECT_NE(ws->FramesText().find("Say the word kiwi twice."), std::string::npos) << ws->FramesText();

  ASSERT_NO_FATAL_FAILURE(CallApproved(*ws, id, "please call tool get_hook_status {}", "mcp__rezaza-tools__get_hook_status"));
  EXPECT_THAT(api_.MessageRequests().back(), HasSubstr("total_executions"));
}

// A GPU launch asks the signed-in user after the CLI's own question. A refusal reaches the
// agent as the guard's text; an approved launch that fails (no GPU sidecar here) gives its
// pod slot back, so the next launch is asked again instead of refused by the cap of one.
TEST_F(ToolServerTest, AGPULaunchAsksTheUserAndAFailedOneFreesItsSlot) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string user = SignUpFirstUser();
  ASSERT_FALSE(user.empty());
  SocketClient* ws = Connect(user);
  ASSERT_TRUE(ws);
  const std::string id = CreateSession(*ws);
  ASSERT_FALSE(id.empty());

  ASSERT_NO_FATAL_FAILURE(LaunchGPU(*ws, id, "Deny"));
  EXPECT_THAT(api_.MessageRequests().back(), HasSubstr("The user did not approve gpu_launch, so it was not run."));

  ASSERT_NO_FATAL_FAILURE(LaunchGPU(*ws, id, "Approve"));
  EXPECT_THAT(api_.MessageRequests().back(),
              HasSubstr("GPU sidecar not available: REZAZA_CONTROL_PLANE_URL environment variable is not set"));

  // Asked again, not refused by the cap.
  ASSERT_NO_FATAL_FAILURE(LaunchGPU(*ws, id, "Deny"));
  EXPECT_THAT(api_.MessageRequests().back(), Not(HasSubstr("GPU cap reached")));
  EXPECT_THAT(api_.MessageRequests().back(), HasSubstr("The user did not approve gpu_launch"));
}

}  // namespace
}  // namespace rezaza::e2e

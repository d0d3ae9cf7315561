// The program's own tool server as the real Claude Code CLI meets it: every session
// registers `rezaza mcp-server` as "rezaza-tools", the CLI starts it, offers its tools to the
// model, and a tool call that the user approves returns what the tool server read from the
// program's database.
#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "fixtures/vorn_standin/vorn_standin.h"

namespace rezaza::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A file of /proc/<pid>, whole; empty when unreadable.
std::string ProcFile(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + std::string(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The NUL-separated entries of a /proc file (cmdline, environ).
std::vector<std::string> ProcEntries(pid_t pid, std::string_view name) {
  std::vector<std::string> out;
  std::stringstream in(ProcFile(pid, name));
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
  return out;
}

std::map<std::string, std::string> Environment(pid_t pid) {
  std::map<std::string, std::string> env;
  for (const std::string& e : ProcEntries(pid, "environ")) env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  return env;
}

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

  // Sends `prompt`, approves the CLI's own permission question of `tool`, and answers the
  // program's approval question that follows with `answer` ("Approve" or "Deny").
  void CallAsked(SocketClient& ws, const std::string& id, const std::string& prompt, const std::string& tool,
                 const std::string& answer) {
    ws.ClearFrames();
    ws.Send({{"type", "send_prompt"}, {"session_id", id}, {"prompt", prompt}});
    ASSERT_TRUE(ws.ReadUntil([](const json& f) { return IsType(f, "permission_request"); }, 60s)) << ws.FramesText();
    const json permission = ws.frames().back();
    EXPECT_EQ(permission.value("tool", ""), "mcp__rezaza-tools__" + tool);
    ws.Send({{"type", "permission_response"},
             {"session_id", id},
             {"permission_id", permission.value("permission_id", "")},
             {"approved", true}});
    ASSERT_TRUE(ws.ReadUntil([](const json& f) { return IsType(f, "user_question"); }, 60s)) << ws.FramesText();
    const json question = ws.frames().back();
    EXPECT_THAT(question.value("question", ""), HasSubstr(tool)) << question.dump();
    EXPECT_TRUE(question.value("requires_user", false)) << question.dump();
    ws.Send({{"type", "user_question_response"},
             {"session_id", id},
             {"question_id", question.value("question_id", "")},
             {"answers", json::array({answer})}});
    ASSERT_TRUE(ws.ReadUntil([&](const json& f) { return IsStatus(f, id, "idle"); }, 60s)) << ws.FramesText();
  }
  // The running process among the sessions' whose command line holds `word`; 0 when none.
  pid_t ProcessWith(std::string_view word) {
    for (pid_t pid : ProcessesIn(work_.str())) {
      for (const std::string& arg : ProcEntries(pid, "cmdline"))
        if (arg == word) return pid;
    }
    return 0;
  }

  // Connects the stand-in's vorn instance as a browser on this machine does it; the
  // connection's id, 0 on failure.
  std::int64_t ConnectVorn(const std::string& user, const fixtures::VornStandIn& vorn) {
    platform::httpclient::Request start{.method = "POST", .url = server_->http_url("/api/connectors/vorn/oauth/start")};
    start.body = json{{"host", vorn.origin()}, {"return_to", "rezaza://connectors"}}.dump();
    start.headers.Set("Content-Type", "application/json");
    start.headers.Set("Authorization", "Bearer " + user);
    auto started = http_.Do(base::Background(), start);
    if (!started.ok() || started->status != 200) {
      ADD_FAILURE() << "oauth/start: " << (started.ok() ? started->body : started.error().message());
      return 0;
    }
    const json flow = json::parse(started->body);
    platform::httpclient::Request authorize{.method = "GET", .url = flow.value("authorize_url", "")};
    authorize.redirects = platform::httpclient::Redirects::kNone;
    auto redirect = http_.Do(base::Background(), authorize);
    if (!redirect.ok() || redirect->status != 302) {
      ADD_FAILURE() << "the stand-in did not redirect";
      return 0;
    }
    const std::string callback(redirect->headers.Get("Location"));
    const std::size_t code_at = callback.find("code=");
    if (code_at != std::string::npos)
      vorn_code_ = callback.substr(code_at + 5, callback.find('&', code_at) - code_at - 5);
    auto page = http_.Do(base::Background(), {.method = "GET", .url = callback});
    EXPECT_TRUE(page.ok() && page->status == 200) << (page.ok() ? page->body : page.error().message());
    platform::httpclient::Request status{
        .method = "GET",
        .url = server_->http_url("/api/connectors/vorn/oauth/status?state=" + flow.value("state", ""))};
    status.headers.Set("Authorization", "Bearer " + user);
    auto done = http_.Do(base::Background(), status);
    const json answer = done.ok() ? json::parse(done->body, nullptr, false) : json();
    EXPECT_EQ(answer.value("status", ""), "connected") << answer.dump();
    return answer.value("connection_id", std::int64_t{0});
  }

  void LaunchGPU(SocketClient& ws, const std::string& id, const std::string& answer) {
    CallAsked(ws, id, R"(please call tool gpu_launch {"tier":"starter","template_id":"t1"})", "gpu_launch", answer);
  }

  // The files under HOME (the database, logs, the CLI's transcripts and settings) that hold
  // `secret`, by path relative to HOME.
  std::vector<std::string> FilesHolding(const std::string& secret) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string path = it->path().string();
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find(secret) != std::string::npos) out.push_back(path.substr(home_.str().size()));
    }
    return out;
  }

  std::string vorn_code_;  // the authorization code of the last ConnectVorn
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

// A session bound to a vorn connection: the real CLI calls the platform's tools through
// the tool server and the loopback proxy. The platform sees the connection's own bearer
// token; the CLI, its MCP configuration and the tool server hold only the session's proxy
// token. A tool that deploys asks the signed-in user first (the guard the session engine
// installs in the connector), and only an approved call reaches the platform.
TEST_F(ToolServerTest, VornToolsReachThePlatformThroughTheProxyAlone) {
  fixtures::VornStandIn vorn({});
  ASSERT_EQ(vorn.error(), "");
  ASSERT_TRUE(vorn.Control({{"action", "add_tool"}, {"name", "site__deploy"}}));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string user = SignUpFirstUser();
  ASSERT_FALSE(user.empty());
  const std::int64_t connection = ConnectVorn(user, vorn);
  ASSERT_GT(connection, 0);
  SocketClient* ws = Connect(user);
  ASSERT_TRUE(ws);
  const std::string id = CreateSession(*ws, {{"vorn_connection_id", connection}});
  ASSERT_FALSE(id.empty());

  auto platform_calls = [&](const std::string& tool) {
    std::vector<json> calls;
    const json seen = vorn.Seen();
    for (const json& m : seen["mcp"])
      if (m.value("method", "") == "tools/call" && m["tool"] == tool) calls.push_back(m);
    return calls;
  };
  const std::size_t info_calls = platform_calls("vorn_connection_info").size();  // the details read at connecting
  ASSERT_NO_FATAL_FAILURE(
      CallApproved(*ws, id, "please call tool vorn_connection_info {}", "mcp__rezaza-tools__vorn_connection_info"));
  EXPECT_THAT(api_.MessageRequests().back(), HasSubstr("Stand-in Team"));
  const std::vector<json> calls = platform_calls("vorn_connection_info");
  ASSERT_GT(calls.size(), info_calls);

  const json issued = vorn.Seen()["issued"];
  ASSERT_FALSE(issued.empty());
  std::set<std::string> tokens;
  for (const json& t : issued) tokens.insert(t.get<std::string>());
  EXPECT_TRUE(calls.back()["authorized"].get<bool>());
  EXPECT_TRUE(tokens.contains(calls.back().value("bearer", ""))) << calls.back().dump();

  const pid_t cli = ProcessWith("--mcp-config");
  const pid_t tool_server = ProcessWith("mcp-server");
  ASSERT_GT(cli, 0);
  ASSERT_GT(tool_server, 0);
  const std::vector<std::string> args = ProcEntries(cli, "cmdline");
  const auto flag = std::find(args.begin(), args.end(), "--mcp-config");
  ASSERT_NE(flag + 1, args.end());
  std::ifstream config_file(*(flag + 1));
  std::stringstream config_text;
  config_text << config_file.rdbuf();
  const json config = json::parse(config_text.str(), nullptr, false);
  const json& tools_env = config["mcpServers"]["rezaza-tools"]["env"];
  ASSERT_TRUE(tools_env.is_object()) << config_text.str();

  const auto served = Environment(tool_server);
  const std::string proxy_token =
      served.contains("REZAZA_VORN_PROXY_TOKEN") ? served.at("REZAZA_VORN_PROXY_TOKEN") : "";
  EXPECT_EQ(proxy_token.size(), 64u);
  EXPECT_EQ(tools_env.value("REZAZA_VORN_PROXY_TOKEN", ""), proxy_token);
  EXPECT_EQ(tools_env.value("REZAZA_SESSION_ID", ""), id);
  EXPECT_THAT(tools_env.value("REZAZA_VORN_PROXY_URL", ""),
              ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/internal/vorn/mcp"));
  const std::string cli_env = ProcFile(cli, "environ");
  const std::string served_env = ProcFile(tool_server, "environ");
  for (const std::string& token : tokens) {
    EXPECT_EQ(cli_env.find(token), std::string::npos) << "the CLI's environment holds a vorn token";
    EXPECT_EQ(config_text.str().find(token), std::string::npos) << "the MCP configuration holds a vorn token";
    EXPECT_EQ(served_env.find(token), std::string::npos) << "the tool server's environment holds a vorn token";
  }

  // A deploying tool: refused, the platform never hears of it; approved, it runs there.
  ASSERT_NO_FATAL_FAILURE(CallAsked(*ws, id, "please call tool site__deploy {}", "site__deploy", "Deny"));
  EXPECT_THAT(api_.MessageRequests().back(), HasSubstr("The user did not approve site__deploy"));
  EXPECT_TRUE(platform_calls("site__deploy").empty());
  ASSERT_NO_FATAL_FAILURE(CallAsked(*ws, id, "please call tool site__deploy {}", "site__deploy", "Approve"));
  EXPECT_THAT(api_.MessageRequests().back(), HasSubstr("site__deploy called with {}"));
  const std::vector<json> deploys = platform_calls("site__deploy");
  ASSERT_EQ(deploys.size(), 1u);
  EXPECT_TRUE(tokens.contains(deploys[0].value("bearer", "")));

  // No token and no authorization code in a log line, an answer of the vorn API or a file at
  // rest (the database holds the tokens sealed; the code is never stored).
  platform::httpclient::Request overview{.method = "GET", .url = server_->http_url("/api/connectors/vorn/")};
  overview.headers.Set("Authorization", "Bearer " + user);
  auto listed = http_.Do(base::Background(), overview);
  ASSERT_TRUE(listed.ok() && listed->status == 200);
  ASSERT_FALSE(vorn_code_.empty());
  const std::string output = server_->Output();
  ASSERT_THAT(FilesHolding(id), ::testing::Not(::testing::IsEmpty()));  // the walk reads the database
  tokens.insert(vorn_code_);
  for (const std::string& secret : tokens) {
    EXPECT_EQ(output.find(secret), std::string::npos) << "the program's output holds a vorn secret";
    EXPECT_EQ(listed->body.find(secret), std::string::npos) << "the vorn overview holds a vorn secret";
    EXPECT_THAT(FilesHolding(secret), ::testing::IsEmpty()) << "a vorn secret in clear at rest";
  }
}

}  // namespace
}  // namespace rezaza::e2e

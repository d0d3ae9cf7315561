// The real Codex CLI, offline, with the program's tool server: `codex exec` starts the built
// `rezaza mcp-server` from its [mcp_servers.rezaza-tools] entry, offers its tools to the
// Responses API stand-in, runs the call the stand-in asks for, and hands the answer back.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/uuid.h"
#include "responses_api_standin.h"
#include "testing/temp_dir.h"

namespace rezaza::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// When the program could not be started, out holds the reason instead of its output, so a failed
// assertion that prints out is useful either way.
struct ProgramRun {
  std::string out;
  bool success = false;
};

ProgramRun RunProgram(const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
               std::chrono::seconds bound) {
  ProgramRun run;
  // Standard error is joined to standard output, so one read loop drains both and the child cannot
  // block on a second pipe that nobody reads. The price is that out may mix log lines with event
  // lines, which Exec has to sort out.
  auto child = base::Spawn({.path = path,
                            .args = std::move(args),
                            .env = std::move(env),
                            .stdout_mode = base::Stdio::kPipe,
                            .stderr_mode = base::Stdio::kStdout});
  if (!child.ok()) return {child.error().message(), false};
  char buf[65536];
  // Drained before the wait, until read returns 0 at the end or -1 on an error. Waiting first
  // could hang: a child whose output fills the pipe would never exit.
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
  auto status = child->WaitFor(bound);
  // A wait that fails and a child that ends badly both count as no success; the output gathered so
  // far is kept.
  run.success = status.ok() && status->success();
  return run;
}

class CodexToolServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing CLI shows up as
    // this one message.
    ASSERT_TRUE(fs::exists(REZAZA_REAL_CODEX)) << "the Codex CLI is not installed: run install-codex-cli";
    // The tool server's first run creates the database; then an approved skill goes in.
    const ProgramRun first = RunProgram(REZAZA_BIN, {"mcp-server"}, {"HOME=" + home_.string()}, 30s);
    ASSERT_TRUE(first.success) << first.out;
    sqlite3* conn = nullptr;
    // This has to be the file the first run made. sqlite3_open creates a missing file, so a wrong
    // path would only show later, as an insert into a table that does not exist.
    ASSERT_EQ(sqlite3_open((home_ / ".claude" / "rezaza" / "rezaza.db").c_str(), &conn), SQLITE_OK);
    // The body keeps $ARGUMENTS as a literal placeholder: it is filled in when the skill is
    // invoked, which is what the test looks for.
    const std::string insert =
        "INSERT INTO skills (id, name, description, scope, path, body, status, created_by, frontmatter_json, "
        "allowed_tools, model, agent, argument_hint) VALUES ('" + base::NewUUID() +
        "', 'codex-skill', 'seeded', 'personal', '', 'Say the word $ARGUMENTS twice.', 'approved', 'user', '', '', "
        "'', '', '')";
    char* err = nullptr;
    // EXPECT and not ASSERT, so that after a failed insert the message is still freed and the
    // connection closed. On success err stays null, which sqlite3_free accepts.
    EXPECT_EQ(sqlite3_exec(conn, insert.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(conn);
  }
  // One `codex exec --json` turn; returns its event lines.
  std::vector<Json> Exec(const std::string& prompt) {
    const ProgramRun run = RunProgram(REZAZA_REAL_CODEX,
                               {"exec", "--json", "--skip-git-repo-check", "-C", work_.string(), prompt},
                               codex_.Env(), 120s);
    EXPECT_TRUE(run.success) << run.out;
    std::vector<Json> events;
    std::size_t start = 0;
    // Takes only lines that end in a line feed; a last piece without one is dropped.
    for (std::size_t nl; (nl = run.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      // With exceptions off, text that is not JSON gives a discarded value, which is not an
      // object. That is how log lines from the joined standard error are skipped.
      Json line = Json::parse(run.out.substr(start, nl - start), nullptr, false);
      if (line.is_object()) events.push_back(std::move(line));
    }
    if (events.empty()) ADD_FAILURE() << run.out;
    return events;
  }

  // The completed MCP call items of the turn, as "server/tool status".
  static std::vector<std::string> ToolCalls(const std::vector<Json>& events) {
    std::vector<std::string> calls;
    for (const Json& e : events) {
      // The order of the two conditions matters: operator[] on a const object needs the key to
      // exist, so "item" is touched only once the type says the event has one.
      if (e.value("type", "") == "item.completed" && e["item"].value("type", "") == "mcp_tool_call") {
        calls.push_back(e["item"].value("server", "") + "/" + e["item"].value("tool", "") + " " +
                        e["item"].value("status", ""));
      }
    }
    return calls;
  }

  static std::string FinalMessage(const std::vector<Json>& events) {
    std::string text;
    for (const Json& e : events) {
      if (e.value("type", "") == "item.completed" && e["item"].value("type", "") == "agent_message") {
        // Later messages overwrite earlier ones, so the last one of the turn wins; a turn without
        // any gives an empty string.
        text = e["item"].value("text", "");
      }
    }
    return text;
  }

  fixtures::ResponsesApiStandIn standin_;
  testing::TempDir dir_;
  // The HOME written into the entry is spelled out from dir_ because home_ is not initialised yet.
  // It must name the same directory as home_, or the tool server would open another database
  // without the seeded skill. The approval mode lets calls run with nobody there to confirm them.
  // REZAZA_BIN must be a string literal, since it is joined to its neighbours at compile time.
  fixtures::OfflineCodexHome codex_{standin_, dir_.path(), "standin-model", "",
                                    R"([mcp_servers.rezaza-tools]
command = ")" REZAZA_BIN R"("
args = ["mcp-server"]
env = { HOME = ")" + (dir_.path() / "home").string() + R"(" }
default_tools_approval_mode = "approve"
)"};
  fs::path home_ = codex_.home();
  fs::path work_ = codex_.work();
};

TEST_F(CodexToolServerTest, ExecCallsTheToolServerAndGetsItsAnswer) {
  const auto events = Exec(R"(please call tool invoke_skill {"name":"codex-skill","arguments":"kiwi"})");
  // Equality with a one-element list also rules out a second or repeated call.
  EXPECT_EQ(ToolCalls(events), std::vector<std::string>{"rezaza-tools/invoke_skill completed"}) << Json(events).dump();
  // The tool's answer (the skill with its arguments put in) went back to the model.
  const std::string answer = FinalMessage(events);
  EXPECT_TRUE(answer.starts_with("Tool said: ")) << answer;
  // The seeded body "Say the word $ARGUMENTS twice." with the argument kiwi.
  EXPECT_NE(answer.find("Say the word kiwi twice."), std::string::npos) << answer;

  // The model was offered every tool the server serves.
  const auto requests = standin_.ResponseRequests();
  // At least one request with the prompt and one that carries the tool's answer back. It is fatal
  // because front() below needs an element.
  ASSERT_GE(requests.size(), 2u);
  std::set<std::string> offered;
  const Json first = Json::parse(requests.front(), nullptr, false);
  // This CLI offers an MCP server's tools inside a namespace of their own.
  for (const Json& t : first.value("tools", Json::array())) {
    // The hyphen of rezaza-tools has become an underscore in the namespace name. Everything else
    // Codex offers, such as tools of its own, is passed over.
    if (t.value("type", "") != "namespace" || t.value("name", "") != "mcp__rezaza_tools") continue;
    for (const Json& tool : t.value("tools", Json::array())) offered.insert(tool.value("name", ""));
  }
  // Sets, so neither order nor repeats count here; the order is checked in protocol_test.cpp,
  // whose list holds the same names. A newly served tool has to go into both.
  EXPECT_EQ(offered, (std::set<std::string>{"accept_handover", "create_handover", "create_skill_from_handover",
                                            "get_current_session", "get_hook_status", "invoke_skill", "list_sessions",
                                            "list_skills", "recall_memories", "store_memory", "Bash", "Read", "Write",
                                            "Edit", "Glob", "Grep", "deploy_app", "list_deployed_apps",
                                            "undeploy_app", "gpu_launch", "gpu_run", "gpu_push", "gpu_pull",
                                            "gpu_status", "gpu_stop", "gpu_terminate", "gpu_resume", "gpu_templates",
                                            "gpu_resize", "gpu_list_volumes", "gpu_create_volume",
                                            "gpu_delete_volume"}))
      << first["tools"].dump();

  // A second, separate Codex process on the same home, this time with an empty argument object.
  const auto hooks = Exec("please call tool get_hook_status {}");
  EXPECT_EQ(ToolCalls(hooks), std::vector<std::string>{"rezaza-tools/get_hook_status completed"}) << Json(hooks).dump();
  // Only the key is looked for, so the test does not depend on how many executions are recorded.
  EXPECT_NE(FinalMessage(hooks).find("total_executions"), std::string::npos) << Json(hooks).dump();
}

}  // namespace
}  // namespace rezaza::mcp

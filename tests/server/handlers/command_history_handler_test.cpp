// The command-history and database routes over loopback HTTP.
#include <thread>

#include <gtest/gtest.h>

#include "analytics_fixture.h"

namespace rezaza::server::handlers {
namespace {

using testing_analytics::AnalyticsServerTest;
using testing_analytics::AnalyticsCaller;
using testing_analytics::json;
using testing_analytics::Reply;

// Both helpers record through the HTTP routes and not the repository, so each call also runs the
// handler's side effects, such as the hub event and the background statistics.
class CommandHistoryTest : public AnalyticsServerTest {
 protected:
  // Returns the new row's ID, or 0 when the reply has no "id" field.
  std::int64_t RecordShell(const std::string& session, const std::string& command) {
    Reply r = Do("POST", "/api/commands/shell", json{{"session_id", session}, {"command", command}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body.value("id", std::int64_t{0});
  }
  std::int64_t RecordTool(const std::string& session, const std::string& tool) {
    Reply r = Do("POST", "/api/commands/claude",
                 json{{"session_id", session}, {"tool_name", tool}, {"success", true}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body.value("id", std::int64_t{0});
  }
};

TEST_F(CommandHistoryTest, RecordingChecksItsBodyAndFillsInTheModel) {
  Start();
  struct Case {
    std::string path, body, error;
  };
  // The body is decoded before its fields are checked. The "exit_code" case also lacks session_id
  // and command, yet the answer is "invalid request body", since the wrong type is found first. A
  // JSON array is valid JSON but still refused, because an object is expected.
  for (const Case& c : std::vector<Case>{
           {"/api/commands/shell", "", "invalid request body"},
           {"/api/commands/shell", "[1]", "invalid request body"},
           {"/api/commands/shell", R"({"exit_code":"zero"})", "invalid request body"},
           {"/api/commands/shell", "{}", "session_id and command are required"},
           {"/api/commands/shell", R"({"session_id":"s"})", "session_id and command are required"},
           {"/api/commands/claude", "{}", "session_id and tool_name are required"},
           {"/api/commands/claude", "x", "invalid request body"},
       }) {
    Reply r = Do("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.json_body, (json{{"error", c.error}})) << c.body;
  }

  // No model is sent, so the stored row must get the placeholders checked below. They differ in
  // case: "Unknown" for the name, "unknown" for the provider.
  Reply r = Do("POST", "/api/commands/shell",
               json{{"session_id", "s1"}, {"command", "ls -la"}, {"exit_code", 0}, {"cwd", "/w"}, {"branch", "main"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["status"], "recorded");
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, repo_->ShellCommand.GetShellCommands({}));
  // A single row also proves that none of the refused bodies above was stored.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(r.json_body["id"], stored[0].ID);
  EXPECT_EQ(stored[0].ModelName, "Unknown");
  EXPECT_EQ(stored[0].ModelProvider, "unknown");
  EXPECT_EQ(stored[0].WorkingDirectory, "/w");
  EXPECT_EQ(stored[0].GitBranch, "main");
  EXPECT_EQ(stored[0].ExitCode, 0);

  // The request names a model but no provider, so "anthropic" must be filled in on the server's
  // side.
  Reply tool = Do("POST", "/api/commands/claude",
                  json{{"session_id", "s1"}, {"tool_name", "Read"}, {"model_name", "claude-opus"}}.dump());
  ASSERT_EQ(tool.status, 200) << tool.body;
  RZ_ASSERT_OK_AND_ASSIGN(auto tools, repo_->ClaudeCommand.GetClaudeCommands({}));
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].ModelProvider, "anthropic");

  auto events = hub_.Events();
  // Two events for two accepted requests: refused ones broadcast nothing. Both kinds share the
  // event name, and the "type" field tells them apart.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "command_recorded");
  EXPECT_EQ(events[0].second["type"], "shell");
  EXPECT_EQ(events[0].second["data"]["command"], "ls -la");
  EXPECT_EQ(events[1].second["type"], "claude");
}

TEST_F(CommandHistoryTest, MergedHistoryTakesTheLimitFromEachStoreNewestFirst) {
  Start();
  // The merged order depends on when each record was made, so the short sleeps keep neighbours
  // apart in time; without them two records could tie and the alternating order would not be
  // certain.
  for (int i = 0; i < 12; ++i) {
    RecordShell("conv", "cmd" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    RecordTool("conv", "Tool" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // This is the newest record of all, so it would show up at the top if the conversation filter
  // were not applied.
  RecordShell("other", "elsewhere");
  Reply r = Do("GET", "/api/history/all?limit=10&conversation_id=conv");
  ASSERT_EQ(r.status, 200) << r.body;
  // The limit applies to each store before merging: 10 of the 12 shell commands plus 10 of the 12
  // tool calls give 20, twice the limit asked for.
  ASSERT_EQ(r.json_body["count"], 20);
  const json& h = r.json_body["history"];
  ASSERT_EQ(h.size(), 20u);
  for (std::size_t i = 0; i < h.size(); ++i) {
    // Newest first, alternating as they were recorded: Tool11, cmd11, Tool10, ...
    const int n = 11 - static_cast<int>(i / 2);
    // Each pair of entries shares one number. For i = 5, n = 11 - 2 = 9 and i is odd, so the entry
    // is cmd9; the last, i = 19, gives cmd2, which leaves out the oldest two of each kind.
    EXPECT_EQ(h[i]["type"], i % 2 == 0 ? "claude" : "shell") << i;
    EXPECT_EQ(h[i]["conversation_id"], "conv");
    if (i % 2 == 0) {
      EXPECT_EQ(h[i]["content"]["tool_name"], "Tool" + std::to_string(n)) << i;
    } else {
      EXPECT_EQ(h[i]["content"]["command"], "cmd" + std::to_string(n)) << i;
    }
  }
  EXPECT_FALSE(h[0].contains("session_name"));
  EXPECT_EQ(r.json_body["query"]["Limit"], 10);
  EXPECT_EQ(r.json_body["query"]["ConversationID"], "conv");
}

TEST_F(CommandHistoryTest, LimitsOffsetsAndEmptyLists) {
  Start();
  Reply empty = Do("GET", "/api/history/shell");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // An empty list is sent as null and not as [], so clients must handle both.
  EXPECT_TRUE(empty.json_body["commands"].is_null());
  EXPECT_EQ(empty.json_body["count"], 0);
  EXPECT_EQ(empty.json_body["query"]["Limit"], 100);
  EXPECT_EQ(empty.json_body["query"]["Offset"], 0);
  EXPECT_TRUE(Do("GET", "/api/history/all").json_body["history"].is_null());
  // Five more than the default limit of 100, so that a capped reply can be told from an uncapped
  // one.
  for (int i = 0; i < 105; ++i) RecordShell("c", "echo " + std::to_string(i));
  struct Case {
    std::string query;
    int count;
    int limit_echo;
  };
  // Zero and negative limits lift the cap, and the query echo repeats them unchanged. Text that is
  // not a number falls back to 100. Offset 104 of 105 rows leaves one, whatever the limit of 3
  // allows. "%2B7" decodes to "+7", which is read as 7; a bare plus sign could be decoded as a
  // space.
  for (const Case& c : std::vector<Case>{{"", 100, 100},
                                         {"?limit=0", 105, 0},
                                         {"?limit=-5", 105, -5},
                                         {"?limit=abc", 100, 100},
                                         {"?limit=3&offset=104", 1, 3},
                                         {"?limit=%2B7", 7, 7}}) {
    Reply r = Do("GET", "/api/history/shell" + c.query);
    EXPECT_EQ(r.json_body["count"], c.count) << c.query;
    EXPECT_EQ(r.json_body["query"]["Limit"], c.limit_echo) << c.query;
  }
  // The statistics are updated in the background.
  database::WaitForCommandStats();
  Reply stats = Do("GET", "/api/history/stats?type=shell");
  // The 105 commands differ in their arguments but are counted under their first word, giving one
  // row for "echo".
  ASSERT_EQ(stats.json_body["count"], 1);
  EXPECT_EQ(stats.json_body["stats"][0]["command_name"], "echo");
  EXPECT_EQ(stats.json_body["stats"][0]["execution_count"], 105);
  // Leaving out the type does not mean all types: the reply is empty although shell statistics
  // exist.
  Reply untyped = Do("GET", "/api/history/stats");
  EXPECT_TRUE(untyped.json_body["stats"].is_null());
  EXPECT_EQ(untyped.json_body["count"], 0);
  Reply tools = Do("GET", "/api/history/claude?tool_name=Read");
  EXPECT_TRUE(tools.json_body["commands"].is_null());
  EXPECT_EQ(tools.json_body["query"]["ToolName"], "Read");
}

TEST_F(CommandHistoryTest, DeletingAllHistoryNeedsAUserAndEndsLiveSessionsFirst) {
  StoreSession("active", 2, 0);
  // The value -1 means the callback has not run, which no real row count can be mistaken for.
  std::int64_t sessions_at_end_call = -1;
  AnalyticsOptions options;
  // The callback counts the session rows at the moment it is called, which is how the test sees
  // the order of the steps. It writes to a local variable by reference, so it must not run after
  // the test body has ended.
  options.end_live_sessions = [this, &sessions_at_end_call]() -> base::Status {
    auto row = db_->GetDB().QueryRow("SELECT COUNT(*) FROM agent_sessions");
    if (row) (void)row->Scan(sessions_at_end_call);
    return base::OkStatus();
  };
  Start(std::move(options));
  RecordShell("s", "ls");
  RecordTool("s", "Bash");

  // The API key passes for reading but not here. The untouched -1 shows that the refusal comes
  // before live sessions are ended, so a refused request has no side effects.
  Reply refused = Do("DELETE", "/api/history", "", AnalyticsCaller::kAPIKey);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json_body["error"], "Deleting all history requires a signed-in user");
  EXPECT_EQ(sessions_at_end_call, -1);

  Reply r = Do("DELETE", "/api/history");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["status"], "cleared");
  EXPECT_EQ(r.json_body["message"],
            "All history (shell commands, Claude commands, agent sessions and their messages) has been deleted and "
            "the database vacuumed");
  EXPECT_EQ(sessions_at_end_call, 1);  // ended while its row was still there
  RZ_ASSERT_OK_AND_ASSIGN(auto left, repo_->ShellCommand.GetShellCommands({}));
  EXPECT_TRUE(left.empty());
  // The sessions table is counted directly, to confirm that the row seen by the callback is now
  // gone.
  auto row = db_->GetDB().QueryRow("SELECT COUNT(*) FROM agent_sessions");
  std::int64_t n = -1;
  ASSERT_TRUE(row.ok());
  RZ_ASSERT_OK(row->Scan(n));
  EXPECT_EQ(n, 0);
  // The recordings above sent events of their own, so only the last one is looked at.
  EXPECT_EQ(hub_.Events().back().first, "history_cleared");
  EXPECT_EQ(hub_.Events().back().second, (json{{"message", "All history deleted and database vacuumed"}}));
}

TEST_F(CommandHistoryTest, AFailureToEndLiveSessionsDeletesNothing) {
  AnalyticsOptions options;
  // The callback's error text must reach the client behind the handler's prefix, and the clearing
  // must stop at that point.
  options.end_live_sessions = []() -> base::Status { return base::Error("session s1 did not stop"); };
  Start(std::move(options));
  RecordShell("s", "ls");
  Reply r = Do("DELETE", "/api/history");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json_body, (json{{"error", "failed to end live sessions: session s1 did not stop"}, {"status", "failed"}}));
  RZ_ASSERT_OK_AND_ASSIGN(auto left, repo_->ShellCommand.GetShellCommands({}));
  // The recorded command survives, so ending the sessions has to succeed before anything is
  // deleted.
  EXPECT_EQ(left.size(), 1u);
}

TEST_F(CommandHistoryTest, DatabaseStatistics) {
  Start();
  RecordShell("s", "ls");
  // Unlike deleting the history, reading the statistics is open to a caller with the API key.
  Reply r = Do("GET", "/api/db/stats", "", AnalyticsCaller::kAPIKey);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["stats"]["shell_commands_count"], 1);
  EXPECT_EQ(r.json_body["stats"]["claude_commands_count"], 0);
  ASSERT_TRUE(r.json_body["stats"]["db_size_bytes"].is_number());
  // The size varies from run to run, so the readable form is checked against the byte count in the
  // same reply.
  EXPECT_EQ(r.json_body["stats"]["db_size_human"], FormatBytes(r.json_body["stats"]["db_size_bytes"].get<std::int64_t>()));
  EXPECT_EQ(r.json_body["db_path"], db_->Path());
}

}  // namespace
}  // namespace rezaza::server::handlers

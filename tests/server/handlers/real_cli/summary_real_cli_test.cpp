// The summary route over loopback HTTP with the real Claude Code CLI as the live session's
// agent, against the Messages API stand-in: the model receives the summary prompt as it is
// written, and its answer becomes the summary.
#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../agent_session_fixture.h"
#include "messages_api_standin.h"

namespace rezaza::server::handlers::testing_sessions {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrompt =
    "Please create a concise handoff summary for this conversation session.\n\nAnalyze what has been accomplished in "
    "this session and create a 2-3 sentence summary that:\n1. States what was accomplished or what we worked on\n2. "
    "Mentions key tasks or outcomes\n3. Provides essential context for continuing this work in a new session\n\nFocus "
    "on actionable information that would help another agent (or yourself in a new session) understand what was done "
    "and what might come next. Be concise but informative.\n\nRespond ONLY with the summary text, no additional "
    "commentary or formatting.";

class SummaryRealCliTest : public AgentSessionServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(REZAZA_REAL_CLAUDE))
        << "the Claude Code CLI is not installed; run tests/sdk/claude/real_cli/install-claude-cli";
    AgentSessionServerTest::SetUp();
    cli_path_ = REZAZA_REAL_CLAUDE;
    // The first start of the CLI is slow; the route's own bounds stay as they are.
    configure_ = [](AgentSessionHandlerOptions& o) { o.summary_waits = {.collector = 90s, .wait = 95s}; };
  }

  fixtures::MessagesApiStandIn api_;
  fixtures::ScopedOfflineCliEnv offline_{api_.base_url()};
};

TEST_F(SummaryRealCliTest, TheModelGetsThePromptAndItsAnswerIsTheSummary) {
  const std::string id = AddSession({.options = json{{"working_directory", WorkDir()}}.dump()});
  {
    auto lock = db_->WriteLock();
    RZ_ASSERT_OK(db_->GetDB().Exec(
        "INSERT INTO agent_messages (id, session_id, sequence, role, content, timestamp) "
        "VALUES (?, ?, 1, 'user', 'Fix the parser', CURRENT_TIMESTAMP)",
        base::NewUUID(), id));
  }
  Start(SessionCaller::kUser);
  Reply r = Do("POST", "/api/agent/sessions/" + id + "/summarize");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["summary"], "Hello from the stand-in.");
  EXPECT_EQ(r.json_body["metadata"]["message_count"], 1);

  const std::vector<std::string> requests = api_.MessageRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests.back(), ::testing::HasSubstr(json(std::string(kPrompt)).dump()));
  // The prompt was silent: the session's stored messages are the one before and the answer.
  RZ_ASSERT_OK_AND_ASSIGN(auto page, sessions_->Storage()->GetMessages(id, 10, 0));
  for (const auto& m : page.first) EXPECT_NE(m.Content, kPrompt);
}

}  // namespace
}  // namespace rezaza::server::handlers::testing_sessions

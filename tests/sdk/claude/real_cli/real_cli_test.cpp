// The driver against the real Claude Code CLI, with the Messages API stand-in in place of
// the model: what the client sends must be what the CLI understands, and what the CLI prints
// must come back as the typed messages the callers rely on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "messages_api_standin.h"
#include "sdk/claude/client.h"
#include "sdk/claude/one_shot_query.h"
#include "sdk/claude/types/errors.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::sdk::claude {
namespace {

using types::JsonValue;
using types::MessagePtr;

// Each wait is bounded so that a CLI that stops talking fails the test instead of hanging it.
constexpr auto kGuard = std::chrono::seconds(90);

class RealCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(REZAZA_REAL_CLAUDE))
        << "the Claude Code CLI is not installed; run tests/sdk/claude/real_cli/install-claude-cli";
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kGuard);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override { cancel_(); }

  std::shared_ptr<types::ClaudeAgentOptions> Options() {
    auto options = types::NewClaudeAgentOptions();
    options->WithCLIPath(REZAZA_REAL_CLAUDE)
        .WithCWD(work_.str())
        .WithEnv({{"HOME", home_.path().string()},
                  {"ANTHROPIC_BASE_URL", api_.base_url()},
                  {"ANTHROPIC_API_KEY", "sk-ant-test-dummy"},
                  {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                  {"DISABLE_TELEMETRY", "1"},
                  {"DISABLE_AUTOUPDATER", "1"},
                  {"DISABLE_ERROR_REPORTING", "1"},
                  {"CLAUDE_CODE_MAX_RETRIES", "1"}});
    return options;
  }

  std::unique_ptr<Client> Connected(std::shared_ptr<types::ClaudeAgentOptions> options) {
    auto client = NewClient(ctx_, std::move(options));
    EXPECT_TRUE(client.has_value()) << client.error().message();
    if (!client) return nullptr;
    auto connected = (*client)->Connect(ctx_);
    EXPECT_TRUE(connected.has_value()) << connected.error().message();
    return connected ? std::move(*client) : nullptr;
  }

  // The messages of one turn until its queue closes.
  std::vector<MessagePtr> Turn(Client& client) {
    std::vector<MessagePtr> out;
    auto turn = client.ReceiveResponse(ctx_);
    while (auto msg = turn->Receive()) out.push_back(*msg);
    return out;
  }

  template <class T>
  static std::vector<const T*> All(const std::vector<MessagePtr>& messages) {
    std::vector<const T*> out;
    for (const auto& m : messages) {
      if (const auto* t = dynamic_cast<const T*>(m.get())) out.push_back(t);
    }
    return out;
  }

  static std::string Texts(const std::vector<MessagePtr>& messages) {
    std::string out;
    for (const auto* a : All<types::AssistantMessage>(messages)) {
      for (const auto& block : a->Content) {
        if (const auto* t = dynamic_cast<const types::TextBlock*>(block.get())) out += t->Text;
      }
    }
    return out;
  }

  // The tool results the CLI reported back in user messages.
  static std::vector<const types::ToolResultBlock*> ToolResults(const std::vector<MessagePtr>& messages) {
    std::vector<const types::ToolResultBlock*> out;
    for (const auto* u : All<types::UserMessage>(messages)) {
      if (const auto* blocks = std::get_if<types::ContentBlocks>(&u->Content)) {
        for (const auto& block : *blocks) {
          if (const auto* r = dynamic_cast<const types::ToolResultBlock*>(block.get())) out.push_back(r);
        }
      }
    }
    return out;
  }

  rezaza::testing::TempHome home_;
  rezaza::testing::TempDir work_;
  fixtures::MessagesApiStandIn api_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
};

TEST_F(RealCliTest, PlainTextTurn) {
  auto client = Connected(Options());
  ASSERT_NE(client, nullptr);
  RZ_ASSERT_OK(client->Query(ctx_, "hello"));
  auto messages = Turn(*client);
  ASSERT_FALSE(messages.empty());
  auto systems = All<types::SystemMessage>(messages);
  ASSERT_FALSE(systems.empty());
  EXPECT_TRUE(systems.front()->IsInit());
  EXPECT_EQ(Texts(messages), "Hello from the stand-in.");
  const auto* result = dynamic_cast<const types::ResultMessage*>(messages.back().get());
  ASSERT_NE(result, nullptr) << messages.back()->GetMessageType();
  EXPECT_FALSE(result->IsError);
  EXPECT_FALSE(result->SessionID.empty());
  EXPECT_EQ(result->Result, "Hello from the stand-in.");
  RZ_EXPECT_OK(client->Close(ctx_));
}

TEST_F(RealCliTest, AllowedToolWritesTheFile) {
  auto options = Options();
  std::mutex mu;
  std::vector<std::string> asked;
  options->WithCanUseTool([&](const base::ContextPtr&, const std::string& tool, const JsonValue& input,
                              const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    std::lock_guard lock(mu);
    asked.push_back(tool + " " + input.get().value("command", ""));
    return types::PermissionResultAllow{.Behavior = "allow"};
  });
  auto client = Connected(options);
  ASSERT_NE(client, nullptr);
  RZ_ASSERT_OK(client->Query(ctx_, "please make a file"));
  auto messages = Turn(*client);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, std::vector<std::string>{"Bash echo hi > made-by-tool.txt && cat made-by-tool.txt"});
  }
  std::ifstream made(work_.path() / "made-by-tool.txt");
  std::string content;
  std::getline(made, content);
  EXPECT_EQ(content, "hi");
  auto results = ToolResults(messages);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0]->IsError, true);
  EXPECT_EQ(Texts(messages), "Tool said: hi");
  ASSERT_NE(dynamic_cast<const types::ResultMessage*>(messages.back().get()), nullptr);
  RZ_EXPECT_OK(client->Close(ctx_));
}

TEST_F(RealCliTest, DeniedToolTellsTheModel) {
  auto options = Options();
  options->WithCanUseTool([](const base::ContextPtr&, const std::string&, const JsonValue&,
                             const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    return types::PermissionResultDeny{.Behavior = "deny", .Message = "Denied by the test"};
  });
  auto client = Connected(options);
  ASSERT_NE(client, nullptr);
  RZ_ASSERT_OK(client->Query(ctx_, "please make a file"));
  auto messages = Turn(*client);
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "made-by-tool.txt"));
  auto results = ToolResults(messages);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->IsError, true);
  EXPECT_NE(Texts(messages).find("Denied by the test"), std::string::npos) << Texts(messages);
  ASSERT_NE(dynamic_cast<const types::ResultMessage*>(messages.back().get()), nullptr);
  RZ_EXPECT_OK(client->Close(ctx_));
}

TEST_F(RealCliTest, InterruptEndsTheTurnAndTheNextTurnWorks) {
  auto client = Connected(Options());
  ASSERT_NE(client, nullptr);
  RZ_ASSERT_OK(client->Query(ctx_, "please be slow"));
  auto turn = client->ReceiveResponse(ctx_);
  ASSERT_TRUE(api_.WaitForSlowAnswer(60));
  RZ_ASSERT_OK(client->Interrupt(ctx_));
  ASSERT_TRUE(api_.WaitForSlowAnswerAbandoned(30)) << "the model request went on after the interrupt";
  std::vector<MessagePtr> messages;
  while (auto msg = turn->Receive()) messages.push_back(*msg);
  ASSERT_FALSE(messages.empty());
  ASSERT_NE(dynamic_cast<const types::ResultMessage*>(messages.back().get()), nullptr);

  RZ_ASSERT_OK(client->Query(ctx_, "hello again"));
  auto next = Turn(*client);
  EXPECT_EQ(Texts(next), "Hello from the stand-in.");
  RZ_EXPECT_OK(client->Close(ctx_));
}

TEST_F(RealCliTest, TwoTurnsOnOneClientShareTheSession) {
  auto client = Connected(Options());
  ASSERT_NE(client, nullptr);
  std::vector<std::string> sessions;
  for (const char* prompt : {"hello", "hello again"}) {
    RZ_ASSERT_OK(client->Query(ctx_, prompt));
    auto messages = Turn(*client);
    EXPECT_EQ(Texts(messages), "Hello from the stand-in.") << prompt;
    const auto* result = dynamic_cast<const types::ResultMessage*>(messages.back().get());
    ASSERT_NE(result, nullptr) << prompt;
    sessions.push_back(result->SessionID);
  }
  EXPECT_EQ(sessions[0], sessions[1]);
  // The second request carried the whole conversation.
  auto requests = api_.MessageRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().find("hello again"), std::string::npos);
  EXPECT_NE(requests.back().find("Hello from the stand-in."), std::string::npos);
  RZ_EXPECT_OK(client->Close(ctx_));
}

TEST_F(RealCliTest, OneShotQuery) {
  RZ_ASSERT_OK_AND_ASSIGN(auto q, QueryOnce(ctx_, "hello", Options()));
  std::vector<MessagePtr> messages;
  while (auto msg = q->Messages()->Receive()) messages.push_back(*msg);
  EXPECT_EQ(Texts(messages), "Hello from the stand-in.");
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(dynamic_cast<const types::ResultMessage*>(messages.back().get()), nullptr);
}

TEST_F(RealCliTest, ResumingAnUnknownConversationFailsConnectInsteadOfHanging) {
  const std::string session = "00000000-0000-4000-8000-000000000000";
  auto options = Options();
  options->WithResume(session);
  RZ_ASSERT_OK_AND_ASSIGN(auto client, NewClient(ctx_, options));
  // The CLI prints that it cannot find the conversation and exits without answering
  // "initialize".
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, client->Connect(ctx_));
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(types::IsControlProtocolError(err));
  EXPECT_TRUE(err.message().starts_with("failed to initialize control protocol: initialization failed: ") &&
              err.message().find(Query::kLoopEndedMessage) != std::string::npos)
      << err.message();
  EXPECT_FALSE(base::IsDeadlineExceeded(err));
  // When the transport has read the CLI's complaint by then, it is the cause.
  if (const auto* found = base::FindDetail<types::SessionNotFoundError>(err)) {
    EXPECT_EQ(found->SessionID, session);
  }
}

}  // namespace
}  // namespace rezaza::sdk::claude

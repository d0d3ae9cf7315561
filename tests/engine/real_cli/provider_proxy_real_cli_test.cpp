// Claude Code CLI launches through the loopback credential proxy, with the real CLI against
// the Messages API stand-in: the stand-in gets the stored key and never the token, the CLI's
// own environment (as its Bash tool prints it) holds the token and no real key of either family, streamed answers pass
// through live, and the program's log names neither key nor token.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/uuid.h"
#include "connectors/crypto.h"
#include "credproxy/server.h"
#include "credproxy/token.h"
#include "database/repository.h"
#include "engine/provider_proxy.h"
#include "engine/real_cli/real_cli_session_test.h"
#include "engine/session_manager.h"
#include "engine/session_storage.h"
#include "logging/logger.h"
#include "policy/always_allow_rule.h"
#include "sdk/claude/client.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
namespace types = sdk::claude::types;

constexpr std::string_view kStoredKey = "sk-ant-stored-real-key-0001";
// Inherited credentials of both families that no launch may pass on.
constexpr std::string_view kInheritedAuthToken = "sk-ant-inherited-auth-token";
constexpr std::string_view kInheritedClaudeKey = "sk-claude-inherited-key";
constexpr std::string_view kInheritedOpenAIKey = "sk-openai-inherited-key";

// The "NAME=value" lines of an `env` dump; a later line of a name wins.
std::map<std::string, std::string> EnvLines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

class ProxiedClaudeRealCliTest : public testing::RealCliSessionTest {
 protected:
  void SetUp() override {
    RealCliSessionTest::SetUp();
    if (HasFatalFailure()) return;
    RZ_ASSERT_OK(logging::Initialize(logs_.str(), /*verbose=*/true));
    repo_ = database::NewRepository(*db_, connectors::ConnectorKey(std::string(32, 'k')));
    database::ProviderConfig row;
    row.ProviderID = "claude";
    row.Name = "Claude";
    row.APIKey = std::string(kStoredKey);
    RZ_ASSERT_OK(repo_->Provider.SaveProvider(row));
    manager_ = NewSessionManager(Config{.Model = "claude-sonnet-4-5"}, db_->GetDB(), repo_.get());
    manager_->SetCLIPathForTesting(REZAZA_REAL_CLAUDE);
    RZ_ASSERT_OK_AND_ASSIGN(
        auto proxy,
        credproxy::Start(
            [m = manager_.get()](const base::ContextPtr& ctx, std::string_view id, credproxy::Kind kind) {
              return m->ResolveProviderUpstream(ctx, id, kind);
            },
            0));
    proxy_ = std::shared_ptr<credproxy::Server>(std::move(proxy));
    manager_->SetProviderProxy(proxy_);
  }
  void TearDown() override {
    if (manager_) manager_->Close();
    if (proxy_) RZ_EXPECT_OK(proxy_->Close());
    manager_.reset();
    repo_.reset();
    logging::ResetForTesting();
    RealCliSessionTest::TearDown();
  }

  std::string Log() { return base::ReadFile(logging::GetLogFilePath()).value_or(""); }

  // The program's log names neither the stored key nor any form of the session's token.
  void ExpectLogClean(const std::string& id) {
    const std::string log = Log();
    const std::string token = credproxy::MintToken(id, credproxy::Kind::kAnthropic);
    EXPECT_THAT(log, HasSubstr("through the provider proxy")) << "the launch's own line is in the log";
    EXPECT_THAT(log, Not(HasSubstr(kStoredKey)));
    EXPECT_THAT(log, Not(HasSubstr(credproxy::Mac(id, credproxy::Kind::kAnthropic))));
    EXPECT_THAT(log, Not(HasSubstr(credproxy::kTokenPrefix)));
    EXPECT_THAT(log, Not(HasSubstr(token)));
  }

  rezaza::testing::TempDir logs_;
  rezaza::testing::ScopedEnv auth_{"ANTHROPIC_AUTH_TOKEN", std::string(kInheritedAuthToken)};
  rezaza::testing::ScopedEnv claude_{"CLAUDE_API_KEY", std::string(kInheritedClaudeKey)};
  rezaza::testing::ScopedEnv openai_{"OPENAI_API_KEY", std::string(kInheritedOpenAIKey)};
  std::unique_ptr<database::Repository> repo_;
  std::unique_ptr<SessionManager> manager_;
  std::shared_ptr<credproxy::Server> proxy_;
};

TEST_F(ProxiedClaudeRealCliTest, TheStandInGetsTheStoredKeyAndTheCLIOnlyTheToken) {
  const std::string id = base::NewUUID();
  std::string dump;  // the CLI's environment as its Bash tool printed it
  SessionOptions options{.WorkingDirectory = work_.str()};
  // The stand-in's Bash call runs without a question (no user is connected to answer one).
  options.AlwaysAllowRules = std::vector<AlwaysAllowRule>{AlwaysAllowRule{
      .ID = "env", .Tool = "Bash", .MatchMode = "pattern", .Pattern = RulePattern{.CommandPrefix = "printenv"}}};
  RZ_ASSERT_OK_AND_ASSIGN(auto session, manager_->CreateSession(id, options));
  RZ_ASSERT_OK(manager_->SendPrompt(id, "please run command printenv"));

  auto storage = manager_->Storage();
  bool done = false;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    auto row = storage->GetSession(id);
    auto messages = storage->GetMessages(id, 20, 0);
    if (row.ok() && row->Status == "idle" && messages.ok()) {
      for (const auto& m : messages->first) {
        if (m.Role == "assistant" && m.Content.starts_with("Tool said: ")) dump = m.Content.substr(11);
      }
    }
    if (!dump.empty()) {
      done = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (!done) {
    auto row = storage->GetSession(id);
    auto messages = storage->GetMessages(id, 20, 0);
    std::string texts;
    if (messages.ok()) {
      for (const auto& m : messages->first) texts += m.Role + ": " + m.Content.substr(0, 300) + "\n";
    }
    FAIL() << "no printed environment and idle session within the bound; status "
           << (row.ok() ? row->Status + " " + row->ErrorMessage : row.error().message()) << ", "
           << api_.MessageRequests().size() << " model requests, messages:\n"
           << texts;
  }

  const auto seen = api_.RequestHeaders();
  ASSERT_FALSE(seen.empty());
  for (const auto& headers : seen) {
    auto key = headers.find("x-api-key");
    ASSERT_NE(key, headers.end());
    EXPECT_EQ(key->second, kStoredKey);
    EXPECT_EQ(headers.count("authorization"), 0u);
    for (const auto& [name, value] : headers) {
      EXPECT_THAT(value, Not(HasSubstr(credproxy::kTokenPrefix))) << name;
    }
  }
  EXPECT_GE(api_.MessageRequests().size(), 2u) << "the tool's turn and the answer after its result";

  const std::string& text = dump;
  const auto env = EnvLines(text);
  const std::string token = credproxy::MintToken(id, credproxy::Kind::kAnthropic);
  ASSERT_TRUE(env.contains("ANTHROPIC_API_KEY")) << text;
  EXPECT_EQ(env.at("ANTHROPIC_API_KEY"), token);
  EXPECT_EQ(env.at("ANTHROPIC_API_KEY").size(), credproxy::kMintedTokenLength);
  EXPECT_EQ(credproxy::kMintedTokenLength, 113u);
  EXPECT_EQ(env.at("ANTHROPIC_BASE_URL"), proxy_->BaseURL(credproxy::Kind::kAnthropic));
  for (const char* blanked : {"ANTHROPIC_AUTH_TOKEN", "CLAUDE_API_KEY"}) {
    auto it = env.find(blanked);
    EXPECT_TRUE(it == env.end() || it->second.empty()) << blanked << "=" << (it == env.end() ? "" : it->second);
  }
  for (std::string_view real : {kStoredKey, kInheritedAuthToken, kInheritedClaudeKey, kInheritedOpenAIKey}) {
    EXPECT_THAT(text, Not(HasSubstr(real)));
  }
  ExpectLogClean(id);
}

// The CLI's streamed answer passes the proxy live: its first delta reaches the client while
// the stand-in still holds the answer open, and the client's interrupt ends the upstream
// request through the proxy.
TEST_F(ProxiedClaudeRealCliTest, StreamedDeltasPassThroughLiveAndAnInterruptEndsTheUpstream) {
  const std::string id = base::NewUUID();
  SessionOptions session_options{.WorkingDirectory = work_.str()};
  RZ_ASSERT_OK_AND_ASSIGN(auto session, manager_->CreateSession(id, session_options));

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 90s);
  auto options = types::NewClaudeAgentOptions();
  options->WithCLIPath(REZAZA_REAL_CLAUDE)
      .WithCWD(work_.str())
      .WithEnvVar("HOME", home_.path().string())
      .WithIncludePartialMessages(true);
  applyClaudeProviderAuth({.repo = &repo_->Provider, .server_api_key = "", .endpoints = {}}, proxy_.get(), *options,
                          session_options, "claude-sonnet-4-5", id);
  ASSERT_EQ(options->BaseURL.value_or(""), proxy_->BaseURL(credproxy::Kind::kAnthropic));

  RZ_ASSERT_OK_AND_ASSIGN(auto client, sdk::claude::NewClient(ctx, options));
  RZ_ASSERT_OK(client->Connect(ctx));
  RZ_ASSERT_OK(client->Query(ctx, "please be slow"));
  auto turn = client->ReceiveResponse(ctx);
  bool delta = false;
  while (!delta) {
    auto msg = turn->Receive();
    if (!msg) break;
    const auto* event = dynamic_cast<const types::StreamEvent*>(msg->get());
    if (event == nullptr) continue;
    const std::string raw = event->Event.Dump();
    delta = raw.find("text_delta") != std::string::npos && raw.find("Thinking slowly...") != std::string::npos;
  }
  ASSERT_TRUE(delta) << "no streamed delta reached the client";
  EXPECT_FALSE(api_.WaitForSlowAnswerAbandoned(0)) << "the delta came only after the upstream answer ended";

  RZ_ASSERT_OK(client->Interrupt(ctx));
  EXPECT_TRUE(api_.WaitForSlowAnswerAbandoned(30)) << "the upstream request went on after the interrupt";
  while (turn->Receive()) {
  }
  RZ_EXPECT_OK(client->Close(ctx));
  cancel();
  for (const auto& headers : api_.RequestHeaders()) {
    auto key = headers.find("x-api-key");
    EXPECT_TRUE(key != headers.end() && key->second == kStoredKey);
  }
  ExpectLogClean(id);
}

}  // namespace
}  // namespace rezaza::server::agents

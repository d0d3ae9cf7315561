// The Codex run's own decisions (the thread's configuration, the steer fallback's test) and
// what only a scripted app server can show: notifications of strangers, parameters that do
// not decode and a flood past the client's bound. The real CLI's runs are in real_cli.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/task.h"
#include "codexapp/client.h"
#include "engine/codex_app.h"
#include "engine/codex_provider.h"
#include "engine/session_test_support.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Access = SessionManagerTestAccess;
namespace types = sdk::claude::types;

TEST(CodexThreadConfigTest, ProviderEntryBaseURLEffortAndSandboxProfile) {
  const base::json::Value tools = {{"mcp_servers", {{"rezaza-tools", {{"command", "/bin/rezaza"}}}}}};
  struct Case {
    std::string name;
    base::json::Value tools;
    CodexThreadConfigParts parts;
    std::string want_provider_url;  // "" for no provider entry
    std::string want_openai_url;    // "" for none
  };
  const std::vector<Case> cases = {
      {"key and url", tools, {.api_key = "k", .base_url = "http://127.0.0.1:9/v1"}, "http://127.0.0.1:9/v1", ""},
      {"key alone", tools, {.api_key = "k"}, std::string(kCodexDefaultBaseURL), ""},
      {"url alone", tools, {.base_url = "http://127.0.0.1:9/v1"}, "", "http://127.0.0.1:9/v1"},
      {"neither", base::json::Value(), {}, "", ""},
  };
  for (const Case& c : cases) {
    const base::json::Value config = codexThreadConfig(c.tools, c.parts);
    EXPECT_EQ(config.contains("mcp_servers"), c.tools.is_object()) << c.name;
    if (c.want_provider_url.empty()) {
      EXPECT_FALSE(config.contains("model_provider")) << c.name;
      EXPECT_FALSE(config.contains("model_providers")) << c.name;
    } else {
      EXPECT_EQ(config.value("model_provider", ""), "rezaza_openai") << c.name;
      EXPECT_EQ(config["model_providers"]["rezaza_openai"],
                (base::json::Value{{"name", "OpenAI"}, {"base_url", c.want_provider_url},
                                   {"env_key", "REZAZA_CODEX_API_KEY"}, {"wire_api", "responses"}}))
          << c.name;
    }
    EXPECT_EQ(config.value("openai_base_url", ""), c.want_openai_url) << c.name;
  }

  const base::json::Value effort = codexThreadConfig(tools, {.effort = "high"});
  EXPECT_EQ(effort.value("model_reasoning_effort", ""), "high");
  EXPECT_FALSE(codexThreadConfig(tools, {}).contains("model_reasoning_effort"));

  const base::json::Value sandboxed =
      codexThreadConfig(tools, {.sandboxed = true, .home = "/home/u", .working_dir = "/home/u/work"});
  EXPECT_EQ(sandboxed.value("default_permissions", ""), "rezaza_sandboxed");
  EXPECT_TRUE(sandboxed.contains("permissions.rezaza_sandboxed")) << sandboxed.dump();
  EXPECT_FALSE(codexThreadConfig(tools, {}).contains("default_permissions"));
}

TEST(CodexNoActiveTurnTest, OnlyAnErrorReplyNamingNoActiveTurn) {
  struct Case {
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {codexapp::MakeRPCError({.Code = -32600, .Message = "no active turn to steer"}), true},
      {codexapp::MakeRPCError({.Code = -32600, .Message = "No Active Turn"}), true},
      {base::Wrap(codexapp::MakeRPCError({.Code = 1, .Message = "no active turn"}), "steer"), true},
      {codexapp::MakeRPCError({.Code = -32600, .Message = "expected turn mismatch"}), false},
      {base::Error("no active turn"), false},  // not an answer of the app server
  };
  for (const Case& c : cases) EXPECT_EQ(codexNoActiveTurn(c.err), c.want) << c.err.message();
}

// A session whose app server is a shell script (CODEX_PATH): `answers` runs after the
// script has answered initialize, thread/start (thread "th1") and turn/start (turn "t1").
class CodexRunScriptTest : public testing::SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    manager_ = NewSessionManager(Config{}, pool(), nullptr);
  }
  void TearDown() override {
    if (manager_) manager_->Close();
    life_.second();
    reader_.Join();
    manager_.reset();
    SessionDbTest::TearDown();
  }

  std::shared_ptr<AgentSession> Run(const std::string& answers) {
    const auto script = dir_.Write("codex", "#!/bin/sh\n[ \"$1\" = app-server ] || exit 9\n"
                                            "read l; echo '{\"id\":1,\"result\":{}}'\n"
                                            "read l\n"
                                            "read l; echo '{\"id\":2,\"result\":{\"thread\":{\"id\":\"th1\"}}}'\n"
                                            "read l; echo '{\"id\":3,\"result\":{\"turn\":{\"id\":\"t1\"}}}'\n" +
                                                answers + "\ncat > /dev/null\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    codex_path_.reset();  // before the next one, whose value it would undo
    codex_path_ = std::make_unique<rezaza::testing::ScopedEnv>("CODEX_PATH", script.string());
    Session record;
    record.ID = AddSession("idle", "", "gpt-test", "codex");
    record.Status = "idle";
    record.ModelName = "gpt-test";
    record.Provider = "codex";
    record.Options.Provider = "codex";
    record.Options.WorkingDirectory = dir_.str();
    auto session = Access::AddLive(*manager_, record);
    RZ_EXPECT_OK(manager_->sendPromptInternal(session->ID, "go", true, std::nullopt,
                                             [&](const std::shared_ptr<AgentSession>& live, const ResponseChan& ch) {
                                               live->active_streamer_count.fetch_add(1);
                                               chan_ = ch;
                                             }));
    reader_ = base::Task([this] {
      for (;;) {
        auto m = chan_->Receive(life_.first);
        if (!m.ok()) return;
        std::lock_guard lock(mu_);
        got_.push_back(testing::DescribeBackendMessage(*m));
      }
    });
    return session;
  }
  Session Record(const std::shared_ptr<AgentSession>& s) {
    Session copy;
    Access::WithWriteLock(*manager_, [&] { copy = static_cast<const Session&>(*s); });
    return copy;
  }
  void WaitDone(const std::shared_ptr<AgentSession>& s) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (Record(s).Status == "processing" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_NE(Record(s).Status, "processing");
  }
  // The messages so far, after waiting (at most 10 s) for at least `at_least`: an error is
  // handed over after the status has changed.
  std::vector<std::string> Messages(std::size_t at_least = 0) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(mu_);
        if (got_.size() >= at_least) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    life_.second();
    reader_.Join();
    std::lock_guard lock(mu_);
    return got_;
  }

  rezaza::testing::TempDir dir_;
  std::unique_ptr<rezaza::testing::ScopedEnv> codex_path_;
  std::unique_ptr<SessionManager> manager_;
  ResponseChan chan_;
  std::pair<base::ContextPtr, base::CancelFunc> life_ = base::WithCancel(base::Background());
  std::mutex mu_;
  std::vector<std::string> got_;
  base::Task reader_;
};

TEST_F(CodexRunScriptTest, StrangersAreIgnoredAndANullWindowCountsAsAbsent) {
  auto s = Run(R"(echo '{"method":"item/completed","params":{"threadId":"other","turnId":"t1","item":{"type":"agentMessage","id":"m0","text":"not mine"}}}'
echo '{"method":"some/method","params":{"threadId":"th1","turnId":"t1"}}'
echo '{"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"t0","status":"completed","error":null}}}'
echo '{"method":"item/completed","params":{"threadId":"th1","turnId":"t1","item":{"type":"agentMessage","id":"m1","text":"mine"}}}'
echo '{"method":"thread/tokenUsage/updated","params":{"threadId":"th1","turnId":"t1","tokenUsage":{"modelContextWindow":null,"last":{"totalTokens":9,"inputTokens":7,"outputTokens":2,"cachedInputTokens":1}}}}'
echo '{"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"t1","status":"interrupted","error":null}}}')");
  WaitDone(s);
  EXPECT_EQ(Record(s).Status, "idle");
  EXPECT_EQ(Messages(2), (std::vector<std::string>{"text:mine", "result:1"}));
  EXPECT_EQ(Record(s).Options.CodexThreadID.value_or(""), "th1");
  RZ_ASSERT_OK_AND_ASSIGN(auto usage, manager_->GetContextUsage(s->ID));
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->Model, "gpt-test");
  EXPECT_EQ(usage->MaxTokens, 0) << "no window, no usage";
}

TEST_F(CodexRunScriptTest, FailuresEndTheRunWithTheirText) {
  struct Case {
    std::string name, answers, want;
  };
  const std::vector<Case> cases = {
      {"undecodable params", R"(echo '{"method":"item/completed","params":{"threadId":7}}')",
       "decode codex notification: threadId is number, not a string"},
      {"failed turn", R"(echo '{"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"t1","status":"failed","error":{"message":"quota"}}}}')",
       "codex turn failed: quota"},
      {"closed early", "exit 0", "EOF"},
  };
  for (const Case& c : cases) {
    got_.clear();
    life_ = base::WithCancel(base::Background());
    auto s = Run(c.answers);
    WaitDone(s);
    EXPECT_EQ(Record(s).Status, "error") << c.name;
    EXPECT_THAT(Record(s).ErrorMessage.value_or(""), HasSubstr(c.want)) << c.name;
    const auto messages = Messages(1);
    ASSERT_EQ(messages.size(), 1u) << c.name;
    EXPECT_THAT(messages[0], HasSubstr("error:")) << c.name;
  }
}

TEST_F(CodexRunScriptTest, AFloodPastTheClientsBoundEndsTheRun) {
  // The run is held at its first notification while the script writes far more than the
  // client queues. The probe outlives this body (the run may still read until the manager
  // closes), so what it touches is its own.
  auto held = std::make_shared<std::atomic<bool>>(false);
  manager_->SetCodexEventProbeForTesting([held](std::string_view, std::string_view) {
    if (!held->exchange(true)) std::this_thread::sleep_for(3s);
  });
  auto s = Run("yes '{\"method\":\"x/y\",\"params\":{\"threadId\":\"th1\"}}' | head -n 70000");
  WaitDone(s);
  EXPECT_EQ(Record(s).Status, "error");
  EXPECT_THAT(Record(s).ErrorMessage.value_or(""), HasSubstr("notifications wait for their consumer"));
}

}  // namespace
}  // namespace rezaza::server::agents

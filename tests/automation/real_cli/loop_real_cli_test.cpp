// A loop run of a session with the real Claude Code CLI against the Messages API stand-in: the
// failing check's retry prompt reaches the running CLI silently (the model sees it, the
// transcript does not), and the run ends at its maximum.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "database/database.h"
#include "automation/loop_mode.h"
#include "engine/real_cli/real_cli_session_test.h"
#include "engine/session_manager.h"
#include "engine/session_storage.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;

using LoopRealCliTest = testing::RealCliSessionTest;

TEST_F(LoopRealCliTest, RetryPromptReachesTheRunningCLISilently) {
  auto manager = NewSessionManager(Config{.Model = "claude-sonnet-4-5"}, db_->GetDB(), nullptr);
  manager->SetCLIPathForTesting(REZAZA_REAL_CLAUDE);
  std::mutex mu;
  std::vector<std::string> steps;
  manager->SetBroadcastToSessionCallback([&](const std::string&, const base::json::Value& v) {
    std::lock_guard lock(mu);
    steps.push_back(v["type"].get<std::string>() + " " + std::to_string(v["iteration"].get<std::int64_t>()));
  });
  LoopMode loop(*manager);
  manager->SetAutomationHooks(loop.Hooks());

  const std::string id = base::NewUUID();
  SessionOptions o{.WorkingDirectory = work_.str()};
  o.Mode = "loop";
  o.Loop = LoopConfig{.Goal = "say hello", .VerifyCommand = "echo not yet; exit 1", .MaxIterations = 2};
  RZ_ASSERT_OK(manager->CreateSession(id, o));
  RZ_ASSERT_OK(manager->SendPrompt(id, "hello"));

  const auto done = [&] {
    std::lock_guard lock(mu);
    return !steps.empty() && steps.back().starts_with("loop_failed");
  };
  for (auto end = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < end && !done();) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(done());
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(steps, ::testing::ElementsAre("loop_started 0", "loop_verifying 1", "loop_iteration 1",
                                              "loop_verifying 2", "loop_failed 2"));
  }
  // The model was asked with the retry prompt; the transcript holds only the user's prompt
  // and the two answers.
  bool retried = false;
  for (const auto& body : api_.MessageRequests()) {
    retried = retried || body.find("autonomous iteration 2 of 2") != std::string::npos;
  }
  EXPECT_TRUE(retried);
  RZ_ASSERT_OK_AND_ASSIGN(auto page, manager->Storage()->GetMessages(id, 10, 0));
  ASSERT_EQ(page.first.size(), 3u);
  EXPECT_EQ(page.first[0].Content, "hello");
  EXPECT_EQ(page.first[1].Role, "assistant");
  EXPECT_EQ(page.first[2].Role, "assistant");
  loop.Close();
  manager->Close();
}

}  // namespace
}  // namespace rezaza::server::agents

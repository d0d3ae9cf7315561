// One whole turn of a session through the prompt road and the session reader, with the real
// Claude Code CLI against the Messages API stand-in: the prompt goes in, the assistant's
// answer is stored after it, and the session is idle again.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "database/database.h"
#include "engine/real_cli/real_cli_session_test.h"
#include "engine/session_manager.h"
#include "engine/session_storage.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;

using PromptTurnRealCliTest = testing::RealCliSessionTest;

TEST_F(PromptTurnRealCliTest, PromptInAnswerStoredSessionIdle) {
  auto manager = NewSessionManager(Config{.Model = "claude-sonnet-4-5"}, db_->GetDB(), nullptr);
  manager->SetCLIPathForTesting(REZAZA_REAL_CLAUDE);
  const std::string id = base::NewUUID();
  RZ_ASSERT_OK_AND_ASSIGN(auto session, manager->CreateSession(id, SessionOptions{.WorkingDirectory = work_.str()}));
  RZ_ASSERT_OK(manager->SendPrompt(id, "hello"));

  auto storage = manager->Storage();
  bool answered = false;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    auto row = storage->GetSession(id);
    auto messages = storage->GetMessages(id, 10, 0);
    // The conversation id is stored on its own write, which may land just after the state.
    if (row.ok() && row->Status == "idle" && !row->ClaudeSessionID.empty() && messages.ok() &&
        messages->first.size() >= 2) {
      answered = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(answered) << "no idle session with a stored answer and conversation id within the bound";
  RZ_ASSERT_OK_AND_ASSIGN(auto page, storage->GetMessages(id, 10, 0));
  EXPECT_EQ(page.first[0].Role, "user");
  EXPECT_EQ(page.first[0].Content, "hello");
  EXPECT_EQ(page.first[1].Role, "assistant");
  EXPECT_THAT(page.first[1].Content, ::testing::HasSubstr("Hello from the stand-in."));
  RZ_ASSERT_OK_AND_ASSIGN(auto row, storage->GetSession(id));
  EXPECT_FALSE(row.ClaudeSessionID.empty()) << "the CLI's conversation id was captured";
  manager->Close();
}

}  // namespace
}  // namespace rezaza::server::agents

// Model switches between turns with the real Claude Code CLI against the Messages API
// stand-in: a switch between Claude models resumes the CLI's conversation under the new
// model, and a way back from another backend replays the stored conversation once, ahead of
// the next prompt, and records exactly what went out.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "engine/agent_session.h"
#include "engine/model_switch.h"
#include "engine/real_cli/real_cli_session_test.h"
#include "engine/session_manager.h"
#include "engine/session_storage.h"
#include "testing/status_matchers.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class ModelSwitchRealCliTest : public testing::RealCliSessionTest {
 protected:
  void SetUp() override {
    RealCliSessionTest::SetUp();
    if (HasFatalFailure()) return;
    manager_ = NewSessionManager(Config{.Model = "claude-sonnet-4-5"}, db_->GetDB(), nullptr);
    manager_->SetCLIPathForTesting(REZAZA_REAL_CLAUDE);
    manager_->SetPromptBackends(NewSessionPromptBackends(*manager_));
  }
  void TearDown() override {
    if (manager_) manager_->Close();
    manager_.reset();
    RealCliSessionTest::TearDown();
  }

  // Waits until the session is idle with `rows` stored messages and a CLI conversation id.
  bool WaitForTurn(const std::string& id, std::size_t rows) {
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
      auto row = manager_->Storage()->GetSession(id);
      auto messages = manager_->Storage()->GetMessages(id, 100, 0);
      if (row.ok() && row->Status == "idle" && !row->ClaudeSessionID.empty() && messages.ok() &&
          messages->first.size() >= rows) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The texts of every user message of a request body, in order.
  static std::vector<std::string> UserTexts(const std::string& body) {
    std::vector<std::string> out;
    auto request = nlohmann::json::parse(body, nullptr, false);
    if (!request.is_object()) return out;
    for (const auto& m : request.value("messages", nlohmann::json::array())) {
      if (m.value("role", "") != "user") continue;
      const auto& content = m["content"];
      if (content.is_string()) out.push_back(content.get<std::string>());
      if (!content.is_array()) continue;
      for (const auto& block : content) {
        if (block.value("type", "") == "text") out.push_back(block.value("text", ""));
      }
    }
    return out;
  }

  std::unique_ptr<SessionManager> manager_;
};

TEST_F(ModelSwitchRealCliTest, ClaudeToClaudeResumesUnderTheNewModel) {
  const std::string id = base::NewUUID();
  RZ_ASSERT_OK(manager_->CreateSession(id, SessionOptions{.WorkingDirectory = work_.str()}));
  RZ_ASSERT_OK(manager_->SendPrompt(id, "hello"));
  ASSERT_TRUE(WaitForTurn(id, 2));
  RZ_ASSERT_OK_AND_ASSIGN(auto first, manager_->Storage()->GetSession(id));

  RZ_ASSERT_OK_AND_ASSIGN(auto reply, manager_->ChangeSessionModel(id, "claude", "claude-opus-4-1", std::nullopt));
  EXPECT_EQ(reply.HistoryMode, "resumed");
  RZ_ASSERT_OK_AND_ASSIGN(auto live, manager_->GetSession(id));
  EXPECT_EQ(live->GetClient(), nullptr) << "the old client was closed and dropped";

  const std::size_t before = api_.MessageRequests().size();
  RZ_ASSERT_OK(manager_->SendPrompt(id, "second"));
  ASSERT_TRUE(WaitForTurn(id, 5));
  const auto requests = api_.MessageRequests();
  ASSERT_GT(requests.size(), before);
  // The new CLI asks the new model with the first turn in front of the prompt.
  bool resumed = false;
  for (std::size_t i = before; i < requests.size(); ++i) {
    auto body = nlohmann::json::parse(requests[i], nullptr, false);
    const auto texts = UserTexts(requests[i]);
    const bool has_first = std::find(texts.begin(), texts.end(), "hello") != texts.end();
    const bool has_second = std::find(texts.begin(), texts.end(), "second") != texts.end();
    // The CLI maps a model name to its own current id, so the family is what is checked.
    const std::string asked = body.is_object() ? body.value("model", "") : "";
    if (asked.find("opus") != std::string::npos && has_first && has_second) {
      resumed = true;
      EXPECT_THAT(requests[i], HasSubstr("Hello from the stand-in.")) << "the first answer is carried";
    }
  }
  EXPECT_TRUE(resumed) << requests.back().substr(0, 400);
  RZ_ASSERT_OK_AND_ASSIGN(auto row, manager_->Storage()->GetSession(id));
  EXPECT_EQ(row.ClaudeSessionID, first.ClaudeSessionID);
}

TEST_F(ModelSwitchRealCliTest, WayBackFromAnotherBackendReplaysOnce) {
  const std::string id = base::NewUUID();
  RZ_ASSERT_OK(manager_->CreateSession(id, SessionOptions{.WorkingDirectory = work_.str()}));
  RZ_ASSERT_OK(manager_->SendPrompt(id, "hello"));
  ASSERT_TRUE(WaitForTurn(id, 2));

  RZ_ASSERT_OK_AND_ASSIGN(auto away, manager_->ChangeSessionModel(id, "codex", "gpt-5-codex", std::nullopt));
  EXPECT_EQ(away.HistoryMode, "replayed");
  RZ_ASSERT_OK_AND_ASSIGN(auto back, manager_->ChangeSessionModel(id, "claude", "claude-sonnet-4-5", std::nullopt));
  EXPECT_EQ(back.HistoryMode, "replayed");
  EXPECT_EQ(back.Message,
            "Switched to claude/claude-sonnet-4-5 - conversation history will be carried over with your next message");

  RZ_ASSERT_OK_AND_ASSIGN(auto preview, manager_->GetModelSwitchContext(id, back.MessageID));
  EXPECT_EQ(preview.Status, "preview");
  EXPECT_THAT(preview.Context, ::testing::StartsWith("<conversation_history>\n"));
  EXPECT_THAT(preview.Context, HasSubstr("[user] hello\n[assistant] Hello from the stand-in."));

  const std::size_t before = api_.MessageRequests().size();
  RZ_ASSERT_OK(manager_->SendPrompt(id, "again"));
  ASSERT_TRUE(WaitForTurn(id, 6));
  RZ_ASSERT_OK_AND_ASSIGN(auto sent, manager_->GetModelSwitchContext(id, back.MessageID));
  EXPECT_EQ(sent.Status, "sent");
  EXPECT_EQ(sent.Format, "text");
  EXPECT_EQ(sent.Context, preview.Context);

  // The stand-in got the prefix once, directly ahead of the prompt, and no conversation of
  // the CLI's own before it.
  const auto requests = api_.MessageRequests();
  int carried = 0;
  bool ahead = false;
  for (std::size_t i = before; i < requests.size(); ++i) {
    for (const std::string& text : UserTexts(requests[i])) {
      if (text.find(sent.Context) == std::string::npos) continue;
      ++carried;
      ahead = ahead || text == sent.Context + "again";
    }
    if (carried > 0) break;  // later requests of the same turn repeat the conversation
  }
  EXPECT_EQ(carried, 1);
  EXPECT_TRUE(ahead);
  RZ_ASSERT_OK_AND_ASSIGN(auto record, manager_->GetSessionRecord(id));
  EXPECT_FALSE(record.Options.HistoryReplayPending.value_or(false)) << "cleared once the CLI named its conversation";
}

}  // namespace
}  // namespace rezaza::server::agents

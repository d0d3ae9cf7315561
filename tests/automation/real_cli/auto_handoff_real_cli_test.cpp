// An automatic hand-off with the real Claude Code CLI against the Messages API stand-in: the
// source's CLI answers the summary request, and the continuation's CLI starts at once with
// the continuation prompt that carries the original task and that summary.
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
#include "database/repository.h"
#include "automation/auto_handoff.h"
#include "automation/fake_automation_clock.h"
#include "automation/handover.h"
#include "engine/real_cli/real_cli_session_test.h"
#include "engine/session_manager.h"
#include "engine/session_storage.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;

class AutoHandoffRealCliTest : public testing::RealCliSessionTest {
 protected:
  template <class Pred>
  static bool Within(std::chrono::seconds bound, Pred pred) {
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred();
  }
};

TEST_F(AutoHandoffRealCliTest, SummaryAndContinuationGoThroughTheRealCLI) {
  auto repo = database::NewRepository(*db_, connectors::ConnectorKey(std::string(32, 'k')));
  auto manager = NewSessionManager(Config{.Model = "claude-sonnet-4-5"}, db_->GetDB(), repo.get());
  manager->SetCLIPathForTesting(REZAZA_REAL_CLAUDE);
  std::mutex mu;
  std::vector<std::string> sent;
  manager->SetBroadcastToSessionCallback([&](const std::string&, const base::json::Value& v) {
    std::lock_guard lock(mu);
    sent.push_back(v["type"].get<std::string>());
  });
  Handovers handovers(*manager, repo->Handover, [&](const std::string& id, const std::string& prompt) {
    return manager->SendPrompt(id, prompt, std::nullopt);
  });
  auto clock = std::make_shared<testing::FakeAutomationClock>();
  clock->real_step = 1000ms;  // each look waits a real second: the CLI starts within the looks
  AutoHandoff handoff(*manager, handovers, clock);
  AutomationHooks hooks;
  hooks.checkAutoHandoff = [&](const std::shared_ptr<AgentSession>& s) { (void)handoff.checkAutoHandoff(s); };
  manager->SetAutomationHooks(hooks);

  const std::string source = base::NewUUID();
  // The continuation sits at the end of the chain, so it does not hand off again.
  RZ_ASSERT_OK(manager->CreateSession(source, SessionOptions{.WorkingDirectory = work_.str(),
                                                            .AutoHandoffAfterMessages = 2,
                                                            .AutoHandoffMaxChainDepth = 1}));
  RZ_ASSERT_OK(manager->SendPrompt(source, "hello"));
  ASSERT_TRUE(Within(180s, [&] {
    std::lock_guard lock(mu);
    return sent.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(sent, ::testing::ElementsAre("handover_accepted", "auto_handoff"));
  }
  EXPECT_FALSE(manager->GetSession(source).ok()) << "the source ended";

  std::string target;
  for (const auto& s : manager->ListSessions()) {
    if (s.ParentSessionID == source) target = s.ID;
  }
  ASSERT_FALSE(target.empty());
  ASSERT_TRUE(Within(120s, [&] {
    auto page = manager->Storage()->GetMessages(target, 10, 0);
    return page.ok() && page->first.size() >= 2;
  })) << "the continuation answered its first prompt";
  RZ_ASSERT_OK_AND_ASSIGN(auto page, manager->Storage()->GetMessages(target, 10, 0));
  EXPECT_THAT(page.first[0].Content, ::testing::StartsWith("# Auto-Handoff Continuation (chain 1/1)\n\n"));
  EXPECT_THAT(page.first[0].Content,
              ::testing::EndsWith("## Original Task:\nhello\n\n## Previous Agent's Handoff Summary:\n"
                                  "Hello from the stand-in."));
  EXPECT_THAT(page.first[1].Content, ::testing::HasSubstr("Hello from the stand-in."));

  // Both the summary request and the continuation prompt reached the model.
  bool summary = false, continuation = false;
  for (const auto& body : api_.MessageRequests()) {
    summary = summary || body.find("AUTO-HANDOFF TRIGGERED") != std::string::npos;
    continuation = continuation || body.find("Auto-Handoff Continuation (chain 1/1)") != std::string::npos;
  }
  EXPECT_TRUE(summary);
  EXPECT_TRUE(continuation);
  handoff.Close();
  manager->Close();
}

}  // namespace
}  // namespace rezaza::server::agents

// The background-agent registry over a real session store: the messages it hands the
// broadcast callback and their order, the output window, when output is stored, nesting
// depth, sequence numbers and the clean-up.
#include "agentsocket/background_agents.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/session_test_support.h"

namespace rezaza::server::agents {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class BackgroundAgentsTest : public testing::SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    session_ = AddSession();
    registry_ = std::make_unique<BackgroundAgentManager>();
    registry_->SetClockForTesting([this] {
      std::lock_guard lock(clock_mu_);
      return clock_;
    });
    registry_->SetBroadcastCallback([this](const std::string& session_id, const json& message) {
      std::lock_guard lock(sent_mu_);
      EXPECT_EQ(session_id, session_);
      sent_.push_back(message);
    });
  }
  void TearDown() override {
    registry_.reset();
    SessionDbTest::TearDown();
  }

  void Advance(base::Duration d) {
    std::lock_guard lock(clock_mu_);
    clock_ = clock_.Add(d);
  }
  std::vector<json> Sent() {
    std::lock_guard lock(sent_mu_);
    return sent_;
  }
  static std::vector<OutputLine> Lines(int from, int to) {
    std::vector<OutputLine> out;
    for (int i = from; i < to; ++i) out.push_back({"line " + std::to_string(i)});
    return out;
  }
  // The stored row of the agent, once every store handed over has landed.
  BackgroundAgent Stored(const std::string& agent_id) {
    registry_->WaitForStores();
    auto rows = store_->GetBackgroundAgentsForSession(session_);
    EXPECT_TRUE(rows.ok());
    for (const BackgroundAgent& a : *rows) {
      if (a.AgentID == agent_id) return a;
    }
    ADD_FAILURE() << "no stored row for " << agent_id;
    return {};
  }

  std::string session_;
  std::mutex clock_mu_;
  base::Time clock_ = base::Unix(1'700'000'000);
  std::mutex sent_mu_;
  std::vector<json> sent_;
  std::unique_ptr<BackgroundAgentManager> registry_;
};

TEST_F(BackgroundAgentsTest, MessagesOfOneAgentInOrder) {
  registry_->SetStorage(store_.get());
  registry_->RegisterSubagent("toolu_1", "", "", "", Launch::kForeground, session_);
  // A second registration fills what was empty and can turn `background` on, never off.
  registry_->RegisterSubagent("toolu_1", "explorer", "look around", "", Launch::kBackground, session_);
  registry_->RegisterSubagent("toolu_1", "other", "other text", "", Launch::kForeground, session_);
  registry_->AddOutputLines("toolu_1", {{"one"}});
  registry_->AddOutputLines("toolu_1", {{"two"}, {"three", true}});
  registry_->AddOutputLines("toolu_1", {});
  registry_->CompleteAgent("toolu_1", "");
  registry_->AddOutputLines("unknown", {{"x"}});
  registry_->CompleteAgent("unknown", "x");
  registry_->FailAgent("unknown", "x");

  const std::vector<json> sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["type"], "background_agent_started");
  EXPECT_EQ(sent[0]["agent"]["status"], "running");
  EXPECT_EQ(sent[0]["agent"]["progress"], 0.0);
  EXPECT_FALSE(sent[0]["agent"].contains("background"));
  EXPECT_EQ(sent[1], (json{{"type", "background_agent_output"}, {"session_id", session_},
                           {"agent_id", "toolu_1"}, {"output", "one"}, {"is_error", false}}));
  EXPECT_EQ(sent[2]["output"], "three");
  EXPECT_EQ(sent[2]["is_error"], true);
  EXPECT_EQ(sent[2]["lines"], (json{"two", "three"}));
  EXPECT_EQ(sent[3]["type"], "background_agent_completed");
  EXPECT_EQ(sent[3]["final_output"], "");
  EXPECT_TRUE(sent[3]["completed_at"].is_string());

  auto agent = registry_->GetAgent("toolu_1");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->SubagentType, "explorer");
  EXPECT_EQ(agent->Description, "look around");
  EXPECT_TRUE(agent->Background);
  EXPECT_EQ(agent->LastOutput, "three");  // an empty final output keeps the last line
  EXPECT_EQ(agent->Progress, 1.0);
  EXPECT_EQ(agent->OutputLines, 3);

  const BackgroundAgent row = Stored("toolu_1");
  EXPECT_EQ(row.Status, "completed");
  EXPECT_TRUE(row.Background);
  EXPECT_EQ(row.LastOutput, "three");
}

TEST_F(BackgroundAgentsTest, FailureKeepsProgressAndHasNoCompletionTime) {
  registry_->SetStorage(store_.get());
  registry_->RegisterSubagent("toolu_f", "t", "d", "", Launch::kForeground, session_);
  registry_->AddOutputLines("toolu_f", {{"partial"}});
  registry_->FailAgent("toolu_f", "boom");
  const std::vector<json> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], (json{{"type", "background_agent_failed"}, {"session_id", session_}, {"agent_id", "toolu_f"},
                           {"error_message", "boom"}, {"last_output", "partial"}}));
  auto agent = registry_->GetAgent("toolu_f");
  ASSERT_TRUE(agent);
  EXPECT_FALSE(agent->CompletedAt);
  EXPECT_EQ(agent->Progress, 0.0);
  const json record = BackgroundAgentJSON(*agent);
  EXPECT_FALSE(record.contains("completed_at"));
  EXPECT_EQ(record["error_message"], "boom");
  const BackgroundAgent row = Stored("toolu_f");
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.ErrorMessage, "boom");
  EXPECT_FALSE(row.CompletedAt);
}

TEST_F(BackgroundAgentsTest, CopiesCarryTheNewestThreeHundredLines) {
  registry_->SetStorage(store_.get());
  registry_->RegisterSubagent("toolu_w", "", "", "", Launch::kForeground, session_);
  registry_->AddOutputLines("toolu_w", Lines(0, 450));
  auto copy = registry_->GetAgent("toolu_w");
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->RecentOutput.size(), kRecentOutputKeep);
  EXPECT_EQ(copy->RecentOutput.front(), "line 150");
  EXPECT_EQ(copy->RecentOutput.back(), "line 449");
  EXPECT_EQ(Sent().back()["lines"].size(), 450u);  // the message carries every added line
  EXPECT_EQ(Stored("toolu_w").RecentOutput.size(), kRecentOutputKeep);

  registry_->AddOutputLines("toolu_w", Lines(450, 601));
  copy = registry_->GetAgent("toolu_w");
  ASSERT_EQ(copy->RecentOutput.size(), kRecentOutputKeep);
  EXPECT_EQ(copy->RecentOutput.front(), "line 301");
  EXPECT_EQ(copy->RecentOutput.back(), "line 600");
  EXPECT_EQ(copy->OutputLines, 601);
}

TEST_F(BackgroundAgentsTest, OutputIsStoredAtMostEveryThreeSecondsButEndsAlways) {
  registry_->SetStorage(store_.get());
  registry_->RegisterSubagent("toolu_s", "", "", "", Launch::kForeground, session_);
  registry_->AddOutputLines("toolu_s", {{"at 0 s"}});
  EXPECT_EQ(Stored("toolu_s").OutputLines, 1);
  Advance(1s);
  registry_->AddOutputLines("toolu_s", {{"at 1 s"}});
  EXPECT_EQ(Stored("toolu_s").OutputLines, 1);
  Advance(3s);
  registry_->AddOutputLines("toolu_s", {{"at 4 s"}});
  EXPECT_EQ(Stored("toolu_s").OutputLines, 3);
  registry_->AddOutputLines("toolu_s", {{"at 4 s again"}});
  registry_->CompleteAgent("toolu_s", "done");
  const BackgroundAgent row = Stored("toolu_s");
  EXPECT_EQ(row.Status, "completed");
  EXPECT_EQ(row.OutputLines, 4);
  EXPECT_EQ(row.LastOutput, "done");
}

TEST_F(BackgroundAgentsTest, StoresOfManyWritersEndAsTheNewestCopy) {
  registry_->SetStorage(store_.get());
  registry_->RegisterSubagent("toolu_c", "", "", "", Launch::kForeground, session_);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Advance(4s);  // every addition is due for a store
        registry_->AddOutputLines("toolu_c", {{"x"}});
      }
    });
  }
  for (auto& t : writers) t.join();
  registry_->CompleteAgent("toolu_c", "final");
  const BackgroundAgent row = Stored("toolu_c");
  EXPECT_EQ(row.Status, "completed");
  EXPECT_EQ(row.OutputLines, 200);
}

TEST_F(BackgroundAgentsTest, DepthFollowsParentsAndStopsAtACycle) {
  registry_->RegisterSubagent("A", "", "", "", Launch::kForeground, session_);
  registry_->RegisterSubagent("B", "", "", "A", Launch::kForeground, session_);
  registry_->RegisterSubagent("C", "", "", "B", Launch::kForeground, session_);
  registry_->RegisterSubagent("D", "", "", "not-registered", Launch::kForeground, session_);
  struct Case {
    const char* agent;
    std::int64_t depth;
  };
  for (const Case& c : {Case{"A", 0}, Case{"B", 1}, Case{"C", 2}, Case{"D", 1}, Case{"unknown", 0}}) {
    EXPECT_EQ(registry_->Depth(c.agent), c.depth) << c.agent;
  }
  registry_->RegisterSubagent("A", "", "", "C", Launch::kForeground, session_);  // A's empty parent becomes C
  EXPECT_EQ(registry_->Depth("C"), 2);
  EXPECT_EQ(registry_->Depth("A"), 2);
}

TEST_F(BackgroundAgentsTest, CleanupForgetsOldFinishedAgentsWithTheirCountersAndTasks) {
  registry_->RegisterSubagent("done", "", "", "", Launch::kForeground, session_);
  registry_->RegisterSubagent("busy", "", "", "", Launch::kForeground, session_);
  registry_->RegisterSubagent("recent", "", "", "", Launch::kForeground, session_);
  registry_->CompleteAgent("done", "ok");
  registry_->BindTask("done", "task-1");
  registry_->BindTask("busy", "task-2");
  EXPECT_EQ(registry_->NextSequence("done"), 1);
  EXPECT_EQ(registry_->NextSequence("done"), 2);
  EXPECT_EQ(registry_->NextSequence("busy"), 1);
  Advance(24h);
  registry_->FailAgent("recent", "late");
  Advance(1h);
  EXPECT_EQ(registry_->CleanupCompletedAgents(std::chrono::hours(24)), 1);
  EXPECT_FALSE(registry_->GetAgent("done"));
  EXPECT_TRUE(registry_->GetAgent("busy"));
  EXPECT_TRUE(registry_->GetAgent("recent"));
  EXPECT_EQ(registry_->AgentForTask("task-1"), "");
  EXPECT_EQ(registry_->AgentForTask("task-2"), "busy");
  EXPECT_EQ(registry_->NextSequence("done"), 1);
  EXPECT_EQ(registry_->NextSequence("busy"), 2);
  EXPECT_EQ(registry_->CleanupCompletedAgents(std::chrono::hours(24)), 0);
}

TEST_F(BackgroundAgentsTest, CleanupTaskRunsAtOnceAndStops) {
  registry_->RegisterSubagent("old", "", "", "", Launch::kForeground, session_);
  registry_->CompleteAgent("old", "");
  Advance(25h);
  registry_->StartCleanup(std::chrono::hours(1), std::chrono::hours(24));
  registry_->StartCleanup(std::chrono::hours(1), std::chrono::hours(24));  // already running: nothing
  for (int i = 0; i < 200 && registry_->GetAgent("old"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(registry_->GetAgent("old"));
  registry_->StopCleanup();  // returns although the next pass is an hour away
  registry_->StopCleanup();
}

TEST_F(BackgroundAgentsTest, SessionListingIsOldestFirstAndEmptyWithoutAgents) {
  EXPECT_TRUE(registry_->GetAgentsForSession(session_).empty());
  registry_->RegisterSubagent("second", "", "", "", Launch::kForeground, session_);
  Advance(-1s);
  registry_->RegisterSubagent("first", "", "", "", Launch::kForeground, session_);
  const auto agents = registry_->GetAgentsForSession(session_);
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].AgentID, "first");
  EXPECT_EQ(agents[1].AgentID, "second");
  EXPECT_TRUE(registry_->GetAgentsForSession(base::NewUUID()).empty());
}

}  // namespace
}  // namespace rezaza::server::agents

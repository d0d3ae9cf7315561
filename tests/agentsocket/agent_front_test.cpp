// The assembled agent front over a real session store: the reload of stored background
// agents, background-agent updates kept for a session without connections, and Cleanup.
#include "agentsocket/agent_handler.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_socket_support.h"
#include "agentsocket/background_agents.h"
#include "engine/session_test_support.h"

namespace rezaza::server::agents {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class AgentFrontTest : public testing::SessionDbTest {
 protected:
  void StoreAgent(const std::string& session, const std::string& id, std::string_view status) {
    BackgroundAgent a;
    a.AgentID = id;
    a.ParentSessionID = session;
    a.Status = std::string(status);
    a.CreatedAt = a.UpdatedAt = base::Time::Now();
    a.LastOutput = "last words";
    RZ_ASSERT_OK(store_->SaveBackgroundAgent(a));
  }
  std::optional<BackgroundAgent> Row(const std::string& session, const std::string& id) {
    auto rows = store_->GetBackgroundAgentsForSession(session);
    EXPECT_TRUE(rows.ok());
    for (const auto& a : *rows) {
      if (a.AgentID == id) return a;
    }
    return std::nullopt;
  }
  std::unique_ptr<AgentHandler> Front() {
    return NewAgentHandlerOver(Config{}, NewSessionManagerForTesting(Config{}, store_), pool());
  }
};

TEST_F(AgentFrontTest, ReloadsTheAgentsOfLoadedSessionsAndFailsTheOnesThatWereRunning) {
  const std::string live = AddSession("idle");
  const std::string ended = AddSession("ended");
  StoreAgent(live, "running-then", kAgentRunning);
  StoreAgent(live, "finished", kAgentCompleted);
  StoreAgent(ended, "of-an-ended-session", kAgentRunning);

  auto front = Front();
  BackgroundAgentManager& registry = front->BackgroundAgentMgr();
  auto stale = registry.GetAgent("running-then");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Status, kAgentFailed);
  EXPECT_EQ(stale->ErrorMessage, "App restarted while agent was running");
  EXPECT_EQ(stale->LastOutput, "last words");
  EXPECT_EQ(registry.GetAgent("finished")->Status, kAgentCompleted);
  EXPECT_FALSE(registry.GetAgent("of-an-ended-session"));

  EXPECT_EQ(Row(live, "running-then")->Status, kAgentFailed);
  EXPECT_EQ(Row(live, "running-then")->ErrorMessage, "App restarted while agent was running");
  EXPECT_EQ(Row(ended, "of-an-ended-session")->Status, kAgentRunning);
  EXPECT_NE(front->Digests(), nullptr);
}

TEST_F(AgentFrontTest, BackgroundUpdatesWaitForAConnectionAndArriveInOrder) {
  const std::string id = AddSession("idle");
  auto front = Front();
  BackgroundAgentManager& registry = front->BackgroundAgentMgr();
  registry.RegisterSubagent("toolu_b", "explorer", "dig", "", Launch::kBackground, id);
  registry.AddOutputLines("toolu_b", {{"first"}});
  registry.AddOutputLines("toolu_b", {{"second"}});
  registry.CompleteAgent("toolu_b", "result");

  auto conn = std::make_shared<testing::RecordingConn>();
  front->trackSessionConnection(conn, id);  // replays the buffer
  std::vector<std::string> seen;
  for (const std::string& f : conn->frames()) {
    const json m = json::parse(f);
    seen.push_back(m["type"].get<std::string>() + ":" + m.value("output", m.value("final_output", "")));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"background_agent_started:", "background_agent_output:first",
                                            "background_agent_output:second", "background_agent_completed:result"}));

  // With the connection attached the update is written to it.
  registry.AddOutputLines("toolu_b", {{"after the end"}});
  for (int i = 0; i < 300 && conn->frames().size() < 5; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(conn->frames().size(), 5u);
  EXPECT_EQ(json::parse(conn->frames()[4])["output"], "after the end");
}

TEST_F(AgentFrontTest, ListingBringsBackStoredAgentsTheRegistryForgot) {
  const std::string id = AddSession("idle");
  auto front = Front();
  StoreAgent(id, "stored-later", kAgentCompleted);
  front->BackgroundAgentMgr().RegisterSubagent("live-one", "", "", "", Launch::kForeground, id);
  const std::vector<BackgroundAgent> agents = front->SubagentsForSession(id);
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].AgentID, "stored-later");
  EXPECT_EQ(agents[1].AgentID, "live-one");
  EXPECT_TRUE(front->BackgroundAgentMgr().GetAgent("stored-later"));
  EXPECT_TRUE(front->SubagentsForSession(base::NewUUID()).empty());
}

TEST_F(AgentFrontTest, CleanupEndsTheLiveSessions) {
  AddSession("idle");
  AddSession("processing");
  auto front = Front();
  SessionManager* manager = front->GetSessionManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->ListSessions().size(), 2u);
  front->Cleanup();
  EXPECT_TRUE(manager->ListSessions().empty());
  front->Cleanup();  // nothing left: ends 0
}

}  // namespace
}  // namespace rezaza::server::agents

// The handover messages of the agent socket over real WebSocket clients on loopback, with the
// real session manager and database behind them.
#include "automation/handover_socket.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentsocket/agent_handler.h"
#include "agentsocket/socket_test_fixture.h"
#include "automation/handover.h"
#include "engine/session_engine.h"
#include "platform/websocket/conn.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test talks to a real handler over loopback sockets. SetUp builds a chain in which the
// Handovers and the engine both refer to the manager, and the handler refers to the engine;
// ServeFront then takes the handler over. Messages sent by a client therefore run through the same
// session state that a test inspects through manager_ and handler_.
class HandoverSocketTest : public testing::AgentSocketTest {
 protected:
  void SetUp() override {
    AgentSocketTest::SetUp();
    manager_ = NewSessionManager(Config{.Model = "sonnet"}, pool(), repo_.get(), &key_);
    // No send function is given, so requests here must keep auto_start false.
    handovers_ = std::make_unique<Handovers>(*manager_, repo_->Handover, nullptr);
    engine_ = EngineOver(*manager_);
    auto handler = std::make_unique<AgentHandler>(Config{.MaxConcurrentSessions = 10}, *engine_);
    handler->SetHandler("subscribe_session", [this](const AgentConnPtr& conn, const json& m, const RegisterFn& reg) {
      // Registering under the session ID is what makes SessionConnections and WriteToSession find
      // this connection. The reply goes through handler_, since the local handler has been moved
      // away by the time a message arrives.
      reg(m["session_id"].get<std::string>());
      return handler_->safeWriteJSON(*conn, json{{"type", "session_subscribed"}, {"session_id", m["session_id"]}});
    });
    InstallHandoverHandlers(*handler, *handovers_, [](const std::string& user, const std::string&) {
      return user == "mallory" ? base::Status(base::Error("access denied: session belongs to another user"))
                               : base::Status();
    });
    ServeFront(std::move(handler));
  }
  void TearDown() override {
    // The front stops first because its handler still uses the engine and the handovers; the
    // manager goes last of the three because both were built on it.
    StopFront();
    engine_.reset();
    handovers_.reset();
    manager_.reset();
    AgentSocketTest::TearDown();
  }

  std::unique_ptr<SessionManager> manager_;
  std::unique_ptr<Handovers> handovers_;
  std::unique_ptr<SessionEngine> engine_;
};

TEST_F(HandoverSocketTest, AcceptedSessionStaysReachableAfterTheFirstTabCloses) {
  auto first = Connect(10s);
  Send(*first, {{"type", "create_handover"},
                {"session_id", StoredSession()},
                {"options", {{"include_context", true}, {"preserve_yolo_mode", true}}}});
  const json created = Read(*first);
  ASSERT_EQ(created["type"], "handover_created") << created.dump();
  EXPECT_EQ(created["handover_token"].get<std::string>().size(), 44u);
  EXPECT_EQ(created["permissions_carried"], true) << "user authentication is off: the caller counts as signed in";

  Send(*first, {{"type", "accept_handover"}, {"handover_token", created["handover_token"]}, {"auto_start", false}});
  const json accepted = Read(*first);
  ASSERT_EQ(accepted["type"], "handover_accepted") << accepted.dump();
  const std::string id = accepted["session_id"];
  // The accepting connection is attached by the acceptance itself, without a subscribe_session
  // message.
  EXPECT_EQ(handler_->SessionConnections(id).size(), 1u);

  auto second = Connect(10s);
  Send(*second, {{"type", "subscribe_session"}, {"session_id", id}});
  EXPECT_EQ(Read(*second)["type"], "session_subscribed");
  first->Close();
  // Closing is noticed asynchronously, so the count is polled as it falls from two to one.
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return handler_->SessionConnections(id).size() == 1; }))
      << "the closed tab is detached";
  RZ_ASSERT_OK_AND_ASSIGN(auto live, manager_->GetSession(id));
  EXPECT_TRUE(live->IsWebSocketConnected()) << "the remaining tab keeps the session attached";
  EXPECT_TRUE(handler_->WriteToSession(id, json{{"type", "session_updated"}, {"session_id", id}}));
  EXPECT_EQ(Read(*second)["type"], "session_updated");

  // One refusal yields two error messages, the handover's own and then the general one, and both
  // must be read in that order.
  Send(*second, {{"type", "accept_handover"}, {"handover_token", created["handover_token"]}, {"auto_start", false}});
  EXPECT_EQ(Read(*second), json({{"type", "error"}, {"message", "Failed to accept handover: handover already consumed"}}));
  EXPECT_EQ(Read(*second),
            json({{"type", "error"}, {"message", "message handling failed: handover already consumed"}}));
}

}  // namespace
}  // namespace rezaza::server::agents

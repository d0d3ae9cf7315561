// The handover messages of the agent socket over real WebSocket clients on loopback, with the
// real session manager and database behind them.
#include "automation/handover_socket.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/crypto.h"
#include "database/repository.h"
#include "platform/server_fixture.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "agentsocket/agent_handler.h"
#include "agentsocket/agent_ws_route.h"
#include "automation/handover.h"
#include "engine/session_engine.h"
#include "engine/session_test_support.h"
#include "engine/stored_options.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::SessionDbTest;
namespace pws = platform::websocket;

constexpr std::string_view kHandoverKey = "api-key-1";

class HandoverSocketTest : public SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    repo_ = database::NewRepository(*db_, key_);
    manager_ = NewSessionManager(Config{.Model = "sonnet"}, pool(), repo_.get(), &key_);
    handovers_ = std::make_unique<Handovers>(*manager_, repo_->Handover, nullptr);
    engine_ = EngineOver(*manager_);
    handler_ = std::make_unique<AgentHandler>(Config{.MaxConcurrentSessions = 10}, *engine_);
    handler_->SetAPIKey(std::string(kHandoverKey));
    handler_->SetHandler("subscribe_session", [this](const AgentConnPtr& conn, const json& m, const RegisterFn& reg) {
      reg(m["session_id"].get<std::string>());
      return handler_->safeWriteJSON(*conn, json{{"type", "session_subscribed"}, {"session_id", m["session_id"]}});
    });
    InstallHandoverHandlers(*handler_, *handovers_, [](const std::string& user, const std::string&) {
      return user == "mallory" ? base::Status(base::Error("access denied: session belongs to another user"))
                               : base::Status();
    });
    RegisterAgentWebSocket(server_.router(), *handler_, {});
    server_.Start();
  }
  void TearDown() override {
    (void)server_.server().Shutdown(2s);
    handler_.reset();
    engine_.reset();
    handovers_.reset();
    manager_.reset();
    repo_.reset();
    SessionDbTest::TearDown();
  }

  std::string Stored() {
    SessionOptions o;
    o.WorkingDirectory = home_.path().string();
    SessionMetadata m;
    m.ID = base::NewUUID();
    m.Status = "idle";
    m.CreatedAt = m.UpdatedAt = base::Time::Now();
    m.OptionsJSON = MarshalStoredOptions(o, &key_);
    RZ_EXPECT_OK(store_->SaveSession(m));
    return m.ID;
  }

  std::shared_ptr<pws::Conn> SignedIn() {
    pws::DialOptions o;
    o.conn.read_timeout = 10s;
    auto ws = pws::Dial(server_.ws_url("/agent/ws"), o);
    EXPECT_TRUE(ws.ok());
    if (!ws.ok()) return nullptr;
    Send(**ws, {{"type", "auth"}, {"token", kHandoverKey}});
    EXPECT_EQ(Read(**ws)["type"], "auth_success");
    return *ws;
  }
  static void Send(pws::Conn& ws, const json& message) { ASSERT_TRUE(ws.WriteText(message.dump()).ok()); }
  static json Read(pws::Conn& ws) {
    auto msg = ws.Read();
    EXPECT_TRUE(msg.ok()) << msg.error().message();
    return msg.ok() ? json::parse(msg->data) : json();
  }

  const connectors::ConnectorKey key_{std::string(32, 'k')};
  std::unique_ptr<database::Repository> repo_;
  std::unique_ptr<SessionManager> manager_;
  std::unique_ptr<Handovers> handovers_;
  std::unique_ptr<SessionEngine> engine_;
  std::unique_ptr<AgentHandler> handler_;
  platform::testing::TestServer server_;
};

TEST_F(HandoverSocketTest, AcceptedSessionStaysReachableAfterTheFirstTabCloses) {
  auto first = SignedIn();
  Send(*first, {{"type", "create_handover"},
                {"session_id", Stored()},
                {"options", {{"include_context", true}, {"preserve_yolo_mode", true}}}});
  const json created = Read(*first);
  ASSERT_EQ(created["type"], "handover_created") << created.dump();
  EXPECT_EQ(created["handover_token"].get<std::string>().size(), 44u);
  EXPECT_EQ(created["permissions_carried"], true) << "user authentication is off: the caller counts as signed in";

  Send(*first, {{"type", "accept_handover"}, {"handover_token", created["handover_token"]}, {"auto_start", false}});
  const json accepted = Read(*first);
  ASSERT_EQ(accepted["type"], "handover_accepted") << accepted.dump();
  const std::string id = accepted["session_id"];
  EXPECT_EQ(handler_->SessionConnections(id).size(), 1u);

  auto second = SignedIn();
  Send(*second, {{"type", "subscribe_session"}, {"session_id", id}});
  EXPECT_EQ(Read(*second)["type"], "session_subscribed");
  first->Close();
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return handler_->SessionConnections(id).size() == 1; }))
      << "the closed tab is detached";
  RZ_ASSERT_OK_AND_ASSIGN(auto live, manager_->GetSession(id));
  EXPECT_TRUE(live->IsWebSocketConnected()) << "the remaining tab keeps the session attached";
  EXPECT_TRUE(handler_->WriteToSession(id, json{{"type", "session_updated"}, {"session_id", id}}));
  EXPECT_EQ(Read(*second)["type"], "session_updated");

  Send(*second, {{"type", "accept_handover"}, {"handover_token", created["handover_token"]}, {"auto_start", false}});
  EXPECT_EQ(Read(*second), json({{"type", "error"}, {"message", "Failed to accept handover: handover already consumed"}}));
  EXPECT_EQ(Read(*second),
            json({{"type", "error"}, {"message", "message handling failed: handover already consumed"}}));
}

}  // namespace
}  // namespace rezaza::server::agents

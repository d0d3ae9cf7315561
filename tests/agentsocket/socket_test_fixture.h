// The set-up that the tests of the agent socket front and of what plugs into it (permission
// messages, handover messages, the control endpoints) share: the test database with a
// repository under a fixed connector key, a stored idle session, and the front behind
// "/agent/ws" of a loopback test server with signed-in WebSocket clients and frame helpers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentsocket/agent_handler.h"
#include "agentsocket/agent_ws_route.h"
#include "base/uuid.h"
#include "connectors/crypto.h"
#include "database/repository.h"
#include "engine/agent_session.h"
#include "engine/session_manager.h"
#include "engine/session_test_support.h"
#include "engine/stored_options.h"
#include "platform/server_fixture.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "testing/status_matchers.h"

namespace rezaza::server::agents::testing {

class AgentSocketTest : public SessionDbTest {
 protected:
  // The API key of the front; Connect signs in with it.
  static constexpr std::string_view kSocketKey = "agent-socket-key";

  void SetUp() override {
    SessionDbTest::SetUp();
    repo_ = database::NewRepository(*db_, key_);
  }
  // Stops the front first, since its connections use what the test built below it.
  void TearDown() override {
    StopFront();
    repo_.reset();
    SessionDbTest::TearDown();
  }

  // Makes `handler` the front behind "/agent/ws" with the API key kSocketKey and starts serving.
  void ServeFront(std::unique_ptr<AgentHandler> handler) {
    handler_ = std::move(handler);
    handler_->SetAPIKey(std::string(kSocketKey));
    RegisterAgentWebSocket(socket_server_->router(), *handler_, {});
    socket_server_->Start();
  }
  // The front over a session manager of its own on the test database, whose agent CLI is the
  // scripted stand-in (its script named by FAKE_CLAUDE_SCRIPT).
  void ServeFrontOverScriptedCli() {
    auto manager = NewSessionManager(Config{.Model = "sonnet"}, pool(), repo_.get());
    manager->SetCLIPathForTesting(REZAZA_FAKE_CLAUDE);
    ServeFront(NewAgentHandlerOver(Config{.MaxConcurrentSessions = 20}, std::move(manager), pool()));
  }
  // Stops serving, then ends the front. Idempotent.
  void StopFront() {
    socket_server_.reset();
    handler_.reset();
  }

  // A new connection to "/agent/ws", signed in with the API key; null (and a test failure)
  // when it cannot be had.
  std::shared_ptr<platform::websocket::Conn> Connect(std::chrono::seconds read_timeout = std::chrono::seconds(20)) {
    platform::websocket::DialOptions o;
    o.conn.read_timeout = read_timeout;
    auto ws = platform::websocket::Dial(socket_server_->ws_url("/agent/ws"), o);
    EXPECT_TRUE(ws.ok()) << ws.error().message();
    if (!ws.ok()) return nullptr;
    Send(**ws, {{"type", "auth"}, {"token", kSocketKey}});
    EXPECT_EQ(Read(**ws)["type"], "auth_success");
    return *ws;
  }
  static void Send(platform::websocket::Conn& ws, const nlohmann::json& message) {
    ASSERT_TRUE(ws.WriteText(message.dump()).ok());
  }
  // The next frame as JSON; null (and a test failure) when none came.
  static nlohmann::json Read(platform::websocket::Conn& ws) {
    auto msg = ws.Read();
    EXPECT_TRUE(msg.ok()) << msg.error().message();
    return msg.ok() ? nlohmann::json::parse(msg->data) : nlohmann::json();
  }
  // Reads frames until one satisfies `want` (returned) or 60 frames went by (null); every
  // frame read is kept in `seen`.
  static nlohmann::json ReadUntil(platform::websocket::Conn& ws, const std::function<bool(const nlohmann::json&)>& want,
                                  std::vector<nlohmann::json>& seen) {
    for (int i = 0; i < 60; ++i) {
      nlohmann::json f = Read(ws);
      if (f.is_null()) return f;
      seen.push_back(f);
      if (want(f)) return f;
    }
    return nlohmann::json();
  }

  // Stores an idle session whose folder is the test's home, with `messages` user messages;
  // its id.
  std::string StoredSession(int messages = 0) {
    SessionOptions o;
    o.WorkingDirectory = home_.path().string();
    SessionMetadata m;
    m.ID = base::NewUUID();
    m.Status = "idle";
    m.CreatedAt = m.UpdatedAt = base::Time::Now();
    m.OptionsJSON = MarshalStoredOptions(o, &key_);
    RZ_EXPECT_OK(store_->SaveSession(m));
    for (int i = 1; i <= messages; ++i) RZ_EXPECT_OK(store_->SaveMessage(Message(m.ID, i, "user", "m")));
    return m.ID;
  }

  const connectors::ConnectorKey key_{std::string(32, 'k')};
  std::unique_ptr<database::Repository> repo_;
  std::unique_ptr<AgentHandler> handler_;
  std::unique_ptr<platform::testing::TestServer> socket_server_ = std::make_unique<platform::testing::TestServer>();
};

}  // namespace rezaza::server::agents::testing

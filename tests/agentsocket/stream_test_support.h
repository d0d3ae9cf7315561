// The agent socket on a loopback server with the session streamer installed, for tests that
// watch what real WebSocket clients receive.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_socket_support.h"
#include "platform/server_fixture.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "agentsocket/agent_handler.h"
#include "agentsocket/agent_stream.h"
#include "agentsocket/agent_ws_route.h"
#include "server/principal/principal.h"
#include "websocket/hub.h"

namespace rezaza::server::agents::testing {

// Puts the session streamer between a fake engine and real WebSocket clients. EngineSessions shows
// the engine's sessions to the streamer, RecordingHub keeps the analytics events, and the fixture
// wires both to a handler and serves it. A test attaches clients to a session, causes messages
// that the handler passes to the streamer, and reads the frames that come out. The handler, its
// message writer and the route must be in place before the server starts.
inline constexpr std::string_view kStreamKey = "api-key-1";
inline constexpr std::string_view kStreamSession = "0b4c3f38-4a55-4c1e-9d5e-2f6b1f0c9a11";

// The streamer's view of the stand-in engine's sessions.
class EngineSessions final : public StreamSessions {
 public:
  explicit EngineSessions(FakeEngine& engine) : engine_(engine) {}
  // Turns the engine's error for an unknown id into null, which is what MessageView tests for.
  std::shared_ptr<AgentSession> LiveSession(std::string_view id) override {
    auto s = engine_.GetSession(id);
    return s ? *s : nullptr;
  }
  // An unknown session gives a default view, not marked live. Options left unset become empty
  // strings, and the configured model is a fixed name that tests can recognise in a frame.
  MessageSessionView MessageView(std::string_view id) override {
    auto s = LiveSession(id);
    if (!s) return {};
    return {.live = true, .git_branch = s->GitBranch, .provider = s->Provider,
            .options_provider = s->Options.Provider.value_or(""), .model_name = s->ModelName,
            .options_model = s->Options.Model.value_or(""), .configured_model = "claude-configured"};
  }
  // Copies only the Session part of the live session, leaving the live state behind.
  Session RecordOf(const AgentSession& s) override { return static_cast<const Session&>(s); }
  std::optional<Avatar> AvatarByID(std::int64_t) override { return std::nullopt; }

 private:
  FakeEngine& engine_;
};

// A hub that records what it was given.
class RecordingHub final : public websocket::AnalyticsHub {
 public:
  // Keeps name and payload together in one object, so a test can check events in the order they
  // arrived.
  void BroadcastData(std::string_view event, const base::json::Value& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(nlohmann::ordered_json{{"event", event}, {"data", payload}});
  }
  std::vector<nlohmann::ordered_json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::ordered_json> events_;
};

// Members are destroyed from the bottom up: server, streamer and handler go before the hub,
// sessions and engine that they refer to.
class StreamSocketTest : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override { Start({}); }

  // Takes the outbox limits as an argument, so a derived fixture can override SetUp and start with
  // its own.
  void Start(OutboxLimits limits) {
    Config config;
    config.MaxConcurrentSessions = 20;
    handler_ = std::make_unique<AgentHandler>(config, engine_);
    handler_->SetAPIKey(std::string(kStreamKey));
    handler_->SetHandler("subscribe_session", [this](const AgentConnPtr& conn, const nlohmann::json& m,
                                                     const RegisterFn& reg) {
      // The connection is registered before the answer is written; Attach relies on
      // session_subscribed as the mark that the replay is over.
      reg(m.value("session_id", ""));
      return handler_->safeWriteJSON(*conn, Json{{"type", "session_subscribed"}, {"session_id", m["session_id"]}});
    });
    StreamHooks hooks{.analytics_hub = &hub_, .agent_output_tool = {}, .outbox = limits};
    streamer_ = std::make_unique<SessionStreamer>(*handler_, sessions_, hooks);
    handler_->SetSDKMessageWriter([this](AgentConn& conn, const sdk::claude::types::MessagePtr& m,
                                         const std::vector<std::string>& sender, const std::string& id) {
      return streamer_->sendFiberAgentMessage(conn, m, sender, id);
    });
    // Plays the sign-in step: a request with an X-Test-User header gets that name as its user, and
    // one without it passes through unchanged.
    server_.router().Use([](platform::http::Ctx& c) {
      if (auto user = c.Get("X-Test-User"); !user.empty()) c.SetLocal(principal::kUsernameKey, std::string(user));
      return c.Next();
    });
    RegisterAgentWebSocket(server_.router(), *handler_, {});
    server_.Start();
  }

  // A connection attached to `session_id`: signed in as `user` by the route when given,
  // else with the API key; the subscription's answer has been read, and what came before it
  // (the replay) is in `replayed` when given.
  std::shared_ptr<platform::websocket::Conn> Attach(std::string_view session_id = kStreamSession,
                                                    const std::string& user = "", std::vector<Json>* replayed = nullptr) {
    platform::websocket::DialOptions o;
    if (!user.empty()) o.headers.Set("X-Test-User", user);
    o.conn.read_timeout = std::chrono::seconds(10);
    auto dialed = platform::websocket::Dial(server_.ws_url("/agent/ws"), o);
    EXPECT_TRUE(dialed.ok()) << dialed.error().message();
    if (!dialed.ok()) return nullptr;
    auto ws = *dialed;
    if (user.empty()) {
      EXPECT_TRUE(ws->WriteText(Json{{"type", "auth"}, {"token", kStreamKey}}.dump()).ok());
    }
    EXPECT_EQ(Read(*ws)["type"], "auth_success");
    // Counted before subscribing, so that a second client on the same session waits for its own
    // entry and not for the first one's.
    const std::size_t before = handler_->SessionConnections(std::string(session_id)).size();
    EXPECT_TRUE(ws->WriteText(Json{{"type", "subscribe_session"}, {"session_id", session_id}}.dump()).ok());
    for (;;) {
      Json frame = Read(*ws);
      if (frame.is_null() || frame["type"] == "session_subscribed") break;
      // A caller that passes no vector expects no replay, so an early frame fails the test instead
      // of being swallowed.
      EXPECT_NE(replayed, nullptr) << "unexpected frame before the subscription's answer: " << frame.dump();
      if (replayed != nullptr) replayed->push_back(std::move(frame));
    }
    // Waits until the handler lists the new connection, so messages sent afterwards can reach it.
    // For a session the engine doesn't know the count need not grow, and the second condition ends
    // the wait.
    EXPECT_TRUE(platform::testing::WaitUntil(
        [&] { return handler_->SessionConnections(std::string(session_id)).size() > before || !engine_.GetSession(session_id).ok(); }));
    return ws;
  }
  static Json Read(platform::websocket::Conn& ws) {
    auto msg = ws.Read();
    EXPECT_TRUE(msg.ok()) << msg.error().message();
    if (!msg.ok()) return Json();
    return Json::parse(msg->data);
  }
  // The next frame that is not a session_updated.
  static Json ReadMessage(platform::websocket::Conn& ws) {
    for (;;) {
      Json frame = Read(ws);
      // A failed read comes back as null and is returned as well; otherwise the loop would go on
      // reading a dead connection.
      if (frame.is_null() || frame["type"] != "session_updated") return frame;
    }
  }
  // A ping answered with nothing before the pong but session_updated frames: nothing else
  // was sent to `ws`.
  static void ExpectNothingMore(platform::websocket::Conn& ws) {
    // Relies on frames arriving in the order they were sent: anything already on its way to this
    // client would be read before the pong.
    ASSERT_TRUE(ws.WriteText(R"({"type":"ping"})").ok());
    EXPECT_EQ(ReadMessage(ws)["type"], "pong");
  }

  FakeEngine engine_;
  EngineSessions sessions_{engine_};
  RecordingHub hub_;
  std::unique_ptr<AgentHandler> handler_;
  std::unique_ptr<SessionStreamer> streamer_;
  platform::testing::TestServer server_;  // Last: stops before the handler goes.
};

}  // namespace rezaza::server::agents::testing

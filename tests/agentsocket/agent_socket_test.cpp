// The agent socket over real WebSocket clients on loopback, with a stand-in engine: sign-in,
// the read loop's rules, the router's errors, registration with replay, two tabs on one
// session, debug-log streams and the privileged-action test.
#include "agentsocket/agent_handler.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_socket_support.h"
#include "agentsocket/replay_buffer.h"
#include "logging/logger.h"
#include "platform/server_fixture.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "agentsocket/agent_ws_route.h"
#include "agentsocket/message_types.h"
#include "policy/permission_description.h"
#include "agentsocket/privileged_actions.h"
#include "server/principal/principal.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"
#include "base/json_codec.h"
#include "base/try.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::WaitUntil;
namespace pws = platform::websocket;

// Checks the exact frames the agent handler sends back, and their order. The fixture sets up the
// handler, starts a server and offers helpers that dial, sign in, subscribe and read; a test then
// alternates Send and Read, so one surplus or missing frame shifts the later comparisons. Tests
// also reach past the socket into the engine's sessions, to plant pending permissions, and into
// the handler, to buffer or broadcast messages. The tests after the debug-log group call the
// handler, the message tables and the permission texts directly.
constexpr std::string_view kSocketKey = "api-key-1";
constexpr std::string_view kSocketSession = "0b4c3f38-4a55-4c1e-9d5e-2f6b1f0c9a11";

// The whole frame of each outbound type carries only keys of the protocol table.
void expectKnownKeys(const json& frame) {
  // A failed ASSERT returns from this helper, so the lookup below does not run on a frame without
  // a type, nor the key loop on a type missing from the table.
  ASSERT_TRUE(frame.contains("type")) << frame.dump();
  const OutboundType* out = FindOutbound(frame["type"].get<std::string>());
  ASSERT_NE(out, nullptr) << frame.dump();
  for (const auto& [key, value] : frame.items()) {
    if (key == "type") continue;
    EXPECT_NE(std::find(out->keys.begin(), out->keys.end(), key), out->keys.end()) << key << " in " << frame.dump();
  }
}

// A text member of a message, or "".
std::string Text(const json& m, const char* key) {
  // A missing, null or non-string member all give "", so a handler that looks up a session by it
  // gets an ordinary "not found" error instead of a JSON exception.
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : "";
}

class AgentSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(10); }

  // The handler is fully configured and the routes are registered before server_.Start(), so no
  // connection can meet a half-configured handler.
  void Start(std::int64_t max_connections) {
    Config config;
    config.MaxConcurrentSessions = max_connections;
    handler_ = std::make_unique<AgentHandler>(config, engine_);
    handler_->SetAPIKey(std::string(kSocketKey));
    // Knows one login token, "login-alice". Anything else is an error, so a token that is neither
    // this nor the API key fails the sign-in.
    handler_->SetSessionValidator([](const std::string& token) -> base::Result<std::string> {
      if (token == "login-alice") return std::string("alice");
      return base::Error("invalid session");
    });
    // Counts starts instead of forwarding anything. The counter is atomic because the test thread
    // reads it while the server is running.
    handler_->SetPermissionForwarderStarter([this](const std::shared_ptr<AgentSession>&) { ++forwarders_started_; });
    // Stand-ins for the handlers that later parts of the front install: one that attaches
    // the session and answers, and one that answers a pending permission question.
    handler_->SetHandler("subscribe_session", [this](const AgentConnPtr& conn, const json& m, const RegisterFn& reg) {
      // Registration comes before the reply. Buffered messages are replayed from inside this call,
      // so swapping the two lines would put session_subscribed ahead of the replay and break the
      // order the replay test checks.
      reg(Text(m, "session_id"));
      return handler_->safeWriteJSON(*conn, json{{"type", "session_subscribed"}, {"session_id", m["session_id"]}});
    });
    handler_->SetHandler("permission_response", [this](const AgentConnPtr&, const json& m, const RegisterFn&) -> base::Status {
      // An unknown session returns the engine's error from the lambda, which the client sees as
      // "message handling failed: session not found: " and the id.
      auto s = RZ_TRY(engine_.GetSession(Text(m, "session_id")));
      // Held across both the lookup and the send, so the pending entry cannot be removed between
      // them.
      std::lock_guard lock(s->perm_mu);
      auto it = s->pending_permissions.find(Text(m, "permission_id"));
      if (it == s->pending_permissions.end()) return base::Error("no such permission");
      (void)it->second->TrySend(PermissionResponse{.Approved = m.value("approved", false)});
      return base::Status();
    });
    // Takes the place of a login: the X-Test-User header becomes the request's username, which
    // makes the connection pre-authenticated. It is installed ahead of the socket route so that
    // the name is set when the route runs. Without the header the connection has to sign in by
    // message.
    server_.router().Use([](platform::http::Ctx& c) {
      if (auto user = c.Get("X-Test-User"); !user.empty()) c.SetLocal(principal::kUsernameKey, std::string(user));
      return c.Next();
    });
    RegisterAgentWebSocket(server_.router(), *handler_, {});
    server_.Start();
  }

  // A user name gives a connection that is signed in from the start and whose first frame is
  // auth_success. A failed dial records a test failure and returns nullptr.
  std::shared_ptr<pws::Conn> Dial(const std::string& user = "", const std::string& origin = "") {
    pws::DialOptions o;
    if (!user.empty()) o.headers.Set("X-Test-User", user);
    if (!origin.empty()) o.headers.Set("Origin", origin);
    // Turns a frame that does not come into a failed read after ten seconds instead of a hung
    // test.
    o.conn.read_timeout = 10s;
    auto ws = pws::Dial(server_.ws_url("/agent/ws"), o);
    EXPECT_TRUE(ws.ok()) << ws.error().message();
    return ws.ok() ? *ws : nullptr;
  }
  static void Send(pws::Conn& ws, const json& message) { ASSERT_TRUE(ws.WriteText(message.dump()).ok()); }
  // A failed read records the failure and returns a null value, which matches no expected frame
  // and which Collect uses to stop. Successful frames are also checked against the protocol table
  // here, so tests that go through Read get that check for free.
  static json Read(pws::Conn& ws) {
    auto msg = ws.Read();
    EXPECT_TRUE(msg.ok()) << msg.error().message();
    if (!msg.ok()) return json();
    json frame = json::parse(msg->data);
    expectKnownKeys(frame);
    return frame;
  }
  static json Type(std::string_view type) { return json{{"type", type}}; }
  // Compared with ==, so an extra key such as "code" in the received frame makes the comparison
  // fail.
  static json ErrorFrame(std::string_view text) { return json{{"type", "error"}, {"message", text}}; }
  // A connection signed in with the API key.
  std::shared_ptr<pws::Conn> SignedIn() {
    auto ws = Dial();
    Send(*ws, {{"type", "auth"}, {"token", kSocketKey}});
    EXPECT_EQ(Read(*ws), Type("auth_success"));
    return ws;
  }
  std::shared_ptr<pws::Conn> Subscribed(std::string_view session_id) {
    auto ws = SignedIn();
    Send(*ws, {{"type", "subscribe_session"}, {"session_id", session_id}});
    return ws;
  }
  // Read the expected frames first: one still queued would let this read succeed and fail the
  // check.
  static void ExpectClosed(pws::Conn& ws) { EXPECT_FALSE(ws.Read().ok()); }

  // Declared before handler_, which is built on it, so it is destroyed after the handler.
  testing::FakeEngine engine_;
  std::unique_ptr<AgentHandler> handler_;
  std::atomic<int> forwarders_started_{0};
  platform::testing::TestServer server_;  // Last: stops before the handler goes.
};

TEST_F(AgentSocketTest, SignInPaths) {
  // Anything but "auth" before sign-in is refused, and the connection stays.
  auto ws = Dial();
  Send(*ws, {{"type", "ping"}});
  EXPECT_EQ(Read(*ws), ErrorFrame("authentication required"));
  Send(*ws, {{"type", "auth"}, {"token", kSocketKey}});
  EXPECT_EQ(Read(*ws), Type("auth_success"));
  Send(*ws, {{"type", "ping"}});
  EXPECT_EQ(Read(*ws), Type("pong"));

  // Failed sign-ins close the connection after their answer.
  struct Case {
    json auth;
    std::string error;
  };
  // A token that is empty, absent or not a string counts as missing: the number 7 gets the same
  // answer as no token at all. "wrong" is a usable string, so it is compared and found invalid.
  for (const auto& [auth, error] :
       {Case{{{"type", "auth"}, {"token", "wrong"}}, "invalid authentication token"},
        Case{{{"type", "auth"}, {"token", ""}}, "missing authentication token"},
        Case{{{"type", "auth"}, {"token", 7}}, "missing authentication token"},
        Case{{{"type", "auth"}}, "missing authentication token"}}) {
    auto c = Dial();
    Send(*c, auth);
    EXPECT_EQ(Read(*c), (json{{"type", "auth_error"}, {"error", error}})) << auth.dump();
    ExpectClosed(*c);
  }

  // A login token signs the connection in as its user.
  auto alice = Dial();
  Send(*alice, {{"type", "auth"}, {"token", "login-alice"}});
  EXPECT_EQ(Read(*alice), Type("auth_success"));
}

TEST_F(AgentSocketTest, PreAuthenticatedConnectionKeepsItsSignInOnARejectedToken) {
  auto ws = Dial("bob");
  EXPECT_EQ(Read(*ws), Type("auth_success"));  // before anything was sent
  Send(*ws, {{"type", "auth"}, {"token", "wrong"}});
  EXPECT_EQ(Read(*ws), ErrorFrame("session token rejected; this connection is not signed in"));
  Send(*ws, {{"type", "ping"}});
  EXPECT_EQ(Read(*ws), Type("pong"));
  // A missing token is handled unlike a rejected one: it closes the connection even though the
  // header had already signed it in.
  Send(*ws, {{"type", "auth"}});
  EXPECT_EQ(Read(*ws), (json{{"type", "auth_error"}, {"error", "missing authentication token"}}));
  ExpectClosed(*ws);
}

TEST_F(AgentSocketTest, ThirtyFirstMessageInASecondIsRefusedAndTheFifthViolationCloses) {
  // The sign-in is the window's first message; 29 pings fill it.
  auto ws = SignedIn();
  // The limit is 30 messages a window: 1 sign-in and 29 pings make 30, so the next ping is the
  // first one over. They are sent without reading in between, to keep them inside one second.
  for (int i = 0; i < 29; ++i) Send(*ws, {{"type", "ping"}});
  Send(*ws, {{"type", "ping"}});  // the 31st
  for (int i = 0; i < 29; ++i) ASSERT_EQ(Read(*ws), Type("pong")) << i;
  EXPECT_EQ(Read(*ws), ErrorFrame("rate limit exceeded: too many messages"));
  // A new window opens a second after the last one began.
  std::this_thread::sleep_for(1100ms);
  // This ping opens the new window and uses 1 of its 30 places, which is why 29 more fit below.
  Send(*ws, {{"type", "ping"}});
  EXPECT_EQ(Read(*ws), Type("pong"));

  // Violations add up across windows: four more in this window, and the fifth closes.
  for (int i = 0; i < 29 + 4; ++i) Send(*ws, {{"type", "ping"}});
  for (int i = 0; i < 29; ++i) ASSERT_EQ(Read(*ws), Type("pong")) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Read(*ws), ErrorFrame("rate limit exceeded: too many messages"));
  // The fifth violation gets the usual refusal first and then the closing message, so two frames
  // come before the close.
  EXPECT_EQ(Read(*ws), ErrorFrame("rate limit exceeded: too many messages"));
  EXPECT_EQ(Read(*ws), ErrorFrame("connection closed: repeated rate limit violations"));
  ExpectClosed(*ws);
  // Polled because the server gives the place back in its own time after the client has seen the
  // close.
  EXPECT_TRUE(WaitUntil([&] { return handler_->ActiveConnections() == 0; }));
}

TEST_F(AgentSocketTest, RouterErrorsLeaveTheConnectionOpen) {
  auto ws = SignedIn();
  struct Case {
    std::string frame;
    std::string reply;  // a prefix of the error text
  };
  // Type names are case-sensitive. An empty string is still a string, so it is looked up and
  // reported as unknown, while an absent or numeric type is refused before any lookup.
  // "not-a-uuid" has ten characters, hence the length 10 in its reply.
  for (const auto& [frame, reply] : {
           Case{R"({"type":"Ping"})", "message handling failed: unknown message type: Ping"},
           Case{R"({"type":"PING"})", "message handling failed: unknown message type: PING"},
           Case{R"({"type":""})", "message handling failed: unknown message type: "},
           Case{R"({"session_id":"x"})", "missing or invalid message type"},
           Case{R"({"type":5})", "missing or invalid message type"},
           Case{R"({"type":"send_prompt","session_id":"not-a-uuid"})",
                "message handling failed: invalid send_prompt message: invalid UUID length: 10"},
           Case{R"({"type":"send_prompt","session_id":1})",
                "message handling failed: invalid send_prompt message: json: cannot unmarshal number"},
           Case{R"({"type":"permission_response","approved":"yes"})",
                "message handling failed: invalid permission_response message: json: cannot unmarshal string into "
                "Go struct field PermissionResponseMessage.approved of type bool"},
           Case{R"({"type":"end_session","session_id":7})",
                "message handling failed: invalid end_session message: json: cannot unmarshal number"},
           Case{R"({"type":"create_session","options":{"model":3}})",
                "message handling failed: invalid create_session message: json: cannot unmarshal number"},
       }) {
    ASSERT_TRUE(ws->WriteText(frame).ok());
    json got = Read(*ws);
    EXPECT_EQ(got["type"], "error") << frame;
    // rfind with position 0 can match just at the start, so this is a prefix test; the decoding
    // errors may go on after the part listed.
    EXPECT_EQ(got["message"].get<std::string>().rfind(reply, 0), 0u) << frame << " -> " << got.dump();
    // Exactly one error frame: the next answer is the pong.
    Send(*ws, {{"type", "ping"}});
    EXPECT_EQ(Read(*ws), Type("pong")) << frame;
  }
  // Keys beyond those listed are ignored; so are null values.
  Send(*ws, {{"type", "permission_response"}, {"session_id", nullptr}, {"extra", {1, 2}}});
  // The null session_id passes decoding, Text turns it into "", and the engine finds no session of
  // that name, so the message ends right after the colon.
  EXPECT_EQ(Read(*ws)["message"], "message handling failed: session not found: ");
  // A frame that is not a JSON object ends the connection.
  ASSERT_TRUE(ws->WriteText("[1,2]").ok());
  ExpectClosed(*ws);
}

class AgentSocketLimitTest : public AgentSocketTest {
 protected:
  // Replaces the base SetUp, so the server starts once, with two places instead of ten.
  void SetUp() override { Start(2); }
};

// Only signed-in connections take the places of the limit; connections that wait to sign
// in have a small allowance per address of their own.
TEST_F(AgentSocketLimitTest, OnlySignedInConnectionsCountAgainstTheLimit) {
  std::vector<std::shared_ptr<pws::Conn>> waiting;
  // The connections all come from loopback and so share one address, which uses up the allowance
  // exactly. The steps below index waiting[0] to waiting[2], so the allowance must be at least 3.
  for (int i = 0; i < kMaxUnsignedPerAddress; ++i) waiting.push_back(Dial());
  for (auto& w : waiting) {
    // The answer proves that the server has admitted this connection and counts it as waiting
    // before the next dial tests the allowance.
    Send(*w, {{"type", "ping"}});
    EXPECT_EQ(Read(*w), ErrorFrame("authentication required"));
  }
  auto refused = Dial();
  EXPECT_EQ(Read(*refused), ErrorFrame("too many connections waiting to sign in"));
  ExpectClosed(*refused);
  EXPECT_EQ(handler_->ActiveConnections(), 0);

  // Waiting connections hold no place: two sign in, a pre-authenticated third is refused,
  // and so is a third sign-in, which also frees its waiting place.
  Send(*waiting[0], {{"type", "auth"}, {"token", kSocketKey}});
  EXPECT_EQ(Read(*waiting[0]), Type("auth_success"));
  auto bob = Dial("bob");
  EXPECT_EQ(Read(*bob), Type("auth_success"));
  // The two places are now held by waiting[0] and bob.
  ASSERT_TRUE(WaitUntil([&] { return handler_->ActiveConnections() == 2; }));
  auto carol = Dial("carol");
  EXPECT_EQ(Read(*carol), ErrorFrame("max concurrent sessions reached"));
  ExpectClosed(*carol);
  // The login token is valid, so it is the limit that refuses this sign-in, not the credentials.
  Send(*waiting[1], {{"type", "auth"}, {"token", "login-alice"}});
  EXPECT_EQ(Read(*waiting[1]), ErrorFrame("max concurrent sessions reached"));
  ExpectClosed(*waiting[1]);

  // A place that is given back is taken by the next sign-in.
  bob->Close();
  // The server notices bob's close a little later. Signing in before the count has dropped to 1
  // could still meet a full limit.
  ASSERT_TRUE(WaitUntil([&] { return handler_->ActiveConnections() == 1; }));
  Send(*waiting[2], {{"type", "auth"}, {"token", kSocketKey}});
  EXPECT_EQ(Read(*waiting[2]), Type("auth_success"));
  EXPECT_EQ(handler_->ActiveConnections(), 2);
}

// A connection that does not sign in is closed at its deadline however many frames it
// sends; a signed-in one lives on.
TEST_F(AgentSocketTest, RefusedFramesDoNotKeepAConnectionThatHasNotSignedIn) {
  // Set before either connection is opened, so both are subject to the short deadline and the
  // signed-in one shows that signing in lifts it.
  handler_->SetSignInDeadlineForTesting(400ms);
  auto signed_in = SignedIn();
  auto waiting = Dial();
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // Forty rounds with a 50 ms pause span at least two seconds, five times the deadline, so the
  // loop cannot run out before the close is due.
  for (int i = 0; i < 40 && !closed; ++i) {
    (void)waiting->WriteText(json{{"type", "ping"}}.dump());
    auto msg = waiting->Read();
    closed = !msg.ok();
    if (!closed) {
      EXPECT_EQ(json::parse(msg->data), ErrorFrame("authentication required"));
      // At most 20 frames a second stays below the limit of 30 a window, so the close is due to
      // the deadline and not to rate violations.
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(closed);
  // Tells a real close from a silent connection: a read that merely timed out would take the
  // fixture's ten seconds and break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  Send(*signed_in, {{"type", "ping"}});
  EXPECT_EQ(Read(*signed_in), Type("pong"));
}

TEST_F(AgentSocketTest, ReplayOnAttachOnceAndInOrder) {
  // The session must be live in the engine, or registration attaches nothing and replays nothing.
  engine_.Add(std::string(kSocketSession));
  // 501 buffered while nobody is attached: the newest 500 stay.
  for (int i = 0; i < 501; ++i) handler_->bufferRawMessage(std::string(kSocketSession), json{{"type", "loop_iteration"}, {"iteration", i}});
  auto ws = Subscribed(kSocketSession);
  // Iterations 0 to 500 went in and 0 was dropped, so the first frame carries 1 and the last 500.
  for (int i = 1; i <= 500; ++i) ASSERT_EQ(Read(*ws)["iteration"], i);
  EXPECT_EQ(Read(*ws)["type"], "session_subscribed");  // the replay comes before the reply
  // Registering again from the same connection replays nothing.
  handler_->bufferRawMessage(std::string(kSocketSession), json{{"type", "loop_iteration"}, {"iteration", 9999}});
  Send(*ws, {{"type", "subscribe_session"}, {"session_id", kSocketSession}});
  EXPECT_EQ(Read(*ws)["type"], "session_subscribed");
  // The first replay emptied the buffer, so the one entry is message 9999: registering again
  // neither sent nor discarded it.
  EXPECT_EQ(handler_->getOrCreateBuffer(std::string(kSocketSession))->Size(), 1u);
}

TEST_F(AgentSocketTest, TwoTabsKeepAPendingPermissionThatTheSecondAnswers) {
  auto s = engine_.Add(std::string(kSocketSession));
  // The test keeps a reference to the channel the session answers on, so it can see a denial that
  // would otherwise go just to the waiting question.
  auto answer = std::make_shared<base::Channel<PermissionResponse>>(kPermissionAnswerSlots);
  {
    // perm_mu guards pending_permissions, which the server side also reads and changes.
    std::lock_guard lock(s->perm_mu);
    s->pending_permissions["perm-1"] = answer;
  }
  auto tab1 = Subscribed(kSocketSession);
  EXPECT_EQ(Read(*tab1)["type"], "session_subscribed");
  auto tab2 = Subscribed(kSocketSession);
  EXPECT_EQ(Read(*tab2)["type"], "session_subscribed");
  // The list of sessions registering it again on the first tab changes nothing either.
  Send(*tab1, {{"type", "subscribe_session"}, {"session_id", kSocketSession}});
  EXPECT_EQ(Read(*tab1)["type"], "session_subscribed");
  EXPECT_EQ(answer->Len(), 0u) << "a second connection denied the waiting question";
  // Three registrations from two connections start one forwarder for the session.
  EXPECT_EQ(forwarders_started_.load(), 1);

  tab1->Close();
  // Wait until the server has dropped the first tab. Without this the next two checks could pass
  // before the close was handled at all.
  ASSERT_TRUE(WaitUntil([&] { return handler_->SessionConnections(std::string(kSocketSession)).size() == 1; }));
  EXPECT_TRUE(s->IsWebSocketConnected());
  EXPECT_EQ(answer->Len(), 0u) << "closing one of two tabs denied the waiting question";

  Send(*tab2, {{"type", "permission_response"}, {"session_id", kSocketSession}, {"permission_id", "perm-1"}, {"approved", true}});
  // The answer is given on the server's side, so wait for it. Receiving it also empties the
  // channel for the denial checked below.
  auto got = answer->ReceiveFor(5s);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->Approved);

  // The last connection leaving resets the session.
  {
    std::lock_guard lock(s->perm_mu);
    // Both ids now lead to one channel, as the permission_response handler of the fixture leaves
    // perm-1 in the map. The check below needs just the first denial that arrives.
    s->pending_permissions["perm-2"] = answer;
  }
  tab2->Close();
  ASSERT_TRUE(WaitUntil([&] { return !s->IsWebSocketConnected(); }));
  // Waits instead of assuming that the denial was queued before the connected mark was cleared.
  auto denied = answer->ReceiveFor(5s);
  ASSERT_TRUE(denied.ok());
  EXPECT_FALSE(denied->Approved);
  EXPECT_EQ(denied->DenyMessage, "WebSocket connection lost");
}

TEST_F(AgentSocketTest, RegisteringASessionThatIsNotLiveAttachesNothing) {
  auto ws = Subscribed(kSocketSession);  // no such live session
  EXPECT_EQ(Read(*ws)["type"], "session_subscribed");  // the handler carries on
  // The reply is the same for a live session, so the empty connection list is what shows that
  // nothing was attached.
  EXPECT_TRUE(handler_->SessionConnections(std::string(kSocketSession)).empty());
}

TEST_F(AgentSocketTest, StaleConnectionMarkIsCleanedOnAttach) {
  // Marked as connected, but no connection holds it: its questions cannot be answered.
  auto s = engine_.Add(std::string(kSocketSession));
  // Sets the mark without a connection behind it. This is what separates the case from a second
  // tab, where the mark is set and a connection does hold the session, so nothing is denied.
  s->SetWebSocketConnected(true);
  auto answer = std::make_shared<base::Channel<PermissionResponse>>(kPermissionAnswerSlots);
  {
    std::lock_guard lock(s->perm_mu);
    s->pending_permissions["perm-1"] = answer;
  }
  auto ws = Subscribed(kSocketSession);
  EXPECT_EQ(Read(*ws)["type"], "session_subscribed");
  // No wait is needed: the cleanup happens during registration, which the handler finishes before
  // it sends the session_subscribed just read.
  auto denied = answer->TryReceive();
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->DenyMessage, "WebSocket connection lost");
}

TEST_F(AgentSocketTest, BroadcastsReachAttachedConnectionsOnly) {
  const std::string other = "7d1e2f30-1111-4222-8333-444455556666";
  engine_.Add(std::string(kSocketSession));
  engine_.Add(other);
  auto ws = Subscribed(kSocketSession);
  EXPECT_EQ(Read(*ws)["type"], "session_subscribed");
  Send(*ws, {{"type", "subscribe_session"}, {"session_id", other}});
  EXPECT_EQ(Read(*ws)["type"], "session_subscribed");
  // Signed in but registered to no session, so neither broadcast below may reach it.
  auto idle = SignedIn();  // attached to nothing

  // Goes out once for each session a connection is attached to: ws holds two sessions and gets two
  // copies.
  handler_->BroadcastToAllConnections(json{{"type", "handover_created"}, {"handover_token", "t"}});
  EXPECT_EQ(Read(*ws)["type"], "handover_created");
  EXPECT_EQ(Read(*ws)["type"], "handover_created");  // once per session
  // Goes out once per connection however many sessions it holds, and wraps the payload under
  // "data".
  handler_->BroadcastToAll("processes_update", json{{"count", 0}});
  EXPECT_EQ(Read(*ws), (json{{"type", "processes_update"}, {"data", {{"count", 0}}}}));
  // The ping works as a fence: frames arrive in order, so a pong as the next frame proves that no
  // further copy was queued before it.
  Send(*ws, {{"type", "ping"}});
  EXPECT_EQ(Read(*ws), Type("pong"));  // only one copy came
  Send(*idle, {{"type", "ping"}});
  EXPECT_EQ(Read(*idle), Type("pong"));  // nothing came before it
}

TEST_F(AgentSocketTest, OriginOfAnotherSiteIsRefused) {
  // Dials directly because the fixture's Dial would record the expected refusal as a test failure.
  // The 403 shows that the handshake itself is turned down, before a socket exists.
  pws::DialOptions o;
  o.headers.Set("Origin", "https://evil.example");
  auto ws = pws::Dial(server_.ws_url("/agent/ws"), o);
  ASSERT_FALSE(ws.ok());
  EXPECT_NE(ws.error().message().find("403"), std::string::npos) << ws.error().message();
}

class DebugLogTest : public AgentSocketTest {
 protected:
  void SetUp() override {
    // Logging comes up before the base SetUp starts the server, so it is in place when the first
    // subscription arrives.
    ASSERT_TRUE(logging::Initialize(dir_.path().string(), /*verbose=*/false).ok());
    AgentSocketTest::SetUp();
  }
  // Logging is process-wide, so it is reset for the tests that follow. This runs before the
  // members are destroyed, so the log directory still exists at this point.
  void TearDown() override { logging::ResetForTesting(); }

  // The messages of the debug_log batches that start with `prefix`, until `want` arrived.
  static std::vector<std::string> Collect(pws::Conn& ws, std::string_view prefix, std::size_t want) {
    std::vector<std::string> got;
    // Other lines of the server share the stream, so frames of other types and messages without
    // the prefix are passed over. A batch is read to its end even after `want` is reached, so the
    // result can be longer than asked for, and a repeated line in that batch shows up in the
    // caller's comparison.
    while (got.size() < want) {
      json frame = Read(ws);
      // A failed read gives a null frame; stop here instead of looping on a dead connection.
      if (frame.is_null()) break;
      if (frame["type"] != "debug_log") continue;
      EXPECT_GE(frame["entries"].size(), 1u);
      EXPECT_LE(frame["entries"].size(), kDebugLogBatchMax);
      for (const auto& e : frame["entries"]) {
        EXPECT_FALSE(e.contains("file"));
        const std::string message = e["message"];
        if (message.rfind(prefix, 0) == 0) got.push_back(message);
      }
    }
    return got;
  }

  rezaza::testing::TempDir dir_;
};

TEST_F(DebugLogTest, LinesArriveInBatchesOnceEach) {
  auto ws = SignedIn();
  Send(*ws, {{"type", "unsubscribe_debug_logs"}});  // without a subscription it still answers
  EXPECT_EQ(Read(*ws), (json{{"type", "debug_log_unsubscribed"}, {"message", "unsubscribed from debug logs"}}));
  Send(*ws, {{"type", "subscribe_debug_logs"}});
  EXPECT_EQ(Read(*ws), (json{{"type", "debug_log_subscribed"}, {"message", "subscribed to debug logs"}}));
  // Subscribing twice must not create a second stream: the exact comparison below would show
  // "probe one" twice if both copies came in one batch.
  Send(*ws, {{"type", "subscribe_debug_logs"}});
  EXPECT_EQ(Read(*ws), (json{{"type", "debug_log_subscribed"}, {"message", "already subscribed"}}));

  logging::Info("probe one");
  EXPECT_EQ(Collect(*ws, "probe", 1), std::vector<std::string>{"probe one"});

  // Seventy lines at once: no batch over 50, every line once and in order.
  std::vector<std::string> want;
  for (int i = 0; i < 70; ++i) {
    want.push_back(fmt::format("burst {:02}", i));
    // The text is passed as an argument to "{}", so it is logged as it stands and not read as a
    // format string.
    logging::Warning("{}", want.back());
  }
  // With at most 50 entries a batch, 70 lines need two batches or more, so this also covers the
  // order across a batch boundary.
  EXPECT_EQ(Collect(*ws, "burst", want.size()), want);

  Send(*ws, {{"type", "unsubscribe_debug_logs"}});
  json reply;
  // Batches already on their way may arrive before the answer, so skip them until a frame of
  // another type comes.
  do reply = Read(*ws);
  while (reply["type"] == "debug_log");
  EXPECT_EQ(reply, (json{{"type", "debug_log_unsubscribed"}, {"message", "unsubscribed from debug logs"}}));
  EXPECT_FALSE(handler_->debug_logs().Subscribed(testing::RecordingConn()));
}

TEST(PrivilegedActionTest, RefusesAPIKeyConnectionsOnlyWhileUserAuthIsOn) {
  testing::FakeEngine engine;
  AgentHandler handler(Config{.MaxConcurrentSessions = 1}, engine);
  struct Case {
    bool enforced;
    bool allowed;
  };
  // The refusing case comes last on purpose: it leaves enforcement on, which the empty-action
  // check after the loop relies on.
  for (const auto& [enforced, allowed] : {Case{false, true}, Case{true, false}}) {
    principal::SetEnforced(enforced);
    testing::RecordingConn conn;  // no user recorded: an API-key connection
    EXPECT_EQ(handler.RequireUserPrincipal(conn, "Answering a permission request"), allowed);
    // RequireUserPrincipal writes the refusal itself: nothing when it allows, one error frame when
    // it refuses, so a caller that gets false has no error left to send.
    if (allowed) {
      EXPECT_TRUE(conn.frames().empty());
    } else {
      ASSERT_EQ(conn.frames().size(), 1u);
      EXPECT_EQ(json::parse(conn.frames()[0]),
                (json{{"type", "error"},
                      {"code", "user_required"},
                      {"message", "Answering a permission request requires a signed-in user"}}));
    }
  }
  testing::RecordingConn conn;
  // An empty action name falls back to "This action" at the start of the message.
  EXPECT_FALSE(handler.RequireUserPrincipal(conn, ""));
  EXPECT_EQ(json::parse(conn.frames().at(0))["message"], "This action requires a signed-in user");
  // The switch is global, so put it back for tests that run later in the same process.
  principal::SetEnforced(false);
}

TEST(PrivilegedActionTest, PrivilegedSessionOptions) {
  struct Case {
    std::string options;
    std::string want;
  };
  // The second row sets both the skip flag and a base URL, and the flag decides the answer. Values
  // that are false, blank or an empty list count as not set. A mode is compared without regard to
  // case or surrounding spaces, but must match as a whole: "bypass" is no match, while
  // "bypassPermissions" is.
  for (const auto& [options, want] : {
           Case{R"({})", ""},
           Case{R"({"dangerously_skip_permissions":true,"base_url":"x"})", "Enabling YOLO mode"},
           Case{R"({"dangerously_skip_permissions":false,"allow_dangerously_skip_permissions":true})",
                "Enabling YOLO mode"},
           Case{R"({"permission_mode":"  Dangerously-Skip-Permissions "})",
                "Starting a session that skips permission prompts"},
           Case{R"({"permission_mode":"bypass"})", ""},
           Case{R"({"always_allow_rules":[]})", ""},
           Case{R"({"always_allow_rules":[{"id":"r1","tool":"Bash"}]})", "Adding always-allow rules"},
           Case{R"({"loop":{"verify_command":"   "}})", ""},
           Case{R"({"loop":{"verify_command":"make test"}})", "Setting a loop verify command"},
           Case{R"({"base_url":" "})", ""},
           Case{R"({"base_url":"https://proxy.example"})", "Setting a custom base URL"},
       }) {
    // Options start as JSON text, so a row also fails if a key no longer decodes into its field.
    auto decoded = base::json::DecodeText<SessionOptions>(options);
    ASSERT_TRUE(decoded.ok()) << options << ": " << decoded.error().message();
    EXPECT_EQ(PrivilegedSessionOptions(&*decoded), want) << options;
  }
  // A request without options is passed as a null pointer and needs no privilege.
  EXPECT_EQ(PrivilegedSessionOptions(nullptr), "");
  for (std::string_view mode : {"yolo", "ALLOW-ALL", "bypassPermissions", "dangerouslySkipPermissions"}) {
    EXPECT_TRUE(isBypassPermissionMode(mode)) << mode;
  }
}

TEST(ProtocolTableTest, CountsAndLookups) {
  // Adding or removing a message type means changing these counts too, so the tables cannot grow
  // or shrink unnoticed.
  EXPECT_EQ(InboundTypes().size(), 31u);
  EXPECT_EQ(OutboundTypes().size(), 50u);
  // Lookup is exact, which is why the router reports "Ping" as unknown.
  EXPECT_EQ(FindInbound("Ping"), nullptr);
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_NE(FindInbound("send_prompt"), nullptr);
  EXPECT_EQ(FindInbound("send_prompt")->routing, Routing::kWithRegister);
}

}  // namespace
}  // namespace rezaza::server::agents

namespace rezaza::server::agents {
namespace {

TEST(PermissionDescriptionTest, ToolTable) {
  struct Case {
    std::string tool;
    std::string input;
    std::string want;
  };
  // Tool names match exactly, so lowercase "bash" gets the general "Use bash tool" text. A string
  // argument is quoted even when empty, giving "Execute command: " with nothing after it; a
  // missing or non-string one, or a null input, gives the tool's fixed phrase instead.
  for (const auto& [tool, input, want] : {
           Case{"Bash", R"({"command":"make test"})", "Execute command: make test"},
           Case{"Bash", R"({"command":""})", "Execute command: "},
           Case{"Bash", R"({"command":7})", "Execute a bash command"},
           Case{"Bash", R"({})", "Execute a bash command"},
           Case{"Bash", R"(null)", "Execute a bash command"},
           Case{"Write", R"({"file_path":"/tmp/a"})", "Write to file: /tmp/a"},
           Case{"Grep", R"({"pattern":"TODO"})", "Search content matching: TODO"},
           Case{"WebSearch", R"({"query":"weather"})", "Web search: weather"},
           Case{"WebFetch", R"({})", "Fetch a web page"},
           Case{"bash", R"({"command":"ls"})", "Use bash tool"},
           Case{"mcp__x__y", R"({})", "Use mcp__x__y tool"},
       }) {
    auto value = sdk::claude::types::JsonValue::Parse(input);
    ASSERT_TRUE(value.ok()) << input;
    EXPECT_EQ(formatPermissionDescription(tool, *value), want) << tool << " " << input;
  }
}

}  // namespace
}  // namespace rezaza::server::agents

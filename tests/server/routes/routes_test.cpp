/*
 * Drives the agent WebSocket route over a running server and checks what reaches the socket front:
 * a refused origin never gets that far, while an accepted one arrives with the signed-in name or
 * with none. The fixture puts a middleware ahead of the route that plants the name in the request
 * locals, and the front keeps what it was handed under a mutex that the tests take too. The last
 * test runs ConnectionUser alone through a bare router, with no server started.
 */
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http/server.h"
#include "platform/server_fixture.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "server/principal/principal.h"
#include "server/routes/agent_routes.h"
#include "server/auth/user_store.h"

namespace rezaza::server::routes {
namespace {

namespace http = platform::http;
namespace ws = platform::websocket;

// A front that records what the route handed it and echoes one message.
class RecordingFront final : public AgentSocketFront {
 public:
  void SetConnectionUser(const std::shared_ptr<ws::Conn>&, std::optional<std::string> username) override {
    // The route may call this on a server thread while the test body reads the same fields, so
    // both sides take `mu`.
    std::lock_guard lock(mu);
    user = std::move(username);
    attached = true;
  }
  void HandleFiberWebSocket(const std::shared_ptr<ws::Conn>& conn) override {
    // One read and at most one write, then the handler returns. A failed read skips the echo.
    if (auto msg = conn->Read()) (void)conn->WriteText("echo:" + msg->data);
  }
  std::mutex mu;
  std::optional<std::string> user;
  bool attached = false;
};

class AgentSocketTest : public ::testing::Test {
 protected:
  // Call once per test and before Dial, which needs the started server's address.
  void Start(std::optional<std::string> signed_in) {
    http::Router& r = server_.router();
    // Stands in for request authentication.
    r.Use([signed_in](http::Ctx& c) {
      if (signed_in) c.SetLocal(principal::kUsernameKey, *signed_in);
      return c.Next();
    });
    registerAgentWebSocketRoute(r, front_, {"http://allowed.test:8080"});
    server_.Start();
  }
  base::Result<std::shared_ptr<ws::Conn>> Dial(std::string origin) {
    ws::DialOptions o;
    // An empty `origin` sends no Origin header at all, which this route accepts.
    if (!origin.empty()) o.headers.Set("Origin", origin);
    return ws::Dial(server_.ws_url("/agent/ws"), o);
  }

  platform::testing::TestServer server_;
  RecordingFront front_;
};

TEST_F(AgentSocketTest, RefusesADisallowedOriginBeforeTheFrontSeesIt) {
  Start(std::nullopt);
  // The second origin has the allowed host on port 9999 instead of 8080, so the port takes part in
  // the match.
  for (const std::string origin : {"http://evil.test", "http://allowed.test:9999"}) {
    auto conn = Dial(origin);
    ASSERT_FALSE(conn.ok()) << origin;
    EXPECT_EQ(conn.error().message(), "websocket: bad handshake (status 403)") << origin;
  }
  std::lock_guard lock(front_.mu);
  EXPECT_FALSE(front_.attached);
}

TEST_F(AgentSocketTest, HandsTheSignedInUserAndTheConnectionToTheFront) {
  Start("alice");
  for (const std::string origin : {"", "http://allowed.test:8080"}) {
    auto conn = Dial(origin);
    ASSERT_TRUE(conn.ok()) << origin << ": " << conn.error().message();
    ASSERT_TRUE((*conn)->WriteText("hi").ok());
    // Waiting for the echo before reading front_.user relies on the route calling
    // SetConnectionUser ahead of HandleFiberWebSocket.
    auto reply = (*conn)->Read();
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->data, "echo:hi");
    std::lock_guard lock(front_.mu);
    EXPECT_EQ(front_.user, std::optional<std::string>("alice")) << origin;
  }
}

TEST_F(AgentSocketTest, AnAnonymousConnectionAndAPlainRequest) {
  Start(std::nullopt);
  auto conn = Dial("");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE((*conn)->WriteText("x").ok());
  ASSERT_TRUE((*conn)->Read().ok());
  {
    std::lock_guard lock(front_.mu);
    EXPECT_TRUE(front_.attached);
    EXPECT_EQ(front_.user, std::nullopt);
  }
  // The same path without upgrade headers is answered as plain HTTP, with 426 Upgrade Required.
  http::Request plain;
  plain.method = "GET";
  plain.SetTarget("/agent/ws");
  plain.remote_ip = "127.0.0.1";
  EXPECT_EQ(server_.router().Test(plain).status, 426);
}

TEST(ConnectionUserTest, TakesTheNameFromTheRequestLocals) {
  std::optional<std::string> seen;
  // Each call builds its own router and runs `set` just before ConnectionUser in the same handler.
  auto probe = [&](std::function<void(http::Ctx&)> set) {
    http::Router router;
    router.Get("/", [&, set](http::Ctx& c) {
      set(c);
      seen = ConnectionUser(c);
      return c.SendString("");
    });
    http::Request req;
    req.method = "GET";
    req.SetTarget("/");
    (void)router.Test(req);
    return seen;
  };
  User bob;
  bob.Username = "bob";
  EXPECT_EQ(probe([](http::Ctx& c) { c.SetLocal(principal::kUsernameKey, std::string("alice")); }), "alice");
  // kUserKey may hold a User or a plain string; an empty name counts as no user.
  EXPECT_EQ(probe([&](http::Ctx& c) { c.SetLocal(principal::kUserKey, bob); }), "bob");
  EXPECT_EQ(probe([](http::Ctx& c) { c.SetLocal(principal::kUserKey, std::string("carol")); }), "carol");
  EXPECT_EQ(probe([](http::Ctx& c) { c.SetLocal(principal::kUsernameKey, std::string()); }), std::nullopt);
  EXPECT_EQ(probe([](http::Ctx&) {}), std::nullopt);
}

}  // namespace
}  // namespace rezaza::server::routes

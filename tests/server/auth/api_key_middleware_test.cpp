// The API-key middleware over loopback HTTP, with the agent socket on a stand-in route.
#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "platform/websocket/websocket.h"

namespace rezaza::server {
namespace {

namespace http = platform::http;
namespace httpclient = platform::httpclient;
namespace websocket = platform::websocket;
using json = nlohmann::json;

constexpr std::string_view kKey = "the-api-key";

// Members are destroyed in reverse order, so the client and then the server go before the
// middleware whose handler the router was given.
class APIKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Router& r = server_.router();
    r.Use(middleware_.Handler());
    // The agent socket's stand-in echoes one message.
    r.Get(kAgentSocketPath, websocket::Upgrade([](http::Ctx&, const std::shared_ptr<websocket::Conn>& ws) {
      // A failed read, such as a peer that closes without sending, ends the handler with no reply.
      // The write result is dropped because the dialling side checks the echo.
      if (auto msg = ws->Read()) (void)ws->WriteText(msg->data);
    }));
    // The fixed body lets a test tell a request that got through the middleware from one the
    // middleware answered itself.
    r.All("*", [](http::Ctx& c) { return c.SendString("passed"); });
    server_.Start();
  }

  httpclient::Response Get(const std::string& path, const std::string& authorization = "") {
    httpclient::Request req{.url = server_.url(path)};
    // Following redirects would hide the 302 that page requests get, since the client would return
    // the login page's 200 instead.
    req.redirects = httpclient::Redirects::kNone;
    if (!authorization.empty()) req.headers.Set("Authorization", authorization);
    auto res = client_.Do(base::Background(), req);
    // A gtest ASSERT returns without a value and cannot be used in a function that returns one, so
    // a failed request is recorded here and an empty response is handed back.
    EXPECT_TRUE(res.ok());
    return res.ok() ? *res : httpclient::Response{};
  }

  AuthMiddleware middleware_{std::string(kKey), true};
  platform::testing::TestServer server_;
  httpclient::Client client_;
};

TEST_F(APIKeyTest, PathsAndTokens) {
  const std::string missing =
      R"({"error":"Missing Authorization header or token","message":"API key required. Include 'Authorization: Bearer \u003capi-key\u003e' header or '?token=\u003capi-key\u003e' query parameter"})";
  const std::string invalid = R"({"error":"Invalid API key","message":"The provided API key is not valid"})";
  struct Case {
    std::string path, authorization;
    int status;
    std::string body;  // checked when not empty
  };
  const std::string bearer = "Bearer " + std::string(kKey);
  // A header that is not "Bearer" plus a blank does not count as a token, so the bare word and the
  // Basic scheme both fall back to the query. A bearer token that is present but wrong is refused
  // with the other message. "/wsanything" shows that the socket rule goes by prefix, not by whole
  // path.
  for (const auto& [path, authorization, status, body] : {
           Case{"/api/auth/setup", "", 200, "passed"},
           Case{"/api/health", "", 200, "passed"},
           Case{"/assets/app.js", "", 200, "passed"},
           Case{"/api/sessions", "", 401, missing},
           Case{"/api/sessions", bearer, 200, "passed"},
           Case{"/api/sessions", "Bearer wrong-key!!", 401, invalid},
           Case{"/ws", "", 401, missing},
           Case{"/wsanything", "", 401, missing},
           Case{"/ws?token=" + std::string(kKey), "", 200, "passed"},
           Case{"//api/sessions", "", 401, missing},  // the path the router matches
           Case{"/api/", "", 401, missing},
           Case{"/api/sessions?token=" + std::string(kKey), "Bearer", 200, "passed"},
           Case{"/api/sessions?token=" + std::string(kKey), "Basic dXNlcjpwdw==", 200, "passed"},
           Case{"/api/sessions", "Bearer the-api key", 401, invalid},
       }) {
    httpclient::Response r = Get(path, authorization);
    EXPECT_EQ(r.status, status) << path << " [" << authorization << "]";
    if (!body.empty()) {
      EXPECT_EQ(r.body, body) << path;
    }
  }
}

// Header values exactly as given (HTTP trims a trailing blank on the wire).
TEST_F(APIKeyTest, BearerHeaderIsSplitAtItsFirstBlank) {
  // A key containing a blank shows where the split falls: "Bearer two words" must give "two
  // words", not "two".
  AuthMiddleware spaced("two words", true);
  http::Router router;
  router.Use(spaced.Handler());
  router.All("*", [](http::Ctx& c) { return c.SendString("passed"); });
  struct Case {
    std::string target, authorization;
    int status;
  };
  // In the last two cases the query decodes to the right key. The trailing blank alone decides
  // whether it is looked at.
  for (const auto& [target, authorization, status] : {
           Case{"/api/x", "Bearer two words", 200},
           Case{"/api/x?token=two%20words", "Bearer ", 401},  // an empty token, not the query
           Case{"/api/x?token=two%20words", "Bearer", 200},
       }) {
    http::Request req;
    req.method = "GET";
    req.SetTarget(target);
    req.headers.Set("Authorization", authorization);
    // The request goes to the router in process, so no client or server touches the header value.
    http::Response res = router.Test(req);
    EXPECT_EQ(res.status, status) << target << " [" << authorization << "]";
  }
}

TEST_F(APIKeyTest, PagesAreSentToTheLoginPage) {
  // The valid key makes no difference on a page path: the answer is still the redirect. "/login"
  // itself must answer without a key, or the redirect would loop.
  httpclient::Response r = Get("/settings", "Bearer " + std::string(kKey));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.Get("Location"), "/login");
  EXPECT_EQ(Get("/login").status, 200);
}

TEST_F(APIKeyTest, AgentSocketAcceptsTheKeyLikeTheHubSocket) {
  // The echo proves that the upgraded connection works in both directions, not just that the
  // handshake was accepted.
  auto by_query = websocket::Dial(server_.ws_url(std::string(kAgentSocketPath) + "?token=" + std::string(kKey)));
  ASSERT_TRUE(by_query.ok()) << by_query.error().message();
  RZ_ASSERT_OK((*by_query)->WriteText("hello"));
  auto echoed = (*by_query)->Read();
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(echoed->data, "hello");

  websocket::DialOptions with_header;
  with_header.headers.Set("Authorization", "Bearer " + std::string(kKey));
  EXPECT_TRUE(websocket::Dial(server_.ws_url(kAgentSocketPath), with_header).ok());

  auto without = websocket::Dial(server_.ws_url(kAgentSocketPath));
  ASSERT_FALSE(without.ok());
  // The refusal arrives as a plain HTTP status before any upgrade, so it shows up as a Dial error
  // and not as a connection that closes early.
  EXPECT_EQ(without.error().message(), "websocket: bad handshake (status 401)");
  auto wrong = websocket::Dial(server_.ws_url(std::string(kAgentSocketPath) + "?token=nope"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "websocket: bad handshake (status 401)");
}

TEST(ValidateWebSocketTokenTest, FollowsTheConfiguredMode) {
  rezaza::testing::TempDir dir;
  UserStore store(dir.str(), nullptr);
  // The cost has to be lowered before CreateUser, which hashes the password, or the test pays for
  // a slow hash.
  store.SetBcryptCostForTesting(testing_auth::kFastBcryptCost);
  ASSERT_TRUE(store.CreateUser("ann", "ann-password", false).ok());
  auto token = store.GenerateSessionTokenForUser("ann");
  ASSERT_TRUE(token.ok());
  SessionAuthMiddleware session(store, true, false);
  AuthMiddleware api("k3y", true);
  AuthMiddleware api_off("k3y", false);

  EXPECT_TRUE(ValidateWebSocketToken(&session, &store, &api, *token));
  EXPECT_FALSE(ValidateWebSocketToken(&session, &store, &api, "k3y"));  // user mode takes sessions only
  // Without a session middleware the API-key middleware decides. If it is null or switched off,
  // any token passes, even an empty one; if it is on, only the exact key does.
  EXPECT_TRUE(ValidateWebSocketToken(nullptr, nullptr, nullptr, "anything"));
  EXPECT_TRUE(ValidateWebSocketToken(nullptr, nullptr, &api_off, ""));
  EXPECT_TRUE(ValidateWebSocketToken(nullptr, nullptr, &api, "k3y"));
  EXPECT_FALSE(ValidateWebSocketToken(nullptr, nullptr, &api, "k3z"));
  EXPECT_FALSE(ValidateWebSocketToken(nullptr, nullptr, &api, ""));
}

TEST(CanonicalPathTest, DropsEmptySegments) {
  struct Case {
    std::string_view in, want;
  };
  // "//api//x/" has the non-empty segments "api" and "x", giving "/api/x". Input with no segments
  // at all, including the empty string, still gives the root "/".
  for (auto [in, want] : {Case{"/api/x", "/api/x"}, Case{"//api//x/", "/api/x"}, Case{"/", "/"}, Case{"", "/"},
                          Case{"///", "/"}}) {
    EXPECT_EQ(internal::CanonicalPath(in), want) << in;
  }
}

}  // namespace
}  // namespace rezaza::server

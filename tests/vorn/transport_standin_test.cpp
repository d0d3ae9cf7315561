// The MCP transport against the official MCP SDK's Streamable HTTP server, with a token
// from the SDK's own authorization server.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "fixtures/vorn_standin/vorn_standin.h"
#include "platform/http/url.h"
#include "platform/httpclient/client.h"
#include "testing/status_matchers.h"
#include "vorn/oauth/oauth.h"
#include "vorn/transport.h"

namespace rezaza::vorn {
namespace {

using Json = nlohmann::json;

// Connects as the authorization flow does and returns an access token, or "".
std::string SignIn(platform::httpclient::Client& http, const std::string& mcp_url) {
  // Nothing listens here. The code is read from the redirect's Location header, as the redirect is
  // not followed.
  const std::string redirect = "http://127.0.0.1:1/cb";
  auto found = oauth::Discover(base::Background(), http, mcp_url);
  if (!found.ok()) return "";
  // No scope is named here or in the authorization request below, so the sign-in leaves that
  // choice to the server.
  auto reg = oauth::Register(base::Background(), http, found->Server.registration_endpoint, "Rezaza", {redirect},
                             {"authorization_code", "refresh_token"}, {"code"}, "none", "");
  auto pkce = oauth::NewPKCE();
  // Two independent results are checked together, before either is dereferenced below.
  if (!reg.ok() || !pkce.ok()) return "";
  // The state is a fixed text, since this helper takes just the code from the answer.
  auto url = oauth::AuthorizeURL(found->Server.authorization_endpoint, reg->client_id, redirect, "st",
                                 pkce->challenge, mcp_url, {});
  if (!url.ok()) return "";
  platform::httpclient::Request req{.method = "GET", .url = *url};
  // Keeps the client from going on to the callback address, so the response at hand is the one
  // with the code.
  req.redirects = platform::httpclient::Redirects::kNone;
  auto res = http.Do(base::Background(), req);
  if (!res.ok()) return "";
  const std::string location(res->headers.Get("Location"));
  auto query = platform::http::QueryValues::Parse(location.substr(location.find('?') + 1));
  // Sends the verifier whose challenge went into the authorization request, together with the same
  // redirect and resource address. A missing code is passed on as an empty string.
  auto token = oauth::ExchangeCode(base::Background(), http, found->Server.token_endpoint, reg->client_id,
                                   query.Get("code").value_or(""), redirect, pkce->verifier, mcp_url);
  return token.ok() ? token->access_token : "";
}

// Parsing runs with exceptions off, so text that is not JSON gives the library's discarded value
// here and not a throw.
Json Parsed(const base::RawJson& raw) { return Json::parse(raw.view(), nullptr, false); }

TEST(TransportStandInTest, SessionAndVersionInBothAnswerModes) {
  // A Streamable HTTP server may answer with an event stream or with plain JSON. The results and
  // the recorded requests must be the same in both modes.
  for (bool json_answers : {false, true}) {
    SCOPED_TRACE(json_answers);
    fixtures::VornStandIn vorn({.json_answers = json_answers});
    ASSERT_EQ(vorn.error(), "");
    platform::httpclient::Client http;
    const std::string token = SignIn(http, vorn.mcp_url());
    ASSERT_FALSE(token.empty());
    // The transport is built without a token. Each Call brings its own, so one session can see the
    // token change.
    Transport transport(vorn.mcp_url(), http);

    RZ_ASSERT_OK_AND_ASSIGN(base::RawJson first, transport.Call(base::Background(), token, "tools/list"));
    Json page = Parsed(first);
    ASSERT_EQ(page["tools"].size(), 2u) << page.dump();
    EXPECT_EQ(page["tools"][0]["name"], "vorn_connection_info");
    // The tools come in pages: the first holds two and names "2" as the cursor, which the next
    // request sends back to get the following page.
    ASSERT_EQ(page["nextCursor"], "2");
    RZ_ASSERT_OK_AND_ASSIGN(base::RawJson second,
                            transport.Call(base::Background(), token, "tools/list", base::RawJson(R"({"cursor":"2"})")));
    EXPECT_EQ(Parsed(second)["tools"][0]["name"], "github__create_issue");

    RZ_ASSERT_OK_AND_ASSIGN(base::RawJson info, transport.Call(base::Background(), token, "tools/call",
                                                               base::RawJson(R"({"name":"vorn_connection_info","arguments":{}})")));
    EXPECT_EQ(Parsed(info)["structuredContent"]["app"]["subdomain"], "standin");

    // Read after the calls, because the first Call is what opens the session.
    const std::string session = transport.SessionIDForTesting();
    EXPECT_FALSE(session.empty());
    EXPECT_EQ(transport.ProtocolVersionForTesting(), "2025-11-25");
    const Json seen = vorn.Seen()["mcp"];
    // Past the bearer check (discovery's probe stopped there): initialize, initialized and
    // the three calls.
    ASSERT_EQ(seen.size(), 5u) << seen.dump();
    EXPECT_EQ(seen[0]["method"], "initialize");
    // The opening request has no session or version to send yet. All requests after it must carry
    // both.
    EXPECT_EQ(seen[0]["session"], nullptr);
    EXPECT_EQ(seen[0]["version"], nullptr);
    EXPECT_EQ(seen[1]["method"], "notifications/initialized");
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i]["session"], session) << i;
      EXPECT_EQ(seen[i]["version"], "2025-11-25") << i;
      EXPECT_EQ(seen[i]["authorized"], true) << i;
    }
  }
}

TEST(TransportStandInTest, ADroppedSessionIsOpenedAgainOnce) {
  fixtures::VornStandIn vorn({});
  ASSERT_EQ(vorn.error(), "");
  platform::httpclient::Client http;
  const std::string token = SignIn(http, vorn.mcp_url());
  ASSERT_FALSE(token.empty());
  Transport transport(vorn.mcp_url(), http);
  // Opens the session that is dropped below. Its id is kept to show later that a different one
  // took its place.
  RZ_ASSERT_OK(transport.Call(base::Background(), token, "tools/list"));
  const std::string old_session = transport.SessionIDForTesting();

  ASSERT_TRUE(vorn.Control({{"action", "drop_sessions"}}));
  // The caller sees a plain success: the transport meets the lost session, opens a new one and
  // sends the same message again within this one Call.
  RZ_ASSERT_OK_AND_ASSIGN(base::RawJson got, transport.Call(base::Background(), token, "tools/call",
                                                            base::RawJson(R"({"name":"plain_tool","arguments":{}})")));
  // The text comes from the tool itself, so the repeated message arrived with its name and
  // arguments intact.
  EXPECT_EQ(Parsed(got)["content"][0]["text"], "plain_tool called with {}");
  EXPECT_NE(transport.SessionIDForTesting(), old_session);
  int opened = 0;
  // Kept in a named value because the loop below runs over a part of it, and a part of a temporary
  // could be gone before the loop body runs.
  const Json seen = vorn.Seen();
  // Adds 1 for each initialize. Two are expected, the first opening and the one after the drop;
  // more would mean repeated reopening.
  for (const Json& m : seen["mcp"]) opened += m["method"] == "initialize";
  EXPECT_EQ(opened, 2);
}

TEST(TransportStandInTest, RejectedTokens) {
  fixtures::VornStandIn vorn({});
  ASSERT_EQ(vorn.error(), "");
  platform::httpclient::Client http;
  const std::string token = SignIn(http, vorn.mcp_url());
  ASSERT_FALSE(token.empty());
  Transport transport(vorn.mcp_url(), http);
  // Shows that the token works first, so the rejection after the next step comes from the expiry
  // and not from a failed sign-in.
  RZ_ASSERT_OK(transport.Call(base::Background(), token, "tools/list"));
  ASSERT_TRUE(vorn.Control({{"action", "expire_tokens"}}));
  // A token that used to be good and a text that was never a token must look alike to the caller:
  // both give Unauthorized with the code invalid_token.
  for (const std::string& attempt : {token, std::string("not-a-token")}) {
    auto got = transport.Call(base::Background(), attempt, "tools/list");
    ASSERT_FALSE(got.ok());
    // The typed error lets a caller tell a rejected token from other failures without reading the
    // message.
    ASSERT_NE(AsUnauthorized(got.error()), nullptr) << got.error();
    EXPECT_EQ(got.error().message(), "vorn rejected the access token (invalid_token)");
    // The message names the server's error code and must not contain the access token.
    EXPECT_EQ(got.error().message().find(token), std::string::npos);
  }
}

}  // namespace
}  // namespace rezaza::vorn

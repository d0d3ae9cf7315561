// The whole authorization against the official MCP SDK's authorization server: discovery,
// registration, the authorization request, and the token grants.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "fixtures/vorn_standin/vorn_standin.h"
#include "platform/http/url.h"
#include "platform/httpclient/client.h"
#include "testing/status_matchers.h"
#include "vorn/oauth/oauth.h"

namespace rezaza::vorn::oauth {
namespace {

// Nothing has to listen on this port: the flow reads the code from the Location header and does
// not follow it. The same string goes to registration, the authorization request and the code
// exchange.
constexpr std::string_view kRedirect = "http://127.0.0.1:1/oauth/callback";

// Both passes must end in the same Discovery after the same three requests, whichever way the
// metadata address was learned.
TEST(OAuthStandInTest, DiscoversThroughTheChallengeOrTheWellKnownAddress) {
  for (bool challenge : {true, false}) {
    SCOPED_TRACE(challenge);
    fixtures::VornStandIn vorn({.challenge_metadata = challenge});
    ASSERT_EQ(vorn.error(), "");
    platform::httpclient::Client http;
    RZ_ASSERT_OK_AND_ASSIGN(Discovery found, Discover(base::Background(), http, vorn.mcp_url()));
    EXPECT_EQ(found.MCPURL, vorn.mcp_url());
    EXPECT_EQ(found.Resource.resource, vorn.mcp_url());
    EXPECT_EQ(found.Server.token_endpoint, vorn.origin() + "/token");
    EXPECT_EQ(found.Server.registration_endpoint, vorn.origin() + "/register");
    EXPECT_EQ(found.Server.revocation_endpoint, vorn.origin() + "/revoke");
    EXPECT_EQ(found.Scopes(), std::vector<std::string>{"mcp"});
    const nlohmann::json counts = vorn.Seen()["counts"];
    EXPECT_EQ(counts["/api/v1/mcp"], 1);  // the probe
    // The well-known name goes in front of the resource's path: /api/v1/mcp becomes
    // /.well-known/oauth-protected-resource/api/v1/mcp.
    EXPECT_EQ(counts["/.well-known/oauth-protected-resource/api/v1/mcp"], 1);
    EXPECT_EQ(counts["/.well-known/oauth-authorization-server"], 1);  // asked once, found
  }
}

// Discovers and registers afresh for each test, so a test body starts with known endpoints and its
// own client id. A failed assertion in SetUp makes gtest skip the body.
class OAuthStandInFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vorn_.error(), "");
    RZ_ASSERT_OK_AND_ASSIGN(found_, Discover(base::Background(), http_, vorn_.mcp_url()));
    // Registers a public client: the authentication method "none" means no client secret, so the
    // id is all that is kept and PKCE protects the exchange. Both grant types are named because
    // the tests also refresh.
    RZ_ASSERT_OK_AND_ASSIGN(RegistrationResponse reg,
                            Register(base::Background(), http_, found_.Server.registration_endpoint, "Rezaza",
                                     {std::string(kRedirect)}, {"authorization_code", "refresh_token"}, {"code"},
                                     "none", "mcp"));
    client_id_ = reg.client_id;
  }

  // Follows the authorization request with a plain client to the code in its redirect.
  std::string AuthorizeForCode(const base::PKCE& pkce, const std::string& state) {
    auto url = AuthorizeURL(found_.Server.authorization_endpoint, client_id_, kRedirect, state, pkce.challenge,
                            vorn_.mcp_url(), found_.Scopes());
    // Each failure in this helper returns an empty string, because gtest's ASSERT macros need a
    // function returning void. The caller asserts that the code is not empty.
    if (!url.ok()) return "";
    platform::httpclient::Request req{.method = "GET", .url = *url};
    // The answer is the 302 itself. Following it would try to connect to the callback address and
    // lose the code in the Location header.
    req.redirects = platform::httpclient::Redirects::kNone;
    auto res = http_.Do(base::Background(), req);
    if (!res.ok() || res->status != 302) return "";
    const std::string location(res->headers.Get("Location"));
    if (!location.starts_with(kRedirect)) return "";
    auto query = platform::http::QueryValues::Parse(location.substr(location.find('?') + 1));
    // The state must come back unchanged, which ties the redirect to this request. A missing state
    // reads as "" and so fails against a non-empty one.
    if (query.Get("state").value_or("") != state) return "";
    return std::string(query.Get("code").value_or(""));
  }

  // Declared first, so it is built before the client and destroyed after it.
  fixtures::VornStandIn vorn_{{}};
  platform::httpclient::Client http_;
  Discovery found_;
  std::string client_id_;
};

// One chain of grants in which each step spends what the step before produced: the code buys the
// first token, its refresh token buys the second, and that one's refresh token is revoked.
TEST_F(OAuthStandInFlowTest, CodeExchangeRefreshAndRevocation) {
  RZ_ASSERT_OK_AND_ASSIGN(base::PKCE pkce, NewPKCE());
  RZ_ASSERT_OK_AND_ASSIGN(std::string state, NewState());
  const std::string code = AuthorizeForCode(pkce, state);
  ASSERT_FALSE(code.empty());
  const std::string token_url = found_.Server.token_endpoint;

  // A wrong verifier is refused by the server's own PKCE check.
  RZ_ASSERT_OK_AND_ASSIGN(base::PKCE other, NewPKCE());
  // The challenge sent earlier came from pkce, so this verifier does not hash to it. The refusal
  // must leave the code usable, because the next exchange sends the same code with the right
  // verifier.
  auto wrong = ExchangeCode(base::Background(), http_, token_url, client_id_, code, kRedirect, other.verifier,
                            vorn_.mcp_url());
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(IsReauthError(wrong.error())) << wrong.error();

  RZ_ASSERT_OK_AND_ASSIGN(Token first, ExchangeCode(base::Background(), http_, token_url, client_id_, code, kRedirect,
                                                    pkce.verifier, vorn_.mcp_url()));
  EXPECT_FALSE(first.access_token.empty());
  EXPECT_FALSE(first.refresh_token.empty());
  EXPECT_EQ(first.expires_in, 3600);

  // A refresh must bring a new access token and a new refresh token. The second refresh token is
  // the one revoked further down.
  RZ_ASSERT_OK_AND_ASSIGN(Token second, Refresh(base::Background(), http_, token_url, client_id_,
                                                first.refresh_token, vorn_.mcp_url()));
  EXPECT_NE(second.access_token, first.access_token);
  // The first refresh token was used up: the user must connect again.
  auto reused = Refresh(base::Background(), http_, token_url, client_id_, first.refresh_token, vorn_.mcp_url());
  ASSERT_FALSE(reused.ok());
  EXPECT_TRUE(IsReauthError(reused.error())) << reused.error();
  // The error text must not repeat the refresh token that was sent in the request.
  EXPECT_EQ(reused.error().message().find(first.refresh_token), std::string::npos);

  // Revokes the newest refresh token, which was not spent before, so the refusal that follows
  // comes from the revocation and not from reuse.
  RZ_ASSERT_OK(Revoke(base::Background(), http_, found_.Server.revocation_endpoint, client_id_, second.refresh_token,
                      "refresh_token"));
  auto revoked = Refresh(base::Background(), http_, token_url, client_id_, second.refresh_token, vorn_.mcp_url());
  ASSERT_FALSE(revoked.ok());
  EXPECT_TRUE(IsReauthError(revoked.error())) << revoked.error();
}

TEST_F(OAuthStandInFlowTest, AChosenTokenErrorReachesTheCaller) {
  struct Case {
    int status;
    std::string error;
    bool reauth;
  };
  // Both 400 errors mean the grant or client is no longer accepted, so the user must connect
  // again. The 503 is a passing outage and must not ask for that.
  for (const auto& [status, error, reauth] :
       {Case{400, "invalid_grant", true}, Case{400, "unauthorized_client", true}, Case{503, "temporarily_unavailable", false}}) {
    // The failure is armed again for each case, just before the refresh that should meet it.
    ASSERT_TRUE(vorn_.Control({{"action", "fail_next_token"}, {"status", status}, {"error", error}}));
    // "any" was not issued by the server. The chosen error has to come back instead of the
    // server's own verdict on that token.
    auto token = Refresh(base::Background(), http_, found_.Server.token_endpoint, client_id_, "any", "");
    ASSERT_FALSE(token.ok());
    // An assertion and not an expectation, because the next lines dereference the pointer.
    ASSERT_NE(AsOAuthError(token.error()), nullptr) << token.error();
    EXPECT_EQ(AsOAuthError(token.error())->Status, status);
    EXPECT_EQ(AsOAuthError(token.error())->Code, error);
    EXPECT_EQ(IsReauthError(token.error()), reauth);
  }
}

}  // namespace
}  // namespace rezaza::vorn::oauth

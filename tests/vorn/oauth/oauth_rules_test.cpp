#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/time_value.h"
#include "testing/status_matchers.h"
#include "vorn/oauth/oauth.h"

namespace rezaza::vorn::oauth {
namespace {

TEST(OAuthEndpointRuleTest, HttpsOrLoopbackHttpOnly) {
  struct Case {
    std::string url;
    std::string error;  // "" when the URL passes
  };
  for (const auto& [url, error] : {
           Case{"https://vorn.example/api/v1/mcp", ""},
           Case{"HTTPS://vorn.example", ""},
           Case{"http://127.0.0.1:4000/api/v1/mcp", ""},
           Case{"http://127.9.9.9/x", ""},
           Case{"http://localhost/api/v1/mcp", ""},
           Case{"http://localhost:8080", ""},
           Case{"http://[::1]:8443/api", ""},
           Case{"http://[::1]/", ""},
           Case{"http://example.com", R"(refusing non-https endpoint "http://example.com")"},
           Case{"http://localhost.example.com/", R"(refusing non-https endpoint "http://localhost.example.com/")"},
           Case{"http://128.0.0.1/", R"(refusing non-https endpoint "http://128.0.0.1/")"},
           Case{"ftp://127.0.0.1/", R"(refusing non-https endpoint "ftp://127.0.0.1/")"},
           Case{"https:///path", R"(invalid URL "https:///path")"},
           Case{"/relative", R"(invalid URL "/relative")"},
           Case{"https://host:port/", R"(invalid URL "https://host:port/")"},
           Case{"https://[::1/", R"(invalid URL "https://[::1/")"},
       }) {
    auto st = CheckEndpoint(url);
    if (error.empty()) {
      EXPECT_TRUE(st.ok()) << url << ": " << st.error();
    } else {
      ASSERT_FALSE(st.ok()) << url;
      EXPECT_EQ(st.error().message(), error);
    }
  }
}

TEST(OAuthEndpointRuleTest, AnHttpsInstanceGetsNoLoopbackHttpEndpoints) {
  // What discovery finds is held to the MCP URL's own kind: an https instance naming a
  // loopback http token endpoint is refused; a loopback http instance may name one.
  const std::string token = "http://127.0.0.1:9/token";
  auto refused = checkEndpoint(token, loopbackPolicyFor("https://vorn.example/api/v1/mcp"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), R"(refusing non-https endpoint "http://127.0.0.1:9/token")");
  RZ_EXPECT_OK(checkEndpoint(token, loopbackPolicyFor("http://localhost:4000/api/v1/mcp")));
  RZ_EXPECT_OK(checkEndpoint("https://auth.vorn.example/token", loopbackPolicyFor("https://vorn.example/api/v1/mcp")));
}

TEST(OAuthLoopbackHostTest, AcceptsLocalhostAndLoopbackAddressesOnly) {
  struct Case {
    std::string host;
    bool loopback;
  };
  for (const auto& [host, loopback] : {Case{"localhost", true}, Case{"localhost:1", true}, Case{"127.0.0.1", true},
                                       Case{"127.255.0.1:80", true}, Case{"[::1]:8443", true}, Case{"::1", true},
                                       Case{"[::ffff:127.0.0.1]", true}, Case{"LOCALHOST", false},
                                       Case{"10.0.0.1", false}, Case{"[::2]", false}, Case{"vorn.example", false},
                                       Case{"", false}}) {
    EXPECT_EQ(isLoopbackHost(host), loopback) << host;
  }
}

TEST(OAuthWellKnownTest, InsertsTheNameBeforeThePath) {
  struct Case {
    std::string url, name, want;
  };
  for (const auto& [url, name, want] : {
           Case{"https://vorn.example/api/v1/mcp", "oauth-protected-resource",
                "https://vorn.example/.well-known/oauth-protected-resource/api/v1/mcp"},
           Case{"https://vorn.example/api/v1/mcp/?q=1#f", "oauth-protected-resource",
                "https://vorn.example/.well-known/oauth-protected-resource/api/v1/mcp"},
           Case{"http://127.0.0.1:5/", "oauth-authorization-server",
                "http://127.0.0.1:5/.well-known/oauth-authorization-server"},
           Case{"https://a.example/ten%20ant", "openid-configuration",
                "https://a.example/.well-known/openid-configuration/ten%20ant"},
       }) {
    RZ_ASSERT_OK_AND_ASSIGN(std::string got, wellKnownURL(url, name));
    EXPECT_EQ(got, want) << url;
  }
  EXPECT_FALSE(wellKnownURL("https://a.example/%zz", "x").ok());
}

TEST(OAuthResourceTest, NormalizesSchemeHostAndOneTrailingSlash) {
  EXPECT_EQ(normalizeResource("HTTPS://Vorn.Example/api/v1/mcp/"), normalizeResource("https://vorn.example/api/v1/mcp"));
  EXPECT_EQ(normalizeResource("https://vorn.example/api/%761/mcp?x#y"), "https://vorn.example/api/v1/mcp");
  EXPECT_NE(normalizeResource("https://vorn.example/API/v1/mcp"), normalizeResource("https://vorn.example/api/v1/mcp"));
  EXPECT_EQ(normalizeResource("%zz"), "%zz");
}

TEST(OAuthAuthParamTest, ReadsBearerChallenges) {
  const std::string challenge =
      R"(Bearer error="invalid_token", error_description="say \"hi\", please", RESOURCE_METADATA="https://v.example/.well-known/x")";
  struct Case {
    std::string header, name, want;
  };
  for (const auto& [header, name, want] : {
           Case{challenge, "resource_metadata", "https://v.example/.well-known/x"},
           Case{challenge, "error", "invalid_token"},
           Case{challenge, "Error_Description", R"(say "hi", please)"},
           Case{challenge, "scope", ""},
           Case{R"(Bearer realm=vorn , error = insufficient_scope ,)", "error", "insufficient_scope"},
           Case{R"(error="x")", "error", "x"},
           Case{R"(Bearer error="closed, early="u")", "error", "closed, early="},
           Case{R"(Bearer a="1", error="unclosed, resource_metadata=u)", "error", "unclosed, resource_metadata=u"},
           Case{R"(Bearer error="unclosed, resource_metadata=u)", "resource_metadata", ""},
           Case{"Bearer", "error", ""},
           Case{"", "error", ""},
       }) {
    EXPECT_EQ(ParseAuthParam(header, name), want) << header << " / " << name;
  }
}

TEST(OAuthAuthParamTest, HostileHeadersParseInLinearTime) {
  // 10,000 pairs before the wanted one, an unclosed quote of 1 MB, and a megabyte of
  // escapes: each is one pass (a quadratic parser would take minutes here).
  std::string many = "Bearer ";
  for (int i = 0; i < 10000; ++i) many += "k" + std::to_string(i) + "=\"v\", ";
  many += "error=\"last\"";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ParseAuthParam(many, "error"), "last");
  EXPECT_EQ(ParseAuthParam("Bearer a=\"" + std::string(1 << 20, 'x'), "a").size(), std::size_t{1} << 20);
  std::string escapes = "Bearer a=\"";
  for (int i = 0; i < (1 << 19); ++i) escapes += "\\\"";
  EXPECT_EQ(ParseAuthParam(escapes, "b"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(OAuthAuthorizeURLTest, KeepsTheEndpointsQueryAndSetsThePKCEParameters) {
  RZ_ASSERT_OK_AND_ASSIGN(std::string url, AuthorizeURL("https://auth.example/authorize?tenant=t1&state=old",
                                                        "client-1", "http://127.0.0.1:5/cb", "st", "ch",
                                                        "https://vorn.example/api/v1/mcp", {"mcp", "repo:write"}));
  EXPECT_EQ(url,
            "https://auth.example/authorize?client_id=client-1&code_challenge=ch&code_challenge_method=S256"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&resource=https%3A%2F%2Fvorn.example%2Fapi%2Fv1%2Fmcp"
            "&response_type=code&scope=mcp+repo%3Awrite&state=st&tenant=t1");
  RZ_ASSERT_OK_AND_ASSIGN(std::string bare, AuthorizeURL("https://auth.example/authorize", "c", "r", "s", "x", "", {}));
  EXPECT_EQ(bare.find("scope="), std::string::npos);
  EXPECT_EQ(bare.find("resource="), std::string::npos);
  EXPECT_FALSE(AuthorizeURL("https://auth.example/%zz", "c", "r", "s", "x", "", {}).ok());
}

TEST(OAuthTokenTest, ExpiryDefaultsToAnHourAndNeverWrapsIntoThePast) {
  const base::Time now = base::Unix(1'700'000'000);
  struct Case {
    std::int64_t expires_in;
    std::int64_t want_seconds;
  };
  for (const auto& [expires_in, want] : {Case{0, 3600}, Case{-5, 3600}, Case{90, 90}}) {
    EXPECT_EQ(Token{.expires_in = expires_in}.ExpiresAt(now).Unix() - now.Unix(), want) << expires_in;
  }
  const base::Time far = Token{.expires_in = std::int64_t{1} << 62}.ExpiresAt(now);
  EXPECT_TRUE(far.After(now.Add(std::chrono::hours(24 * 365 * 200))));
}

TEST(OAuthErrorTest, TextsAndReauthorization) {
  struct Case {
    int status;
    std::string body, text;
    bool reauth;
  };
  for (const auto& [status, body, text, reauth] : {
           Case{400, R"({"error":"invalid_grant","error_description":"expired"})", "invalid_grant: expired (HTTP 400)", true},
           Case{400, R"({"error":"unauthorized_client"})", "unauthorized_client (HTTP 400)", true},
           Case{401, "", "invalid_client: Unauthorized (HTTP 401)", true},
           Case{429, "", "rate_limited: Too Many Requests (HTTP 429)", false},
           Case{500, "<html>oops</html>", "server_error: Internal Server Error (HTTP 500)", false},
           Case{400, R"({"error":7})", "server_error: Bad Request (HTTP 400)", false},
           Case{302, "", "server_error: Found (HTTP 302)", false},
       }) {
    base::Error err = parseError(status, body);
    EXPECT_EQ(err.message(), text) << body;
    EXPECT_EQ(IsReauthError(base::Wrap(err, "refresh")), reauth) << body;
  }
  EXPECT_FALSE(IsReauthError(base::Error("invalid_grant")));
  EXPECT_EQ((Error{.Status = 0, .Code = "registration_not_supported"}.Text()), "registration_not_supported");
}

TEST(OAuthPKCETest, VerifierChallengeAndState) {
  RZ_ASSERT_OK_AND_ASSIGN(base::PKCE pkce, NewPKCE());
  EXPECT_EQ(pkce.verifier.size(), 43u);
  EXPECT_EQ(pkce.challenge, S256Challenge(pkce.verifier));
  RZ_ASSERT_OK_AND_ASSIGN(std::string state, NewState());
  EXPECT_EQ(state.size(), 64u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
  RZ_ASSERT_OK_AND_ASSIGN(std::string other, NewState());
  EXPECT_NE(state, other);
}

}  // namespace
}  // namespace rezaza::vorn::oauth

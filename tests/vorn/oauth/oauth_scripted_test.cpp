// Discovery, registration and the token endpoint against scripted loopback peers: answers
// the official SDK never gives (odd metadata, empty error bodies, redirects, silence).
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "fixtures/loopback_server/loopback_server.h"
#include "platform/httpclient/client.h"
#include "testing/status_matchers.h"
#include "vorn/oauth/oauth.h"

namespace rezaza::vorn::oauth {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

void SendRaw(int fd, int status, std::string_view reason, std::string_view headers, std::string_view body) {
  fixtures::SendAll(fd, fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                                    reason, headers, body.size(), body));
}

// A scripted authorization server: `answer` gets each request (path with query) and writes
// the reply; every target is recorded.
class ScriptedAuthServer {
 public:
  using Answer = std::function<void(int fd, const fixtures::HttpRequest& req, const std::string& origin)>;
  explicit ScriptedAuthServer(Answer answer)
      : answer_(std::move(answer)),
        server_("scripted-auth", [this](int fd, const fixtures::HttpRequest& req) {
          {
            std::lock_guard lock(mu_);
            targets_.push_back(req.method + " " + req.target);
          }
          answer_(fd, req, origin());
        }) {}

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  fixtures::LoopbackServer server_;  // Last: joined before the rest goes.
};

Json ResourceDoc(const std::string& resource, const std::string& server) {
  return {{"resource", resource}, {"authorization_servers", {server}}};
}
Json ServerDoc(const std::string& issuer, const std::string& origin, Json methods = {"S256"}) {
  return {{"issuer", issuer},
          {"authorization_endpoint", origin + "/authorize"},
          {"token_endpoint", origin + "/token"},
          {"registration_endpoint", origin + "/register"},
          {"code_challenge_methods_supported", methods}};
}

class OAuthScriptedTest : public ::testing::Test {
 protected:
  platform::httpclient::Client http_;
};

TEST_F(OAuthScriptedTest, ResourceMustNameTheMCPEndpoint) {
  struct Case {
    std::string resource_path;  // appended to the origin, or a whole URL when it has "://"
    std::string error;          // "" when discovery succeeds
  };
  for (const auto& [resource_path, error] : {
           Case{"/api/v1/mcp", ""},
           Case{"/api/v1/mcp/", ""},
           Case{"HTTP://127.0.0.1:{port}/api/v1/mcp", ""},
           Case{"/api/v2/mcp", "protected resource metadata is for \"{origin}/api/v2/mcp\", not \"{origin}/api/v1/mcp\""},
       }) {
    ScriptedAuthServer server([&](int fd, const fixtures::HttpRequest& req, const std::string& origin) {
      std::string resource = resource_path.find("://") != std::string::npos ? resource_path : origin + resource_path;
      resource = fmt::format(fmt::runtime(resource), fmt::arg("port", origin.substr(origin.rfind(':') + 1)));
      if (req.path == "/.well-known/oauth-protected-resource/api/v1/mcp") {
        return fixtures::SendJson(fd, 200, ResourceDoc(resource, origin + "/"));
      }
      if (req.path == "/.well-known/oauth-authorization-server") return fixtures::SendJson(fd, 200, ServerDoc(origin, origin));
      SendRaw(fd, 404, "Not Found", "", "");
    });
    const std::string mcp = server.origin() + "/api/v1/mcp";
    auto found = Discover(base::Background(), http_, mcp);
    if (error.empty()) {
      RZ_ASSERT_OK(found);
      EXPECT_EQ(found->MCPURL, mcp);
      EXPECT_EQ(found->Server.token_endpoint, server.origin() + "/token");
    } else {
      ASSERT_FALSE(found.ok()) << resource_path;
      EXPECT_EQ(found.error().message(), fmt::format(fmt::runtime(error), fmt::arg("origin", server.origin())));
    }
  }
}

TEST_F(OAuthScriptedTest, ServerWithoutPathAsksTheOAuthAddressOnceThenOpenID) {
  for (Json methods : {Json{"S256", "plain"}, Json{"s256"}}) {
    ScriptedAuthServer server([&](int fd, const fixtures::HttpRequest& req, const std::string& origin) {
      if (req.path == "/.well-known/oauth-protected-resource/api/v1/mcp") {
        return fixtures::SendJson(fd, 200, ResourceDoc(origin + "/api/v1/mcp", origin));
      }
      // The OAuth document is missing; the OpenID one is there, its issuer with a "/".
      if (req.path == "/.well-known/openid-configuration") {
        return fixtures::SendJson(fd, 200, ServerDoc(origin + "/", origin, methods));
      }
      SendRaw(fd, 404, "Not Found", "", "");
    });
    auto found = Discover(base::Background(), http_, server.origin() + "/api/v1/mcp");
    const std::vector<std::string> want = {"POST /api/v1/mcp", "GET /.well-known/oauth-protected-resource/api/v1/mcp",
                                           "GET /.well-known/oauth-authorization-server",
                                           "GET /.well-known/openid-configuration"};
    EXPECT_EQ(server.targets(), want);
    if (methods.size() == 2) {
      RZ_EXPECT_OK(found);
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().message(), "authorization server does not support PKCE S256");
    }
  }
}

TEST_F(OAuthScriptedTest, MetadataErrorsNameTheirStep) {
  struct Case {
    std::string name;
    std::function<void(int, const fixtures::HttpRequest&, const std::string&)> answer;
    std::string error;  // with {origin}
  };
  const std::string prm = "/.well-known/oauth-protected-resource/api/v1/mcp";
  std::vector<Case> cases = {
      {"redirect not followed",
       [&](int fd, const fixtures::HttpRequest& req, const std::string& origin) {
         SendRaw(fd, 302, "Found", "Location: " + origin + "/elsewhere\r\n", "");
       },
       "protected resource metadata: GET {origin}" + prm + ": HTTP 302"},
      {"wrong kinds",
       [&](int fd, const fixtures::HttpRequest& req, const std::string&) {
         fixtures::SendJson(fd, 200, {{"resource", 5}});
       },
       "protected resource metadata: GET {origin}" + prm +
           ": invalid JSON: json: cannot unmarshal number into Go struct field ProtectedResourceMetadata.resource of type string"},
      {"past the cap",
       [&](int fd, const fixtures::HttpRequest& req, const std::string& origin) {
         // Valid JSON only when read whole: 2 MiB of blanks before the object.
         const std::string body = std::string(2 << 20, ' ') + ResourceDoc(origin + "/api/v1/mcp", origin).dump();
         SendRaw(fd, 200, "OK", "Content-Type: application/json\r\n", body);
       },
       "protected resource metadata: GET {origin}" + prm + ": invalid JSON: "},
      {"no server",
       [&](int fd, const fixtures::HttpRequest& req, const std::string& origin) {
         fixtures::SendJson(fd, 200, {{"resource", origin + "/api/v1/mcp"}, {"authorization_servers", Json::array()}});
       },
       "protected resource metadata lists no authorization server"},
      {"issuer differs",
       [&](int fd, const fixtures::HttpRequest& req, const std::string& origin) {
         if (req.path == prm) return fixtures::SendJson(fd, 200, ResourceDoc(origin + "/api/v1/mcp", origin));
         fixtures::SendJson(fd, 200, ServerDoc("https://other.example", origin));
       },
       "authorization server metadata issuer \"https://other.example\" does not match \"{origin}\""},
      {"foreign token endpoint",
       [&](int fd, const fixtures::HttpRequest& req, const std::string& origin) {
         if (req.path == prm) return fixtures::SendJson(fd, 200, ResourceDoc(origin + "/api/v1/mcp", origin));
         Json doc = ServerDoc(origin, origin);
         doc["token_endpoint"] = "http://example.com/token";
         fixtures::SendJson(fd, 200, doc);
       },
       "refusing non-https endpoint \"http://example.com/token\""},
  };
  for (const Case& c : cases) {
    ScriptedAuthServer server(c.answer);
    auto found = Discover(base::Background(), http_, server.origin() + "/api/v1/mcp");
    ASSERT_FALSE(found.ok()) << c.name;
    const std::string want = fmt::format(fmt::runtime(c.error), fmt::arg("origin", server.origin()));
    EXPECT_TRUE(found.error().message().starts_with(want)) << c.name << ": " << found.error().message();
  }
}

TEST_F(OAuthScriptedTest, ASilentServerIsEndedByTheCallersContext) {
  // Reads each request and never answers, until the test is over.
  std::atomic<bool> over{false};
  ScriptedAuthServer silent([&](int, const fixtures::HttpRequest&, const std::string&) {
    while (!over) std::this_thread::sleep_for(20ms);
  });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto found = Discover(ctx, http_, silent.origin() + "/api/v1/mcp");
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().message().find("context deadline exceeded"), std::string::npos) << found.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto token = Refresh(ctx, http_, silent.origin() + "/token", "c", "r", "");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "token endpoint request failed: context deadline exceeded");
  over = true;
}

TEST_F(OAuthScriptedTest, RegistrationNeedsAClientID) {
  struct Case {
    int status;
    std::string body, error;  // error "" when registration succeeds
  };
  for (const auto& [status, body, error] : {
           Case{201, R"({"client_id":"c-1","redirect_uris":["http://127.0.0.1:1/cb"]})", ""},
           Case{200, "{}", "invalid_client_metadata: registration response has no client_id (HTTP 200)"},
           Case{201, R"({"client_id":42})", "invalid_client_metadata: registration response has no client_id (HTTP 201)"},
           Case{400, R"({"error":"invalid_redirect_uri","error_description":"not allowed"})",
                "invalid_redirect_uri: not allowed (HTTP 400)"},
       }) {
    std::string seen_body;
    ScriptedAuthServer server([&](int fd, const fixtures::HttpRequest& req, const std::string&) {
      seen_body = req.body;
      SendRaw(fd, status, "X", "Content-Type: application/json\r\n", body);
    });
    auto reg = Register(base::Background(), http_, server.origin() + "/register", "Rezaza", {"http://127.0.0.1:1/cb"},
                        {"authorization_code", "refresh_token"}, {"code"}, "none", "");
    if (error.empty()) {
      RZ_ASSERT_OK(reg);
      EXPECT_EQ(reg->client_id, "c-1");
      EXPECT_EQ(seen_body,
                R"({"client_name":"Rezaza","redirect_uris":["http://127.0.0.1:1/cb"],"grant_types":["authorization_code","refresh_token"],"response_types":["code"],"token_endpoint_auth_method":"none"})");
    } else {
      ASSERT_FALSE(reg.ok()) << body;
      EXPECT_EQ(reg.error().message(), error);
    }
  }
  auto none = Register(base::Background(), http_, "", "Rezaza", {}, {}, {}, "none", "");
  ASSERT_FALSE(none.ok());
  ASSERT_NE(AsOAuthError(none.error()), nullptr);
  EXPECT_EQ(AsOAuthError(none.error())->Code, "registration_not_supported");
  EXPECT_EQ(AsOAuthError(none.error())->Status, 0);
}

TEST_F(OAuthScriptedTest, TokenEndpointAnswers) {
  struct Case {
    int status;
    std::string headers, body, error;
    bool reauth;
  };
  const std::string secret_refresh = "refresh-SECRET-value";
  for (const auto& [status, headers, body, error, reauth] : {
           Case{200, "", R"({"access_token":"a","token_type":"Bearer","expires_in":60})", "", false},
           Case{400, "", R"({"error":"invalid_grant","error_description":"refresh token revoked"})",
                "invalid_grant: refresh token revoked (HTTP 400)", true},
           Case{429, "", "", "rate_limited: Too Many Requests (HTTP 429)", false},
           Case{307, "Location: http://127.0.0.1:1/steal\r\n", "", "server_error: Temporary Redirect (HTTP 307)", false},
           Case{200, "", R"({"access_token":"a","expires_in":"soon"})",
                "invalid_token_response: token response has no access_token (HTTP 200)", false},
           Case{200, "", R"({"token_type":"Bearer"})",
                "invalid_token_response: token response has no access_token (HTTP 200)", false},
       }) {
    std::vector<std::string> bodies;
    ScriptedAuthServer server([&](int fd, const fixtures::HttpRequest& req, const std::string&) {
      bodies.push_back(req.headers.at("content-type") + " " + req.body);
      SendRaw(fd, status, "X", headers, body);
    });
    auto token = Refresh(base::Background(), http_, server.origin() + "/token", "client-1", secret_refresh,
                         "http://127.0.0.1:1/api/v1/mcp");
    ASSERT_EQ(bodies.size(), 1u) << "a redirect must not be followed";
    EXPECT_EQ(bodies[0],
              "application/x-www-form-urlencoded client_id=client-1&grant_type=refresh_token&"
              "refresh_token=refresh-SECRET-value&resource=http%3A%2F%2F127.0.0.1%3A1%2Fapi%2Fv1%2Fmcp");
    if (error.empty()) {
      RZ_ASSERT_OK(token);
      EXPECT_EQ(token->access_token, "a");
      continue;
    }
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message(), error);
    EXPECT_EQ(IsReauthError(token.error()), reauth);
    EXPECT_EQ(token.error().message().find("SECRET"), std::string::npos);
  }
}

TEST_F(OAuthScriptedTest, RevocationAndUnreachableEndpoints) {
  auto none = Revoke(base::Background(), http_, "", "c", "t", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no revocation endpoint");
  // A port nothing listens on: the bare reason, without the URL or the form.
  auto down = ExchangeCode(base::Background(), http_, "http://127.0.0.1:1/token", "c", "code-SECRET", "r",
                           "verifier-SECRET", "");
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().message().starts_with("token endpoint request failed: ")) << down.error();
  EXPECT_EQ(down.error().message().find("127.0.0.1:1/token"), std::string::npos) << down.error();
  EXPECT_EQ(down.error().message().find("SECRET"), std::string::npos) << down.error();
}

}  // namespace
}  // namespace rezaza::vorn::oauth

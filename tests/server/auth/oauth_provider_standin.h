// A stand-in OAuth 2.0 provider on a free loopback port: an authorization endpoint that
// sends the browser back to the redirect address with a code, a token endpoint that checks
// what a real provider checks (client, secret, code, redirect address, the PKCE verifier
// against the challenge), and a user-info endpoint that needs the access token it issued.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "platform/http/url.h"
#include "platform/server_fixture.h"

namespace rezaza::server::testing_auth {

class OAuthProviderStandIn {
 public:
  static constexpr std::string_view kClientID = "client-1";
  static constexpr std::string_view kClientSecret = "secret-1";

  OAuthProviderStandIn() {
    namespace http = platform::http;
    http::Router& r = server_.router();
    r.Get("/authorize", [this](http::Ctx& c) { return authorize(c); });
    r.Post("/token", [this](http::Ctx& c) { return token(c); });
    r.Get("/userinfo", [this](http::Ctx& c) { return userInfo(c); });
    server_.Start();
  }

  std::string url(std::string_view path) const { return server_.url(path); }

  // The user-info answer, sent as it stands.
  void SetUserInfo(const nlohmann::json& info) {
    std::lock_guard lock(mu_);
    user_info_ = info.dump();
  }
  // Every token request is answered with this status and body instead.
  void FailTokenRequests(int status, std::string body) {
    std::lock_guard lock(mu_);
    token_failure_ = std::pair{status, std::move(body)};
  }

  // What the last token request carried.
  struct TokenRequest {
    std::string content_type;
    std::string accept;
    platform::http::QueryValues form;
  };
  std::optional<TokenRequest> LastTokenRequest() {
    std::lock_guard lock(mu_);
    return last_token_;
  }

 private:
  struct Grant {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
  };

  base::Status authorize(platform::http::Ctx& c) {
    std::lock_guard lock(mu_);
    const std::string code = "code-" + std::to_string(++codes_);
    grants_[code] = Grant{c.Query("client_id"), c.Query("redirect_uri"), c.Query("code_challenge")};
    return c.Redirect(c.Query("redirect_uri") + "?code=" + code + "&state=" + platform::http::QueryEscape(c.Query("state")),
                      302);
  }

  base::Status token(platform::http::Ctx& c) {
    std::lock_guard lock(mu_);
    TokenRequest req{std::string(c.Get("Content-Type")), std::string(c.Get("Accept")),
                     platform::http::QueryValues::Parse(c.Body())};
    last_token_ = req;
    if (token_failure_) return c.Status(token_failure_->first).Send(token_failure_->second, "application/json");
    auto field = [&](std::string_view k) { return std::string(req.form.Get(k).value_or("")); };
    auto refuse = [&](std::string_view error) {
      return c.Status(400).JSON(nlohmann::json{{"error", error}});
    };
    if (field("client_id") != kClientID || field("client_secret") != kClientSecret) return refuse("invalid_client");
    auto grant = grants_.find(field("code"));
    if (field("grant_type") != "authorization_code" || grant == grants_.end()) return refuse("invalid_grant");
    const Grant g = grant->second;
    grants_.erase(grant);
    const std::string challenge = base::Base64Encode(base::Sha256(field("code_verifier")), base::Base64::kRawUrl);
    if (g.redirect_uri != field("redirect_uri") || g.challenge != challenge) return refuse("invalid_grant");
    const std::string access = "access-" + field("code");
    access_tokens_.insert({access, true});
    return c.JSON(nlohmann::json{{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 3599},
                                 {"id_token", "not.checked.here"}});
  }

  base::Status userInfo(platform::http::Ctx& c) {
    std::lock_guard lock(mu_);
    std::string_view auth = c.Get("Authorization");
    if (!auth.starts_with("Bearer ") || !access_tokens_.contains(std::string(auth.substr(7)))) {
      return c.Status(401).JSON(nlohmann::json{{"error", "invalid_token"}});
    }
    return c.Send(user_info_, "application/json");
  }

  std::mutex mu_;  // Guards everything below.
  int codes_ = 0;
  std::map<std::string, Grant> grants_;
  std::map<std::string, bool> access_tokens_;
  std::string user_info_ = R"({"id":"g-1","email":"ann@example.com"})";
  std::optional<std::pair<int, std::string>> token_failure_;
  std::optional<TokenRequest> last_token_;

  platform::testing::TestServer server_;  // last: stops before the state above goes
};

}  // namespace rezaza::server::testing_auth

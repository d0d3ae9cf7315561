// One request to a handler fixture's loopback server, signed in as a user (the login cookie)
// or with the API key alone (Bearer), shared by the REST handler fixtures.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "platform/httpclient/client.h"
#include "server/auth/login_cookie.h"

namespace rezaza::server::handlers::testing_api {

struct Reply {
  int status = 0;
  std::string body;
  nlohmann::json json_body;  // discarded when the body is not JSON
  platform::http::Headers headers;
};

// A credential: the login token as cookie, or the API key as Bearer.
struct Credential {
  enum class Via { kLoginCookie, kAPIKey } via = Via::kLoginCookie;
  std::string login_token;
  std::string api_key;
};

inline Reply CallAPI(platform::httpclient::Client& client, const std::string& url, const std::string& method,
                     const std::string& body, const Credential& who,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  platform::httpclient::Request req{.method = method, .url = url};
  req.redirects = platform::httpclient::Redirects::kNone;
  req.timeout = std::chrono::seconds(30);
  if (!body.empty()) {
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
  }
  if (who.via == Credential::Via::kLoginCookie) {
    req.headers.Set("Cookie", std::string(kLoginCookieName) + "=" + who.login_token);
  } else {
    req.headers.Set("Authorization", "Bearer " + who.api_key);
  }
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  auto res = client.Do(base::Background(), req);
  EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
  Reply out;
  if (!res) return out;
  out.status = res->status;
  out.body = res->body;
  out.headers = res->headers;
  out.json_body = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  return out;
}

}  // namespace rezaza::server::handlers::testing_api

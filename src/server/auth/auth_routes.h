// The sign-in routes on the "/auth" group of the "/api" group, with their rate limiters and
// the "Managing users" guard. Server set-up calls RegisterAuth once, behind the request
// authentication middleware, before serving. The user-profile routes join this group from
// their own registration.
#pragma once

#include <cstddef>

#include "platform/http/router.h"
#include "server/auth/auth_handler.h"

namespace rezaza::server {

// What the sign-in limiters count by.
enum class LimiterKey {
  // The connection's own peer address. Without a real reverse proxy in front, this is the
  // only address a caller cannot choose: the trusted-proxy rule believes X-Forwarded-For
  // from loopback peers, so any local process could otherwise rotate the header and never
  // run out of attempts.
  kPeerAddress,
  // The client address by the server's trusted-proxy rule, for a deployment behind a real
  // reverse proxy whose connections all share one peer address.
  kClientAddress,
};

// The body limit of every "/api/auth" route (bytes).
inline constexpr std::size_t kAuthBodyLimit = 64 << 10;

struct AuthRouteOptions {
  bool user_auth_enabled = false;  // the configuration's `user_auth_enabled` at start-up
  bool oauth_enabled = false;      // the `oauth` section present and enabled at start-up
  LimiterKey limiter_key = LimiterKey::kPeerAddress;
};

// Always: POST "/setup" [set-up limiter: 10 an hour] and GET "/status". With user
// authentication also: POST "/login" [5 in 15 minutes], POST "/logout", POST
// "/change-password" [3 in 15 minutes], the second factor when the handler has its manager
// (POST "/mfa/setup", "/mfa/setup/verify", "/mfa/verify" [10 in 15 minutes], "/mfa/disable",
// "/mfa/backup-codes/regenerate", GET "/mfa/status", "/mfa/audit-log"), POST/GET "/users",
// PATCH/DELETE "/users/:username" [one shared limiter, 30 in 15 minutes, then
// RequireUser("Managing users")], and with OAuth on and the handler's state store GET
// "/oauth/authorize", POST "/oauth/callback" and GET "/oauth/callback/google". A used-up
// allowance answers 429 {"error", "message"}. `handler` must outlive the router.
void RegisterAuth(platform::http::RouteGroup& api, AuthHandler& handler, const AuthRouteOptions& options);

}  // namespace rezaza::server

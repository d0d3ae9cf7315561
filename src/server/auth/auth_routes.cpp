/*
 * Builds the "/auth" routing table, in which a request passes an optional limiter, then an
 * optional user guard, and then a method of the one AuthHandler. limiter() turns a LimiterSpec
 * into middleware and bind() turns a member function into a route handler. The set of routes is
 * fixed during registration, from the options and from what the handler holds at that moment;
 * nothing here looks at them again while serving. Every bound route refers to the same handler
 * object, so state kept in it is shared by concurrent requests.
 */
#include "server/auth/auth_routes.h"

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/rate_limiter.h"
#include "server/principal/principal.h"

namespace rezaza::server {

namespace http = platform::http;

namespace {

// The numbers and reply texts of one allowance. The views point at string literals, so copies of a
// spec stay valid for the life of the program.
struct LimiterSpec {
  int max;
  base::Clock::duration window;
  std::string_view error;
  std::string_view message;
};

constexpr LimiterSpec kSetupLimit{10, std::chrono::hours(1), "Too many setup attempts",
                                  "You have exceeded the maximum number of setup attempts. Please try again in 1 hour."};
// The message states the window in words, so a change to the duration has to be made in the text
// as well.
constexpr LimiterSpec kLoginLimit{5, std::chrono::minutes(15), "Too many login attempts",
                                  "You have exceeded the maximum number of login attempts. Please try again in 15 "
                                  "minutes."};
constexpr LimiterSpec kPasswordLimit{3, std::chrono::minutes(15), "Too many password change attempts",
                                     "You have exceeded the maximum number of password change attempts. Please try "
                                     "again in 15 minutes."};
// Each temporary token allows five codes; this bounds the guesses one address makes across
// tokens.
constexpr LimiterSpec kMFAVerifyLimit{10, std::chrono::minutes(15), "Too many verification attempts",
                                      "Too many verification attempts. Please try again later."};
constexpr LimiterSpec kAdminLimit{30, std::chrono::minutes(15), "Too many requests",
                                  "You have exceeded the maximum number of admin requests. Please try again in 15 "
                                  "minutes."};

// Calling this twice gives two separate allowances, even for the same spec; routes that are to
// share one must be given the same returned handler.
http::Handler limiter(const LimiterSpec& spec, LimiterKey key) {
  http::RateLimiterOptions o;
  o.max = spec.max;
  o.window = spec.window;
  // The key decides who shares a count. With five log-ins allowed, two clients behind one proxy
  // share those five under PeerIP(), but have five each under IP() once the proxy rule tells them
  // apart.
  if (key == LimiterKey::kPeerAddress) {
    o.key = [](http::Ctx& c) { return c.PeerIP(); };
  } else {
    o.key = [](http::Ctx& c) { return c.IP(); };
  }
  // The spec is copied into the callback because the callback runs long after this function and
  // its reference parameter are gone.
  o.limit_reached = [spec](http::Ctx& c) {
    return c.Status(429).JSON(nlohmann::json{{"error", spec.error}, {"message", spec.message}});
  };
  return http::RateLimiter(std::move(o));
}

// The method is a template argument, so the member call is fixed at compile time and the closure
// holds nothing but the reference to the handler.
template <auto Method>
http::Handler bind(AuthHandler& h) {
  return [&h](http::Ctx& c) { return (h.*Method)(c); };
}

}  // namespace

void RegisterAuth(http::RouteGroup& api, AuthHandler& handler, const AuthRouteOptions& options) {
  http::RouteGroup auth = api.Group("/auth");
  // Sign-in, set-up and OAuth are reached before any sign-in, so their bodies get the small
  // limit; the other routes of the group take small JSON bodies too.
  auth.Use([](http::Ctx& c) { return c.Next(); }).BodyLimit(kAuthBodyLimit);
  // Registered ahead of the user_auth_enabled test, because a fresh installation has no accounts
  // and set-up is what switches user authentication on.
  auth.Post("/setup", limiter(kSetupLimit, options.limiter_key), bind<&AuthHandler::HandleInitialSetup>(handler));
  auth.Get("/status", bind<&AuthHandler::HandleAuthStatus>(handler));
  // Leaving here also drops the second-factor, user administration and OAuth routes below.
  if (!options.user_auth_enabled) return;

  auth.Post("/login", limiter(kLoginLimit, options.limiter_key), bind<&AuthHandler::HandleLogin>(handler));
  auth.Post("/logout", bind<&AuthHandler::HandleLogout>(handler));
  auth.Post("/change-password", limiter(kPasswordLimit, options.limiter_key),
            bind<&AuthHandler::HandleChangePassword>(handler));

  // The second-factor methods use mfa_ and repo_ without a null test, so this condition is what
  // keeps them from being reached without their manager.
  if (handler.HasMFA()) {
    auth.Post("/mfa/setup", bind<&AuthHandler::HandleMFASetupStart>(handler));
    auth.Post("/mfa/setup/verify", bind<&AuthHandler::HandleMFASetupVerify>(handler));
    auth.Post("/mfa/verify", limiter(kMFAVerifyLimit, options.limiter_key), bind<&AuthHandler::HandleMFAVerify>(handler));
    auth.Get("/mfa/status", bind<&AuthHandler::HandleMFAStatus>(handler));
    auth.Post("/mfa/disable", bind<&AuthHandler::HandleMFADisable>(handler));
    auth.Post("/mfa/backup-codes/regenerate", bind<&AuthHandler::HandleMFABackupCodesRegenerate>(handler));
    auth.Get("/mfa/audit-log", bind<&AuthHandler::HandleMFAAuditLog>(handler));
  }

  // One allowance for the four administration routes together.
  const http::Handler admin_limit = limiter(kAdminLimit, options.limiter_key);
  // Placed between the limiter and the handler on the four routes. The handlers still make their
  // own administrator test in requireAdmin.
  const http::Handler managing_users = principal::RequireUser("Managing users");
  auth.Post("/users", admin_limit, managing_users, bind<&AuthHandler::HandleCreateUser>(handler));
  auth.Get("/users", admin_limit, managing_users, bind<&AuthHandler::HandleListUsers>(handler));
  auth.Patch("/users/:username", admin_limit, managing_users, bind<&AuthHandler::HandleUpdateUser>(handler));
  auth.Delete("/users/:username", admin_limit, managing_users, bind<&AuthHandler::HandleDeleteUser>(handler));

  // Both the configured switch and the handler's own OAuth support are needed. The two callback
  // routes differ in verb and path but end in the same method.
  if (options.oauth_enabled && handler.HasOAuth()) {
    auth.Get("/oauth/authorize", bind<&AuthHandler::HandleOAuthLogin>(handler));
    auth.Post("/oauth/callback", bind<&AuthHandler::HandleOAuthCallback>(handler));
    auth.Get("/oauth/callback/google", bind<&AuthHandler::HandleOAuthCallback>(handler));
  }
}

}  // namespace rezaza::server

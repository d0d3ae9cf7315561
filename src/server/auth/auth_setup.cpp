// First-admin set-up of a fresh installation.
#include <cstdio>

#include <fmt/core.h>

#include "base/json_codec.h"
#include "server/auth/auth_handler.h"
#include "server/auth/auth_records.h"
#include "server/auth/auth_replies.h"
#include "server/auth/login_cookie.h"

namespace rezaza::server {

namespace http = platform::http;
using internal::ReplyError;

namespace {
// Shared by the early test and the store's refusal, so losing a race reads the same as coming
// late.
constexpr std::string_view kSetupDone = "Setup already completed. Users already exist.";
}  // namespace

// Creates the account first, then switches user authentication on, then signs the new
// administrator in. A failure in a later step does not undo the earlier ones.
base::Status AuthHandler::HandleInitialSetup(http::Ctx& c) {
  if (store_.HasUsers()) return ReplyError(c, 403, kSetupDone);
  SetupRequest req;
  if (!DecodeBody(c.Body(), req)) return ReplyError(c, 400, "Invalid request body");
  if (req.Username.empty()) return ReplyError(c, 400, "Username is required");
  // size() counts bytes, so non-ASCII letters reach the minimum with fewer characters.
  if (req.Password.size() < kMinPasswordBytes) return ReplyError(c, 400, "Password must be at least 8 characters");

  // The store re-checks under its lock that no account exists: a concurrent set-up that
  // passed the test above loses here.
  if (auto created = store_.CreateFirstUser(req.Username, req.Password); !created) {
    // The error's kind separates a lost race, answered 403, from a real storage failure, answered
    // 500.
    if (base::HasKind(created.error(), kUsersExistKind)) return ReplyError(c, 403, kSetupDone);
    return ReplyError(c, 500, fmt::format("Failed to create admin user: {}", created.error().message()));
  }

  // A failed configuration write is only a warning: the account exists by now and a repeated
  // set-up would be refused, so the flag is set for this process regardless.
  if (!UserAuthEnabled()) {
    if (auto st = ConfigManager(claude_dir_).EnableUserAuth(/*require_login=*/false); !st) {
      fmt::print("Warning: Failed to enable user auth in config: {}\n", st.error().message());
      std::fflush(stdout);
    }
    user_auth_enabled_.store(true);
  }

  auto token = store_.GenerateSessionTokenForUser(req.Username);
  if (!token) return ReplyError(c, 500, "User created but failed to create session");
  SetLoginCookie(c, *token, config_.TLS.Enabled);
  // ExpiresAt comes from kLoginSessionLifetime while the cookie's expiry comes from
  // SetLoginCookie's default, so the two constants have to be kept in step.
  base::json::Value body = SetupResponse{.Username = req.Username,
                                         .ExpiresAt = base::Time::Now().Add(kLoginSessionLifetime),
                                         .Message = "Initial setup completed successfully. Welcome to Rezaza!"};
  return c.JSON(body);
}

}  // namespace rezaza::server

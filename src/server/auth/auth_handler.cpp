/*
 * Serves password sign-in, sign-out, sign-in status and password change, and holds the request
 * helpers and second-factor start that go with them. Sign-in passes through password, access
 * control and second factor in that order, and a login session with its cookie is created only
 * after all that apply. Handlers keep no per-request state in the object: sessions live in the
 * user store, and the browser carries the token. Audit writes are best effort, so their failure
 * does not change a reply.
 */
#include "server/auth/auth_handler.h"

#include <cstdio>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "database/repository.h"
#include "platform/httpclient/client.h"
#include "server/auth/access_control.h"
#include "server/auth/auth_records.h"
#include "server/auth/auth_replies.h"
#include "server/auth/login_cookie.h"
#include "server/principal/principal.h"

namespace rezaza::server {

namespace http = platform::http;

namespace internal {

AuditClient ClientOf(const http::Ctx& c) {
  return AuditClient{.ip_address = c.IP(), .user_agent = std::string(c.Get("User-Agent"))};
}

base::Status ReplyError(http::Ctx& c, int status, std::string_view text) {
  return c.Status(status).JSON(nlohmann::json{{"error", text}});
}

const User* SignedInUser(const http::Ctx& c) { return c.Local<User>(principal::kUserKey); }

// The cookie wins over the header, and an empty cookie counts as none. An empty result means that
// the request carries no token.
std::string LoginTokenOf(const http::Ctx& c) {
  if (auto cookie = c.Cookie(kLoginCookieName); cookie && !cookie->empty()) return *cookie;
  std::string_view h = c.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The size must exceed the 7 characters of the prefix, so "Bearer " with nothing after it yields
  // no token. The prefix is matched with its exact case.
  if (h.size() > kBearer.size() && h.substr(0, kBearer.size()) == kBearer) return std::string(h.substr(kBearer.size()));
  return {};
}

}  // namespace internal

using internal::ReplyError;
using internal::kDefaultAccessDenied;

// The user store and the configuration are dereferenced without a check and kept as references, so
// both must be non-null and outlive the handler. The TLS flag is a copy: later configuration
// changes do not reach it.
AuthHandler::AuthHandler(AuthHandlerDeps deps)
    : store_(*deps.user_store),
      db_(deps.db),
      repo_(deps.repo),
      config_(*deps.config),
      claude_dir_(std::move(deps.claude_dir)),
      tls_enabled_(deps.config->TLS.Enabled),
      mfa_(deps.mfa),
      oauth_states_(deps.oauth_states),
      http_(std::make_unique<platform::httpclient::Client>()),
      user_auth_enabled_(deps.config->Auth.UserAuthEnabled) {}

// Defined here because the header only forward-declares the HTTP client, and unique_ptr needs the
// complete type to delete it.
AuthHandler::~AuthHandler() = default;

// Uses repo_ unchecked, so callers must have a repository; HandleLogin gets here only with a
// second-factor configuration that it read through repo_.
base::Result<database::MFATemporaryToken> AuthHandler::startMFAWait(std::string_view username,
                                                                    std::string_view audit_action,
                                                                    const AuditClient& client) {
  // One reading of the clock serves both times, so expiry is exactly one token lifetime after
  // creation.
  const base::Time now = base::Time::Now();
  database::MFATemporaryToken temp{.Token = GenerateTemporaryToken(),
                                   .Username = std::string(username),
                                   .TokenType = "login",
                                   .Verified = false,
                                   .Attempts = 0,
                                   .MaxAttempts = kMFAMaxAttempts,
                                   .CreatedAt = now,
                                   .ExpiresAt = now.Add(kMFATemporaryTokenLifetime),
                                   .IPAddress = client.ip_address,
                                   .UserAgent = client.user_agent};
  // A failed save returns at once, so a token that was not stored is neither audited nor given to
  // the client.
  RZ_TRY(repo_->MFA.SaveMFATemporaryToken(temp));
  // Success here means that the wait has begun, not that a code was accepted.
  auditMFA(username, audit_action, "totp", true, "", client);
  return temp;
}

void AuthHandler::auditMFA(std::string_view username, std::string_view action, std::string_view method,
                           bool success, std::string_view reason, const AuditClient& client) {
  if (repo_ == nullptr) return;
  (void)repo_->MFA.LogMFAAudit(database::MFAAuditLog{.Username = std::string(username),
                                                     .Action = std::string(action),
                                                     .Method = std::string(method),
                                                     .Success = success,
                                                     .IPAddress = client.ip_address,
                                                     .UserAgent = client.user_agent,
                                                     .Reason = std::string(reason)});
}

base::Status AuthHandler::HandleLogin(http::Ctx& c) {
  LoginRequest req;
  if (!DecodeBody(c.Body(), req)) return ReplyError(c, 400, "Invalid request body");

  std::optional<database::MFAConfig> mfa;
  if (repo_ != nullptr) {
    auto read = repo_->MFA.GetMFAConfig(req.Username);
    // A failed read ends the sign-in with 500. Treating it as "no second factor" would let a
    // protected account in on its password alone.
    if (!read) {
      fmt::print("Error checking MFA config during login: {}\n", read.error().message());
      std::fflush(stdout);
      return ReplyError(c, 500, "Failed to initiate MFA verification");
    }
    mfa = std::move(*read);
  }

  auto user = store_.VerifyPassword(req.Username, req.Password);
  // Every failure of the password check gets the same text, so the reply does not tell an unknown
  // name from a wrong password.
  if (!user) return ReplyError(c, 401, "Invalid username or password");

  const AuditClient client = internal::ClientOf(c);
  AccessValidator validator(config_.Auth.AccessControl, db_);
  // Runs after the password check, so the lists are applied to the stored name and e-mail of a
  // proven account, and before any token is made.
  if (auto allowed = validator.ValidateUser(user->Username, user->Email); !allowed) {
    (void)validator.LogAccessDenied(user->Username, user->Email, "password_login_denied",
                                    allowed.error().message(), client);
    // The audit row keeps the validator's reason, while the reply uses the configured message or,
    // when that is empty, kDefaultAccessDenied.
    const std::string deny = config_.Auth.AccessControl ? config_.Auth.AccessControl->DenyMessage : "";
    return ReplyError(c, 403, deny.empty() ? std::string(kDefaultAccessDenied) : deny);
  }

  // The client gets only a temporary token here, with no session and no cookie; HandleMFAVerify
  // later trades it and a valid code for both.
  if (mfa && mfa->IsEnabled) {
    auto temp = startMFAWait(req.Username, "login_mfa_required", client);
    if (!temp) {
      fmt::print("Error saving temporary token: {}\n", temp.error().message());
      std::fflush(stdout);
      return ReplyError(c, 500, "Failed to initiate MFA verification");
    }
    base::json::Value body = LoginResponse{.Username = req.Username,
                                           .MFARequired = true,
                                           .TemporaryToken = temp->Token,
                                           .TemporaryExpires = temp->ExpiresAt};
    return c.JSON(body);
  }

  auto token = store_.GenerateSessionTokenForUser(user->Username);
  // Returning before the audit call keeps a success row from being written for a sign-in that
  // produced no session.
  if (!token) return ReplyError(c, 500, "Failed to create session");
  (void)validator.LogAuthSuccess(user->Username, user->Email, "password_login_success", client);
  SetLoginCookie(c, *token, tls_enabled_);
  // The body carries the name and expiry, and the token goes to the cookie. The expiry is worked
  // out here from the constant, not read back from the store.
  base::json::Value body =
      LoginResponse{.Username = req.Username, .ExpiresAt = base::Time::Now().Add(kLoginSessionLifetime)};
  return c.JSON(body);
}

base::Status AuthHandler::HandleLogout(http::Ctx& c) {
  // A missing token or failed revocation does not stop sign-out: the cookie is cleared and success
  // is reported either way, so repeating the call is harmless.
  if (std::string token = internal::LoginTokenOf(c); !token.empty()) (void)store_.RevokeSession(token);
  ClearLoginCookie(c);
  return c.JSON(nlohmann::json{{"message", "Logged out successfully"}});
}

base::Status AuthHandler::HandleAuthStatus(http::Ctx& c) {
  const std::string token = internal::LoginTokenOf(c);
  nlohmann::json out;
  // Tested before the authentication flag, so an installation without accounts reports that it
  // needs set-up even while that flag is off.
  if (!store_.HasUsers()) {
    out = {{"enabled", true}, {"authenticated", false}, {"requireLogin", false}, {"needs_setup", true}};
    return c.JSON(out);
  }
  // Reads the live flag, so the answer changes as soon as first-admin set-up turns it on, without
  // a restart.
  if (!UserAuthEnabled()) {
    out = {{"enabled", false}, {"authenticated", false}, {"requireLogin", false}, {"needs_setup", false}};
    return c.JSON(out);
  }

  // True only when the OAuth section exists, which is what lets the loop below dereference it
  // without another check.
  bool oauth_enabled = config_.Auth.OAuth && config_.Auth.OAuth->Enabled;
  std::vector<std::string> providers;
  if (oauth_enabled) {
    for (const auto& [name, p] : config_.Auth.OAuth->Providers) {
      if (p.Enabled) providers.push_back(name);
    }
  }
  out = {{"enabled", true},
         {"requireLogin", config_.Auth.RequireLogin},
         {"oauthEnabled", oauth_enabled},
         {"oauthProviders", providers},
         {"needs_setup", false}};

  // A missing token becomes a made-up error, so the store is not asked and both cases share the
  // branch below, which still reports the sign-in options.
  auto user = token.empty() ? base::Result<User>(base::Error("invalid session")) : store_.ValidateSession(token);
  if (!user) {
    out["authenticated"] = false;
    return c.JSON(out);
  }
  out["authenticated"] = true;
  out["username"] = user->Username;
  out["isAdmin"] = user->IsAdmin;
  // A second lookup, because validation returns only the user. If the session has gone in the
  // meantime, the second-factor fields are left out.
  if (std::optional<Session> session = store_.GetSession(token)) {
    out["mfa_required"] = session->MFARequired;
    out["mfa_verified"] = session->MFAVerified;
    // Given out only while the session still waits for its second factor, so that the client can
    // finish the sign-in.
    if (session->MFARequired && !session->MFAVerified) out["mfa_temp_token"] = session->MFATempToken;
  }
  if (user->AvatarID && repo_ != nullptr) {
    // The avatar is optional: a failed lookup drops its fields and leaves the rest of the status
    // intact.
    if (auto avatar = repo_->GetAvatarByID(*user->AvatarID)) {
      out["avatar_id"] = avatar->ID;
      out["avatar_name"] = avatar->Name;
      out["avatar_color"] = avatar->Color;
      if (const std::string& path = avatar->ImagePath; !path.empty()) {
        // Web addresses and rooted paths go out unchanged; any other path is replaced by the image
        // route, so "cat.png" on avatar 7 becomes "/api/avatars/7/image".
        out["avatar_image"] = (path.rfind("http", 0) == 0 || path.rfind('/', 0) == 0)
                                  ? path
                                  : fmt::format("/api/avatars/{}/image", avatar->ID);
      }
    }
  }
  return c.JSON(out);
}

base::Status AuthHandler::HandleChangePassword(http::Ctx& c) {
  // The account comes from the signed-in user and not from the body, so a caller can name no
  // account but their own.
  const User* user = internal::SignedInUser(c);
  if (user == nullptr) return ReplyError(c, 401, "Not authenticated");
  ChangePasswordRequest req;
  if (!DecodeBody(c.Body(), req)) return ReplyError(c, 400, "Invalid request body");
  if (auto st = store_.UpdatePassword(user->Username, req.OldPassword, req.NewPassword); !st) {
    return ReplyError(c, 400, st.error().message());
  }
  return c.JSON(nlohmann::json{{"message", "Password updated successfully"}});
}

}  // namespace rezaza::server

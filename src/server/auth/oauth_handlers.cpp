// The OAuth sign-in endpoints of AuthHandler.
#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "database/repository.h"
#include "logging/logger.h"
#include "server/auth/auth_handler.h"
#include "server/auth/auth_records.h"
#include "server/auth/auth_replies.h"
#include "server/auth/login_cookie.h"

namespace rezaza::server {

namespace http = platform::http;
using internal::ReplyError;

namespace {

// Name clashes are resolved by appending a suffix; past this many tries the creation is left
// to fail as a duplicate.
constexpr int kMaxUsernameTries = 100;
constexpr std::int64_t kUsernameSuffixModulus = 10000;

const OAuthProvider* enabledProvider(const Config& config, std::string_view name) {
  if (!config.Auth.OAuth || !config.Auth.OAuth->Enabled) return nullptr;
  auto it = config.Auth.OAuth->Providers.find(std::string(name));
  return it == config.Auth.OAuth->Providers.end() || !it->second.Enabled ? nullptr : &it->second;
}

bool oauthEnabled(const Config& config) { return config.Auth.OAuth && config.Auth.OAuth->Enabled; }

void printLine(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

}  // namespace

base::Status AuthHandler::HandleOAuthLogin(http::Ctx& c) {
  const std::string name = c.Query("provider");
  if (name.empty()) return ReplyError(c, 400, "OAuth provider is required");
  if (!oauthEnabled(config_)) return ReplyError(c, 400, "OAuth is not enabled");
  const OAuthProvider* provider = enabledProvider(config_, name);
  if (provider == nullptr) return ReplyError(c, 400, fmt::format("OAuth provider '{}' is not enabled", name));

  auto state = oauth_states_->GenerateState(name);
  if (!state) return ReplyError(c, 500, "Failed to generate state token");
  std::string nonce, verifier;
  if (auto row = oauth_states_->LookupState(*state)) {
    nonce = std::move(row->nonce);
    verifier = std::move(row->code_verifier);
  }
  return c.JSON(nlohmann::json{{"auth_url", BuildAuthorizationURL(*provider, *state, nonce, verifier)},
                               {"provider", name},
                               {"state", *state}});
}

base::Status AuthHandler::HandleOAuthCallback(http::Ctx& c) {
  const bool post_route = c.Method() == "POST";
  std::string code = c.Query("code");
  std::string state = c.Query("state");
  const std::string error = c.Query("error");
  const std::string description = c.Query("error_description");
  if (post_route && (code.empty() || state.empty())) {
    OAuthCallbackRequest body;
    if (DecodeBody(c.Body(), body)) {
      if (code.empty()) code = std::move(body.Code);
      if (state.empty()) state = std::move(body.State);
    }
  }
  logging::Info("OAuth Callback received:");
  logging::Info("  Code length: {}", code.size());

  if (!error.empty()) return c.Status(401).JSON(nlohmann::json{{"error", error}, {"description", description}});
  if (state.empty()) return ReplyError(c, 400, "Missing state parameter");
  auto consumed = oauth_states_->ValidateState(state);
  if (!consumed) return ReplyError(c, 401, consumed.error().message());
  if (code.empty()) return ReplyError(c, 400, "Missing authorization code");
  if (!oauthEnabled(config_)) return ReplyError(c, 400, "OAuth is not enabled");
  const OAuthProvider* provider = enabledProvider(config_, consumed->provider);
  if (provider == nullptr) {
    return ReplyError(c, 400, fmt::format("OAuth provider '{}' is not configured", consumed->provider));
  }

  auto access_token = ExchangeCodeForToken(*http_, c.Context(), code, *provider, consumed->code_verifier);
  if (!access_token) {
    return ReplyError(c, 401, fmt::format("Failed to exchange code for token: {}", access_token.error().message()));
  }
  auto info = FetchUserInfo(*http_, c.Context(), *access_token, *provider);
  if (!info) return ReplyError(c, 500, fmt::format("Failed to fetch user info: {}", info.error().message()));

  const AuditClient client = internal::ClientOf(c);
  AccessValidator validator(config_.Auth.AccessControl, db_);
  if (auto allowed = validator.ValidateOAuthEmail(info->Email); !allowed) {
    (void)validator.LogAccessDenied("", info->Email, "oauth_login_denied", allowed.error().message(), client);
    const std::string deny = config_.Auth.AccessControl ? config_.Auth.AccessControl->DenyMessage : "";
    return ReplyError(c, 403, deny.empty() ? std::string(internal::kDefaultAccessDenied) : deny);
  }

  std::optional<std::string> username = oauthAccount(c, consumed->provider, *provider, *info, client);
  if (!username) return base::OkStatus();  // refused, answered
  (void)validator.LogAuthSuccess(*username, info->Email, "oauth_login_success", client);
  return oauthSignIn(c, *username, post_route);
}

std::optional<std::string> AuthHandler::oauthAccount(http::Ctx& c, const std::string& provider_name,
                                                     const OAuthProvider& provider, const OAuthUserInfo& info,
                                                     const AuditClient& client) {
  if (std::optional<User> known = store_.FindUserByOAuthID(provider_name, info.ID)) return known->Username;
  if (!provider.AutoCreateUser) {
    (void)ReplyError(c, 403, "User account creation is not enabled for this OAuth provider");
    return std::nullopt;
  }
  // A new account takes its name and perhaps its administrator right from the e-mail, so an
  // address the provider says it has not verified makes none.
  if (info.EmailVerified == false) {
    (void)ReplyError(c, 403, "Email address is not verified by the OAuth provider");
    return std::nullopt;
  }
  std::string name = GenerateUsernameFromEmail(info.Email);
  for (int i = 0; i < kMaxUsernameTries && store_.UserExists(name); ++i) {
    name = AppendUsernameSuffix(name, std::to_string(base::Time::Now().UnixNano() % kUsernameSuffixModulus));
  }
  // Only an address the provider vouches for can match the administrator list.
  const bool is_admin = info.EmailVerified.value_or(false) && IsAdmin(name, info.Email, config_.Auth.AdminUsers);
  if (auto created = store_.CreateOAuthUser(name, info.Email, provider_name, info.ID, is_admin); !created) {
    (void)ReplyError(c, 500, fmt::format("Failed to create user account: {}", created.error().message()));
    return std::nullopt;
  }
  return name;
}

base::Status AuthHandler::oauthSignIn(http::Ctx& c, const std::string& username, bool post_route) {
  std::optional<database::MFAConfig> mfa;
  if (repo_ != nullptr) {
    auto read = repo_->MFA.GetMFAConfig(username);
    if (!read) {
      printLine(fmt::format("Error checking MFA config during OAuth: {}", read.error().message()));
      return ReplyError(c, 500, "Failed to initiate MFA verification");
    }
    mfa = std::move(*read);
  }

  const bool secure = LoginCookieSecure(c, tls_enabled_);
  if (mfa && mfa->IsEnabled) {
    auto temp = startMFAWait(username, "oauth_mfa_required", internal::ClientOf(c));
    if (!temp) {
      printLine(fmt::format("Error saving temporary token: {}", temp.error().message()));
      return ReplyError(c, 500, "Failed to initiate MFA verification");
    }
    auto waiting = store_.CreateMFAPendingSession(username, temp->Token);
    if (!waiting) {
      printLine(fmt::format("[OAUTH MFA] Error creating MFA pending session: {}", waiting.error().message()));
      return ReplyError(c, 500, "Failed to create session");
    }
    SetLoginCookie(c, *waiting, tls_enabled_, kMFATemporaryTokenLifetime);
    logging::Info("OAuth MFA login - User {} requires MFA, cookie set (HTTPS: {})", username, secure);
  } else {
    auto token = store_.GenerateSessionTokenForUser(username);
    if (!token) return ReplyError(c, 500, "Failed to create session");
    SetLoginCookie(c, *token, tls_enabled_);
    logging::Info("OAuth login successful for user: {}, cookie set (HTTPS: {})", username, secure);
  }
  if (post_route) return c.JSON(nlohmann::json{{"username", username}});
  return c.Redirect("/", 303);
}

}  // namespace rezaza::server

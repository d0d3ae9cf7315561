// The provider side of OAuth sign-in: the authorization address the browser is sent to, the
// exchange of the returned code at the provider's token endpoint, the read of its user-info
// endpoint, and the local user name made from an e-mail address. Providers are outside
// services whose endpoints come from the configuration only.
//
// Threads: the functions keep no state; the HTTP client is safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/config/config.h"

namespace rezaza::platform::httpclient {
class Client;
}  // namespace rezaza::platform::httpclient

namespace rezaza::server {

// Each provider call, body included, is limited to this long, and its answer to this size.
inline constexpr auto kOAuthRequestTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kMaxOAuthResponseBytes = 1 << 20;
// Where the hint lines of a refused client point.
inline constexpr std::string_view kOAuthCredentialsConsole = "https://console.cloud.google.com/apis/credentials";

// The token endpoint's JSON answer; only the access token is used.
struct OAuthTokenResponse {
  static constexpr std::string_view kJsonTypeName = "server.OAuthTokenResponse";
  std::string AccessToken;   // "access_token"
  std::string TokenType;     // "token_type"
  std::int64_t ExpiresIn = 0;  // "expires_in"
  std::string RefreshToken;  // "refresh_token"
  std::string IDToken;       // "id_token"
};

// The user-info endpoint's JSON answer; `id` (else `sub`) and `email` name the person.
struct OAuthUserInfo {
  static constexpr std::string_view kJsonTypeName = "server.OAuthUserInfo";
  std::string ID;          // "id"
  std::string Email;       // "email"
  std::string Name;        // "name"
  std::string Picture;     // "picture"
  std::string Sub;         // "sub"
  std::string GivenName;   // "given_name"
  std::string FamilyName;  // "family_name"
  // "email_verified": whether the provider vouches for the address (true, or the text
  // "true" in any case; any other value is false); absent when the answer does not say.
  std::optional<bool> EmailVerified;
};

// The provider's `auth_url`, "?" and the form-encoded query (names in alphabetical order):
// client_id, code_challenge and code_challenge_method "S256" (with a verifier),
// nonce (when not empty), redirect_uri, response_type "code", scope (the scopes joined
// with blanks), state.
std::string BuildAuthorizationURL(const OAuthProvider& provider, std::string_view state, std::string_view nonce,
                                  std::string_view code_verifier);

// Trades `code` for an access token. Errors: "failed to create token request: %w", "failed
// to exchange code for token: %w", "failed to parse token response: %w", "no access token in
// response", "token exchange failed with status %d: %s" (after ERROR lines with the answer).
base::Result<std::string> ExchangeCodeForToken(platform::httpclient::Client& client, const base::ContextPtr& ctx,
                                               std::string_view code, const OAuthProvider& provider,
                                               std::string_view code_verifier);

// The person behind `access_token`, with `sub` standing in for an empty `id`. Errors:
// "failed to create user info request: %w", "failed to fetch user info: %w", "user info
// request failed with status %d: %s", "failed to parse user info: %w", "user ID not found in
// OAuth response", "user email not found in OAuth response".
base::Result<OAuthUserInfo> FetchUserInfo(platform::httpclient::Client& client, const base::ContextPtr& ctx,
                                          std::string_view access_token, const OAuthProvider& provider);

// The text before the first "@" (all of it without one), with every character that a user
// name may not hold ("." and "+" among them) and every "-" made "_", cut to 64 bytes; "user"
// when nothing is left. The result always passes ValidateUsername.
std::string GenerateUsernameFromEmail(std::string_view email);
// `name` with "_" and `suffix` appended, `name` cut first so the result stays within 64
// bytes.
std::string AppendUsernameSuffix(std::string_view name, std::string_view suffix);

}  // namespace rezaza::server

/*
 * Carries out the client side of an OAuth 2.0 authorization-code sign-in, from the address the
 * browser is sent to, through the exchange of the returned code and the fetch of the profile, to a
 * local username made from the email. The functions keep no state between steps: the caller holds
 * the state, nonce and code verifier, and must hand ExchangeCodeForToken the same verifier it gave
 * BuildAuthorizationURL. Both requests end in an error on a transport failure, a status other than
 * 200, unreadable JSON or a missing required field. The DecodeJson overloads fill the response
 * types from the JSON.
 */
#include "server/auth/oauth_client.h"

#include <string>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/pkce.h"
#include "logging/logger.h"
#include "platform/http/headers.h"
#include "platform/http/url.h"
#include "platform/httpclient/client.h"
#include "server/auth/user_store.h"

namespace rezaza::server {

namespace httpclient = platform::httpclient;
namespace json = base::json;

void DecodeJson(json::ObjectDecoder& d, OAuthTokenResponse& r) {
  d.Field("access_token", r.AccessToken)
      .Field("token_type", r.TokenType)
      .Field("expires_in", r.ExpiresIn)
      .Field("refresh_token", r.RefreshToken)
      .Field("id_token", r.IDToken);
}

// An absent or null "email_verified" leaves the flag as it was before the call.
void DecodeJson(json::ObjectDecoder& d, OAuthUserInfo& u) {
  // Some providers write the flag as a text; a value of any other kind vouches for nothing.
  if (const json::Value* verified = d.Find("email_verified"); verified != nullptr && !verified->is_null()) {
    if (verified->is_boolean()) {
      u.EmailVerified = verified->get<bool>();
    } else {
      // The texts "true" and "TRUE" count as verified; "false", "1" and the number 1 do not. The
      // kind is tested first because only a string may be read as one.
      u.EmailVerified = verified->is_string() && platform::http::EqualFold(verified->get<std::string>(), "true");
    }
  }
  d.Field("id", u.ID)
      .Field("email", u.Email)
      .Field("name", u.Name)
      .Field("picture", u.Picture)
      .Field("sub", u.Sub)
      .Field("given_name", u.GivenName)
      .Field("family_name", u.FamilyName);
}

namespace {

// The ERROR lines of a refused exchange, with the usual causes of "invalid_client".
void logTokenExchangeFailure(int status, const std::string& body) {
  logging::Error("OAuth Token Exchange Failed!");
  logging::Error("  Status: {}", status);
  logging::Error("  Response: {}", body);
  auto parsed = json::Parse(body);
  // The raw lines above are logged whatever the body holds. The rest needs a JSON object with a
  // non-empty "error" string, the form OAuth gives its error replies; an HTML page from a proxy
  // stops here.
  if (!parsed || !parsed->is_object()) return;
  auto it = parsed->find("error");
  if (it == parsed->end() || !it->is_string() || it->get<std::string>().empty()) return;
  const std::string error = it->get<std::string>();
  logging::Error("OAuth Error Type: {}", error);
  // Other types, such as "invalid_grant", concern the code or the request rather than the client's
  // credentials, so the hints below would mislead.
  if (error != "invalid_client") return;
  logging::Error("INVALID_CLIENT error - This usually means:");
  logging::Error("  1. Client Secret doesn't match Google Cloud Console");
  logging::Error("  2. Client ID doesn't match Google Cloud Console");
  logging::Error("  3. OAuth client was deleted/disabled in Google Cloud Console");
  logging::Error("  4. Check {}", kOAuthCredentialsConsole);
}

// A provider address must be an absolute http or https URL.
base::Status checkURL(std::string_view url) {
  if (url.starts_with("https://") || url.starts_with("http://")) return base::OkStatus();
  const std::size_t colon = url.find(':');
  return base::Errorf("unsupported protocol scheme \"{}\"", colon == std::string_view::npos ? "" : url.substr(0, colon));
}

bool usernameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string BuildAuthorizationURL(const OAuthProvider& provider, std::string_view state, std::string_view nonce,
                                  std::string_view code_verifier) {
  platform::http::QueryValues query;
  query.Add("client_id", provider.ClientID);
  query.Add("redirect_uri", provider.RedirectURI);
  query.Add("response_type", "code");
  query.Add("state", std::string(state));
  std::string scope;
  // OAuth expects one scope parameter with its values parted by spaces, so "openid" and "email"
  // become "openid email".
  for (const std::string& s : provider.Scopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  query.Add("scope", scope);
  if (!nonce.empty()) query.Add("nonce", std::string(nonce));
  // Only the SHA-256 challenge travels through the browser. The verifier itself follows in
  // ExchangeCodeForToken, where the provider can match the two, so an intercepted code is of no
  // use without it.
  if (!code_verifier.empty()) {
    query.Add("code_challenge", base::S256Challenge(code_verifier));
    query.Add("code_challenge_method", "S256");
  }
  // The "?" is added unconditionally, so AuthURL must not carry a query of its own.
  return provider.AuthURL + "?" + query.Encode();
}

base::Result<std::string> ExchangeCodeForToken(httpclient::Client& client, const base::ContextPtr& ctx,
                                               std::string_view code, const OAuthProvider& provider,
                                               std::string_view code_verifier) {
  logging::Info("OAuth Token Exchange: redirect_uri={}", provider.RedirectURI);
  platform::http::QueryValues form;
  form.Add("grant_type", "authorization_code");
  form.Add("code", std::string(code));
  // OAuth requires the same redirect_uri as in the authorization request; both are read from
  // provider.RedirectURI, so they agree as long as the provider settings do not change in between.
  form.Add("redirect_uri", provider.RedirectURI);
  form.Add("client_id", provider.ClientID);
  form.Add("client_secret", provider.ClientSecret);
  if (!code_verifier.empty()) form.Add("code_verifier", std::string(code_verifier));
  if (auto st = checkURL(provider.TokenURL); !st) return base::Wrap(st.error(), "failed to create token request");

  httpclient::Request req{.method = "POST", .url = provider.TokenURL, .body = form.Encode()};
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // Some providers answer form-encoded unless asked for JSON, and the decoding below reads JSON
  // alone.
  req.headers.Set("Accept", "application/json");
  req.timeout = kOAuthRequestTimeout;
  req.max_body = kMaxOAuthResponseBytes;
  auto res = client.Do(ctx, req);
  if (!res) return base::Wrap(res.error(), "failed to exchange code for token");

  if (res->status != 200) {
    logTokenExchangeFailure(res->status, res->body);
    return base::Errorf("token exchange failed with status {}: {}", res->status, res->body);
  }
  auto token = json::DecodeText<OAuthTokenResponse>(res->body);
  if (!token) return base::Wrap(token.error(), "failed to parse token response");
  // A 200 reply can be well-formed JSON and still lack a token, for example when a provider
  // reports an error that way.
  if (token->AccessToken.empty()) return base::Error("no access token in response");
  return std::move(token->AccessToken);
}

base::Result<OAuthUserInfo> FetchUserInfo(httpclient::Client& client, const base::ContextPtr& ctx,
                                          std::string_view access_token, const OAuthProvider& provider) {
  if (auto st = checkURL(provider.UserInfoURL); !st) {
    return base::Wrap(st.error(), "failed to create user info request");
  }
  httpclient::Request req{.method = "GET", .url = provider.UserInfoURL};
  req.headers.Set("Authorization", "Bearer " + std::string(access_token));
  req.headers.Set("Accept", "application/json");
  req.timeout = kOAuthRequestTimeout;
  req.max_body = kMaxOAuthResponseBytes;
  auto res = client.Do(ctx, req);
  if (!res) return base::Wrap(res.error(), "failed to fetch user info");
  if (res->status != 200) return base::Errorf("user info request failed with status {}: {}", res->status, res->body);

  auto info = json::DecodeText<OAuthUserInfo>(res->body);
  if (!info) return base::Wrap(info.error(), "failed to parse user info");
  // OpenID Connect names the identifier "sub", other providers "id". When both are present "id"
  // wins; {"sub":"42"} alone gives ID "42".
  if (info->ID.empty()) info->ID = info->Sub;
  if (info->ID.empty()) return base::Error("user ID not found in OAuth response");
  // EmailVerified is passed on without being judged here, so a caller that relies on the address
  // has to check the flag itself.
  if (info->Email.empty()) return base::Error("user email not found in OAuth response");
  return info;
}

std::string GenerateUsernameFromEmail(std::string_view email) {
  // Without an "@" find returns npos and substr keeps the whole text.
  std::string_view local = email.substr(0, email.find('@'));
  std::string name;
  for (std::size_t i = 0; i < local.size() && name.size() < kMaxUsernameBytes; ++i) {
    const auto b = static_cast<unsigned char>(local[i]);
    // Bytes 0x80 to 0xBF continue a UTF-8 character whose first byte has already become "_". The é
    // of "josé" is C3 A9: C3 gives the underscore, A9 is skipped, and the name is "jos_".
    if (b >= 0x80 && b < 0xC0) continue;  // the rest of a character already replaced
    name += usernameByte(local[i]) ? local[i] : '_';
  }
  // An address such as "@x.org" leaves nothing before the "@".
  return name.empty() ? std::string("user") : name;
}

std::string AppendUsernameSuffix(std::string_view name, std::string_view suffix) {
  // Room is what the limit leaves after the underscore and the suffix: "ab12" takes five bytes, so
  // the name is cut to the limit less five. The min stops the unsigned subtraction from wrapping
  // round. A suffix as long as the limit leaves no room for the name and still exceeds the limit,
  // so suffixes must be shorter than that.
  const std::size_t room = kMaxUsernameBytes - std::min(kMaxUsernameBytes, suffix.size() + 1);
  return std::string(name.substr(0, room)) + "_" + std::string(suffix);
}

}  // namespace rezaza::server

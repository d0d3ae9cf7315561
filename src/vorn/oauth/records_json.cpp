/*
 * Maps the wire records to and from JSON and computes when a token expires. The DecodeJson
 * overloads bind member names to fields and are chosen by the record type given to DecodeText.
 * They do not reject a record for an empty field: callers such as Register and tokenRequest test
 * for that after decoding. to_json goes the other way, for the registration request.
 */
#include "vorn/oauth/records_json.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/json_codec.h"

namespace rezaza::vorn::oauth {

void DecodeJson(base::json::ObjectDecoder& d, ProtectedResourceMetadata& m) {
  d.Field("resource", m.resource)
      .Field("authorization_servers", m.authorization_servers)
      .Field("scopes_supported", m.scopes_supported);
}

void DecodeJson(base::json::ObjectDecoder& d, ServerMetadata& m) {
  d.Field("issuer", m.issuer)
      .Field("authorization_endpoint", m.authorization_endpoint)
      .Field("token_endpoint", m.token_endpoint)
      .Field("registration_endpoint", m.registration_endpoint)
      .Field("revocation_endpoint", m.revocation_endpoint)
      .Field("scopes_supported", m.scopes_supported)
      .Field("code_challenge_methods_supported", m.code_challenge_methods_supported)
      .Field("token_endpoint_auth_methods_supported", m.token_endpoint_auth_methods_supported);
}

void DecodeJson(base::json::ObjectDecoder& d, RegistrationResponse& r) {
  d.Field("client_id", r.client_id).Field("redirect_uris", r.redirect_uris);
}

void DecodeJson(base::json::ObjectDecoder& d, Token& t) {
  d.Field("access_token", t.access_token)
      .Field("token_type", t.token_type)
      .Field("expires_in", t.expires_in)
      .Field("refresh_token", t.refresh_token)
      .Field("scope", t.scope);
}

void to_json(base::json::Value& j, const RegistrationRequest& r) {
  j = base::json::Value::object();
  base::json::Put(j, "client_name", r.client_name);
  base::json::Put(j, "redirect_uris", r.redirect_uris);
  base::json::Put(j, "grant_types", r.grant_types);
  base::json::Put(j, "response_types", r.response_types);
  base::json::Put(j, "token_endpoint_auth_method", r.token_endpoint_auth_method);
  // An empty scope is left out, so the request names none instead of sending "".
  if (!r.scope.empty()) base::json::Put(j, "scope", r.scope);
}

base::Time Token::ExpiresAt(base::Time now) const {
  constexpr std::int64_t kDefaultSeconds = 3600;
  // The longest lifetime a Duration holds; a larger one would wrap into the past.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // The field's initial 0 gives 3600 and 7200 stays 7200. The cap is 9223372036 seconds, the most
  // whole seconds that fit in 64 signed bits of nanoseconds.
  const std::int64_t seconds = expires_in <= 0 ? kDefaultSeconds : std::min(expires_in, kMaxSeconds);
  return now.Add(std::chrono::seconds(seconds));
}

}  // namespace rezaza::vorn::oauth

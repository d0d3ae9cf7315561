// The wire records of MCP authorization and the result of discovery.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time_value.h"

namespace rezaza::vorn::oauth {

// Protected-resource metadata (RFC 9728).
struct ProtectedResourceMetadata {
  static constexpr std::string_view kJsonTypeName = "oauth.ProtectedResourceMetadata";
  std::string resource;
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes_supported;  // optional
};

// Authorization-server metadata (RFC 8414, or OpenID Connect Discovery).
struct ServerMetadata {
  static constexpr std::string_view kJsonTypeName = "oauth.ServerMetadata";
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;  // optional
  std::string revocation_endpoint;    // optional
  std::vector<std::string> scopes_supported;                       // optional
  std::vector<std::string> code_challenge_methods_supported;       // optional
  std::vector<std::string> token_endpoint_auth_methods_supported;  // optional
};

// Dynamic client registration (RFC 7591): what is sent, and what is read of the answer.
struct RegistrationRequest {
  std::string client_name;
  std::vector<std::string> redirect_uris;
  std::vector<std::string> grant_types;
  std::vector<std::string> response_types;
  std::string token_endpoint_auth_method;
  std::string scope;  // optional
};
struct RegistrationResponse {
  static constexpr std::string_view kJsonTypeName = "oauth.RegistrationResponse";
  std::string client_id;
  std::vector<std::string> redirect_uris;  // optional
};

// A token endpoint's answer.
struct Token {
  static constexpr std::string_view kJsonTypeName = "oauth.Token";
  std::string access_token;
  std::string token_type;
  std::int64_t expires_in = 0;  // seconds
  std::string refresh_token;    // optional
  std::string scope;            // optional

  // `now` plus `expires_in` seconds; 0 or less counts as 3600 s, and a lifetime too long
  // for the clock's range ends at the range's end rather than wrap into the past.
  base::Time ExpiresAt(base::Time now) const;
};

// What discovery found for an MCP endpoint.
struct Discovery {
  std::string MCPURL;  // the MCP endpoint exactly as the caller gave it
  ProtectedResourceMetadata Resource;
  ServerMetadata Server;

  // The resource's scopes_supported when not empty, else the server's: the scopes the
  // authorization asks for.
  const std::vector<std::string>& Scopes() const {
    return Resource.scopes_supported.empty() ? Server.scopes_supported : Resource.scopes_supported;
  }
};

}  // namespace rezaza::vorn::oauth

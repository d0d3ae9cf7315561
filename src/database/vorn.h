// The records of the vorn repository: an OAuth client registration made at a vorn host and
// an authorised connection with its tokens. They have no JSON form. Times are stored as
// whole Unix seconds (0 for "not set"); a time read back is the local time of those seconds,
// and 0 reads as the zero time.
#pragma once

#include <cstdint>
#include <string>

#include "base/time_value.h"

namespace rezaza::database {

// One row of `vorn_oauth_clients`; (Host, RedirectKey) is unique.
struct VornOAuthClient {
  std::int64_t ID = 0;
  std::string Host;
  std::string RedirectKey;
  std::string RedirectURI;
  std::string ClientID;
  std::string Issuer;
  std::string Resource;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string RevocationEndpoint;
  std::string RegistrationEndpoint;
  std::string ScopesSupported;
  base::Time CreatedAt;

  bool operator==(const VornOAuthClient&) const = default;
};

// One row of `vorn_connections` without its refresh-lease columns. `AccessToken` and
// `RefreshToken` are sealed "enc:" values as the vorn connector writes them (empty: no
// token); the repository stores and returns them unchanged.
struct VornConnection {
  std::int64_t ID = 0;
  std::string Host;
  std::string Issuer;
  std::string Resource;
  std::string ClientID;
  std::string RedirectURI;
  std::string TokenEndpoint;
  std::string RevocationEndpoint;
  std::string AccessToken;
  std::string RefreshToken;
  base::Time AccessExpiresAt;
  std::string Scopes;
  std::string WorkspaceName;
  std::string AppSubdomain;
  std::string AppName;
  std::string Status;  // "active", "needs_reauth" or "revoked"
  std::string StatusMessage;
  base::Time LastUsedAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  bool operator==(const VornConnection&) const = default;
};

}  // namespace rezaza::database

// The records of the program's own user accounts: an account (`users`), a sign-in session of
// a user (`user_sessions`; not an agent session) and a sign-in audit entry
// (`auth_audit_logs`). JSON keys as the authentication handlers use them; the password hash
// and the session token are never written to JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time_value.h"

namespace rezaza::database {

// One row of `users` (the `allowed` column is neither read nor written).
struct DBUser {
  std::optional<std::string> ID;               // "id": UUID text, absent for newer accounts
  std::string Username;                        // "username": primary key
  std::string PasswordHash;                    // never serialised: bcrypt, empty for OAuth
  std::optional<std::string> Email;            // "email": unique when present
  std::string AuthMethod;                      // "auth_method": "password", "oauth", "both"
  std::optional<std::string> OAuthProviderID;  // "oauth_provider_id"
  std::optional<std::string> OAuthProvider;    // "oauth_provider"
  bool IsAdmin = false;                        // "is_admin"
  std::optional<std::int64_t> AvatarID;        // "avatar_id": `avatars.id`
  base::Time CreatedAt;                        // "created_at"
  base::Time UpdatedAt;                        // "updated_at"

  bool operator==(const DBUser&) const = default;
};

// One row of `user_sessions`.
struct DBSession {
  std::string Token;     // never serialised: HashToken of the bearer token, primary key
  std::string Username;  // "username": the row goes when the user is deleted
  base::Time ExpiresAt;  // "expires_at": stored in UTC
  base::Time CreatedAt;  // "created_at"

  bool operator==(const DBSession&) const = default;
};

// One row of `auth_audit_logs`: a sign-in decision of the access-control rules.
struct AuthAuditLog {
  std::int64_t ID = 0;    // "id"
  std::string Username;   // "username", omitempty
  std::string Email;      // "email", omitempty
  std::string Action;     // "action": e.g. "login_denied_access_control"
  std::string Reason;     // "reason", omitempty
  std::string IPAddress;  // "ip_address", omitempty
  std::string UserAgent;  // "user_agent", omitempty
  base::Time CreatedAt;   // "created_at"

  bool operator==(const AuthAuditLog&) const = default;
};

// JSON forms (user_json.cpp); optional fields without a value are written as null.
void to_json(base::json::Value& j, const DBUser& user);
void to_json(base::json::Value& j, const DBSession& session);
void to_json(base::json::Value& j, const AuthAuditLog& entry);

}  // namespace rezaza::database

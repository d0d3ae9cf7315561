/*
 * Turns account records into JSON objects through overloads that base::json can pick by record
 * type. Each one first replaces the target with an empty object, so nothing the value held before
 * survives.
 */
#include "base/json_codec.h"
#include "database/user_records.h"

namespace rezaza::database {

// Fields are named one by one, so a field added to DBUser stays out of the JSON until it gets a
// Put here.
void to_json(base::json::Value& j, const DBUser& user) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", user.ID);
  json::Put(j, "username", user.Username);
  json::Put(j, "email", user.Email);
  json::Put(j, "auth_method", user.AuthMethod);
  json::Put(j, "oauth_provider_id", user.OAuthProviderID);
  json::Put(j, "oauth_provider", user.OAuthProvider);
  json::Put(j, "is_admin", user.IsAdmin);
  json::Put(j, "avatar_id", user.AvatarID);
  json::Put(j, "created_at", user.CreatedAt);
  json::Put(j, "updated_at", user.UpdatedAt);
}

void to_json(base::json::Value& j, const DBSession& session) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "username", session.Username);
  json::Put(j, "expires_at", session.ExpiresAt);
  json::Put(j, "created_at", session.CreatedAt);
}

// A key left out means an empty text, while id, action and created_at are written even when zero
// or empty.
void to_json(base::json::Value& j, const AuthAuditLog& entry) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", entry.ID);
  json::PutOmitEmpty(j, "username", entry.Username);
  json::PutOmitEmpty(j, "email", entry.Email);
  json::Put(j, "action", entry.Action);
  json::PutOmitEmpty(j, "reason", entry.Reason);
  json::PutOmitEmpty(j, "ip_address", entry.IPAddress);
  json::PutOmitEmpty(j, "user_agent", entry.UserAgent);
  json::Put(j, "created_at", entry.CreatedAt);
}

}  // namespace rezaza::database

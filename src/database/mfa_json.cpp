/*
 * Builds the JSON objects of the MFA records and reads back MFASetupVerifyRequest, the one type
 * here that is converted in both directions. Each to_json replaces its target with a new object
 * and then adds the keys one by one, without shared state.
 */
#include "base/json_codec.h"
#include "database/mfa_records.h"

namespace rezaza::database {

// A field added to MFAConfig stays out of the JSON until it gets a line here.
void to_json(base::json::Value& j, const MFAConfig& config) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", config.ID);
  json::Put(j, "username", config.Username);
  json::Put(j, "is_enabled", config.IsEnabled);
  // Written with Put, unlike the similar fields of MFAStatus, which go through PutOmitEmpty and
  // may be missing from the object.
  json::Put(j, "mfa_enabled_at", config.MFAEnabledAt);
  json::Put(j, "last_verified_at", config.LastVerifiedAt);
  json::Put(j, "last_verification_method", config.LastVerificationMethod);
  json::Put(j, "created_at", config.CreatedAt);
  json::Put(j, "updated_at", config.UpdatedAt);
}

void to_json(base::json::Value& j, const MFAAuditLog& entry) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", entry.ID);
  json::Put(j, "username", entry.Username);
  json::Put(j, "action", entry.Action);
  json::Put(j, "method", entry.Method);
  json::Put(j, "success", entry.Success);
  json::Put(j, "ip_address", entry.IPAddress);
  json::Put(j, "user_agent", entry.UserAgent);
  // The only key of an entry that can be missing; a reader has to allow for that.
  json::PutOmitEmpty(j, "reason", entry.Reason);
  json::Put(j, "created_at", entry.CreatedAt);
}

void to_json(base::json::Value& j, const MFATemporaryToken& token) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", token.ID);
  json::Put(j, "token", token.Token);
  json::Put(j, "username", token.Username);
  json::Put(j, "token_type", token.TokenType);
  json::Put(j, "verified", token.Verified);
  json::Put(j, "attempts", token.Attempts);
  json::Put(j, "max_attempts", token.MaxAttempts);
  json::Put(j, "created_at", token.CreatedAt);
  json::Put(j, "expires_at", token.ExpiresAt);
  json::Put(j, "ip_address", token.IPAddress);
  json::Put(j, "user_agent", token.UserAgent);
}

void to_json(base::json::Value& j, const MFAStatus& status) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "enabled", status.Enabled);
  json::PutOmitEmpty(j, "method", status.Method);
  json::PutOmitEmpty(j, "last_verified_at", status.LastVerifiedAt);
  json::PutOmitEmpty(j, "last_verification_method", status.LastVerificationMethod);
  // Gives only how many codes there are; the codes themselves are written by the TOTPSetupResponse
  // form below.
  json::Put(j, "backup_codes_count", status.BackupCodesCount);
}

void to_json(base::json::Value& j, const TOTPSetupResponse& response) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "qr_code", response.QRCode);
  json::Put(j, "secret", response.Secret);
  json::Put(j, "backup_codes", response.BackupCodes);
  // MFASetupVerifyRequest uses the same key for its token, next to the code.
  json::Put(j, "temporary_token", response.TemporaryToken);
}

void to_json(base::json::Value& j, const MFASetupVerifyRequest& request) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "code", request.Code);
  json::Put(j, "temporary_token", request.TemporaryToken);
}

// The keys must stay the same as in the to_json above, or a request written by one would not be
// read by the other. Field returns something that can be chained, so one statement reads both.
void DecodeJson(base::json::ObjectDecoder& d, MFASetupVerifyRequest& request) {
  d.Field("code", request.Code).Field("temporary_token", request.TemporaryToken);
}

}  // namespace rezaza::database

// The records of the second factor: a user's configuration (`user_mfa_config`), its audit
// trail (`mfa_audit_log`), the short-lived tokens that carry a sign-in or an enrolment between
// its two steps (`mfa_temporary_tokens`), and the exchange records of the second-factor
// endpoints. Secrets (the one-time-password secret, its IV, the hashed backup codes, a setup
// token's pending secret) are never written to JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time_value.h"

namespace rezaza::base::json {
class ObjectDecoder;
}  // namespace rezaza::base::json

namespace rezaza::database {

// One row of `user_mfa_config` (one per user).
struct MFAConfig {
  std::int64_t ID = 0;                                // "id"
  std::string Username;                               // "username": unique
  bool IsEnabled = false;                             // "is_enabled"
  std::optional<std::string> TOTPSecret;              // never serialised: sealed by the caller
  std::optional<std::string> TOTPSecretIV;            // never serialised
  std::optional<std::string> BackupCodes;             // never serialised: JSON array of hashes
  std::optional<base::Time> MFAEnabledAt;             // "mfa_enabled_at"
  std::optional<base::Time> LastVerifiedAt;           // "last_verified_at"
  std::optional<std::string> LastVerificationMethod;  // "last_verification_method"
  base::Time CreatedAt;                               // "created_at"
  base::Time UpdatedAt;                               // "updated_at"

  bool operator==(const MFAConfig&) const = default;
};

// One row of `mfa_audit_log`.
struct MFAAuditLog {
  std::int64_t ID = 0;    // "id"
  std::string Username;   // "username"
  std::string Action;     // "action": e.g. "setup_started", "verification_failed"
  std::string Method;     // "method": "totp" or "backup_code"
  bool Success = false;   // "success"
  std::string IPAddress;  // "ip_address"
  std::string UserAgent;  // "user_agent"
  std::string Reason;     // "reason", omitempty
  base::Time CreatedAt;   // "created_at"

  bool operator==(const MFAAuditLog&) const = default;
};

// One row of `mfa_temporary_tokens`. In the record `Token` is the caller's bearer token and
// `TOTPSecret` the plain pending secret; the table holds HashToken of the token and the secret
// sealed under the connector key.
struct MFATemporaryToken {
  std::int64_t ID = 0;           // "id"
  std::string Token;             // "token"
  std::string Username;          // "username"
  std::string TokenType;         // "token_type": "login" or "setup"
  std::string TOTPSecret;        // never serialised: pending secret of a setup token
  bool Verified = false;         // "verified"
  std::int64_t Attempts = 0;     // "attempts"
  std::int64_t MaxAttempts = 0;  // "max_attempts"
  base::Time CreatedAt;          // "created_at"
  base::Time ExpiresAt;          // "expires_at"
  std::string IPAddress;         // "ip_address"
  std::string UserAgent;         // "user_agent"

  bool operator==(const MFATemporaryToken&) const = default;
};

// The second-factor state of a user as the status endpoint reports it.
struct MFAStatus {
  bool Enabled = false;                      // "enabled"
  std::string Method;                        // "method", omitempty
  std::optional<base::Time> LastVerifiedAt;  // "last_verified_at", omitempty
  std::string LastVerificationMethod;        // "last_verification_method", omitempty
  std::int64_t BackupCodesCount = 0;         // "backup_codes_count"

  bool operator==(const MFAStatus&) const = default;
};

// The answer to the start of an enrolment.
struct TOTPSetupResponse {
  std::string QRCode;                    // "qr_code"
  std::string Secret;                    // "secret"
  std::vector<std::string> BackupCodes;  // "backup_codes"
  std::string TemporaryToken;            // "temporary_token"

  bool operator==(const TOTPSetupResponse&) const = default;
};

// The request that completes an enrolment.
struct MFASetupVerifyRequest {
  static constexpr std::string_view kJsonTypeName = "database.MFASetupVerifyRequest";

  std::string Code;            // "code"
  std::string TemporaryToken;  // "temporary_token"

  bool operator==(const MFASetupVerifyRequest&) const = default;
};

// JSON forms (mfa_json.cpp); optional fields without a value are written as null unless
// marked omitempty.
void to_json(base::json::Value& j, const MFAConfig& config);
void to_json(base::json::Value& j, const MFAAuditLog& entry);
void to_json(base::json::Value& j, const MFATemporaryToken& token);
void to_json(base::json::Value& j, const MFAStatus& status);
void to_json(base::json::Value& j, const TOTPSetupResponse& response);
void to_json(base::json::Value& j, const MFASetupVerifyRequest& request);
void DecodeJson(base::json::ObjectDecoder& d, MFASetupVerifyRequest& request);

}  // namespace rezaza::database

// The request and answer bodies of the sign-in and user-administration endpoints. JSON in
// auth_json.cpp; requests decode with Go's rules (unknown keys ignored, wrong kinds fail).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time_value.h"
#include "database/mfa_records.h"
#include "server/auth/user_store.h"

namespace rezaza::server {

struct LoginRequest {
  static constexpr std::string_view kJsonTypeName = "server.LoginRequest";
  std::string Username;  // "username"
  std::string Password;  // "password"
};

struct ChangePasswordRequest {
  static constexpr std::string_view kJsonTypeName = "server.ChangePasswordRequest";
  std::string OldPassword;  // "old_password"
  std::string NewPassword;  // "new_password"
};

struct CreateUserRequest {
  static constexpr std::string_view kJsonTypeName = "server.CreateUserRequest";
  std::string Username;  // "username"
  std::string Password;  // "password"
  bool IsAdmin = false;  // "is_admin"
};

struct UpdateUserRequest {
  static constexpr std::string_view kJsonTypeName = "server.UpdateUserRequest";
  std::optional<bool> IsAdmin;  // "is_admin": absent leaves the flag unchanged
};

struct SetupRequest {
  static constexpr std::string_view kJsonTypeName = "server.SetupRequest";
  std::string Username;  // "username"
  std::string Password;  // "password"
};

// The body of the second-factor step of a waiting sign-in.
struct MFAVerifyRequest {
  static constexpr std::string_view kJsonTypeName = "server.MFAVerifyRequest";
  std::string TemporaryToken;  // "temporary_token"
  std::string Code;            // "code"
};

// The body of turning the second factor off and of renewing the backup codes.
struct MFAPasswordRequest {
  static constexpr std::string_view kJsonTypeName = "server.MFAPasswordRequest";
  std::string Password;  // "password"
};

// The body of the UI's OAuth callback page.
struct OAuthCallbackRequest {
  static constexpr std::string_view kJsonTypeName = "server.OAuthCallbackRequest";
  std::string Code;   // "code"
  std::string State;  // "state"
};

// Both times are always written; the one that does not apply is the zero time.
struct LoginResponse {
  std::string Username;         // "username"
  base::Time ExpiresAt;         // "expires_at"
  bool MFARequired = false;     // "mfa_required", left out when false
  std::string TemporaryToken;   // "temporary_token", left out when empty
  base::Time TemporaryExpires;  // "temporary_expires"
};

struct SetupResponse {
  std::string Username;  // "username"
  base::Time ExpiresAt;  // "expires_at"
  std::string Message;   // "message"
};

// Each parses `body` as JSON into `out`; the error is the parser's or decoder's.
base::Status DecodeBody(std::string_view body, LoginRequest& out);
base::Status DecodeBody(std::string_view body, ChangePasswordRequest& out);
base::Status DecodeBody(std::string_view body, CreateUserRequest& out);
base::Status DecodeBody(std::string_view body, UpdateUserRequest& out);
base::Status DecodeBody(std::string_view body, SetupRequest& out);
base::Status DecodeBody(std::string_view body, MFAVerifyRequest& out);
base::Status DecodeBody(std::string_view body, MFAPasswordRequest& out);
base::Status DecodeBody(std::string_view body, OAuthCallbackRequest& out);
base::Status DecodeBody(std::string_view body, database::MFASetupVerifyRequest& out);

void to_json(base::json::Value& j, const LoginResponse& r);
void to_json(base::json::Value& j, const SetupResponse& r);
void to_json(base::json::Value& j, const UserInfo& u);

}  // namespace rezaza::server

#include "base/json_codec.h"
#include "server/auth/auth_records.h"

namespace rezaza::server {

namespace json = base::json;

void DecodeJson(json::ObjectDecoder& d, LoginRequest& r) {
  d.Field("username", r.Username).Field("password", r.Password);
}
void DecodeJson(json::ObjectDecoder& d, ChangePasswordRequest& r) {
  d.Field("old_password", r.OldPassword).Field("new_password", r.NewPassword);
}
void DecodeJson(json::ObjectDecoder& d, CreateUserRequest& r) {
  d.Field("username", r.Username).Field("password", r.Password).Field("is_admin", r.IsAdmin);
}
void DecodeJson(json::ObjectDecoder& d, UpdateUserRequest& r) { d.Field("is_admin", r.IsAdmin); }
void DecodeJson(json::ObjectDecoder& d, SetupRequest& r) {
  d.Field("username", r.Username).Field("password", r.Password);
}

void DecodeJson(json::ObjectDecoder& d, MFAVerifyRequest& r) {
  d.Field("temporary_token", r.TemporaryToken).Field("code", r.Code);
}
void DecodeJson(json::ObjectDecoder& d, MFAPasswordRequest& r) { d.Field("password", r.Password); }
void DecodeJson(json::ObjectDecoder& d, OAuthCallbackRequest& r) { d.Field("code", r.Code).Field("state", r.State); }

namespace {

template <class T>
base::Status decodeBody(std::string_view body, T& out) {
  json::Value v = RZ_TRY(json::Parse(body));
  return json::DecodeTo(v, out);
}

}  // namespace

base::Status DecodeBody(std::string_view body, LoginRequest& out) { return decodeBody(body, out); }
base::Status DecodeBody(std::string_view body, ChangePasswordRequest& out) { return decodeBody(body, out); }
base::Status DecodeBody(std::string_view body, CreateUserRequest& out) { return decodeBody(body, out); }
base::Status DecodeBody(std::string_view body, UpdateUserRequest& out) { return decodeBody(body, out); }
base::Status DecodeBody(std::string_view body, SetupRequest& out) { return decodeBody(body, out); }
base::Status DecodeBody(std::string_view body, MFAVerifyRequest& out) { return decodeBody(body, out); }
base::Status DecodeBody(std::string_view body, MFAPasswordRequest& out) { return decodeBody(body, out); }
base::Status DecodeBody(std::string_view body, OAuthCallbackRequest& out) { return decodeBody(body, out); }
base::Status DecodeBody(std::string_view body, database::MFASetupVerifyRequest& out) { return decodeBody(body, out); }

void to_json(json::Value& j, const LoginResponse& r) {
  j = json::Value::object();
  json::Put(j, "username", r.Username);
  json::Put(j, "expires_at", r.ExpiresAt);
  json::PutOmitEmpty(j, "mfa_required", r.MFARequired);
  json::PutOmitEmpty(j, "temporary_token", r.TemporaryToken);
  json::Put(j, "temporary_expires", r.TemporaryExpires);
}

void to_json(json::Value& j, const SetupResponse& r) {
  j = json::Value::object();
  json::Put(j, "username", r.Username);
  json::Put(j, "expires_at", r.ExpiresAt);
  json::Put(j, "message", r.Message);
}

void to_json(json::Value& j, const UserInfo& u) {
  j = json::Value::object();
  json::Put(j, "username", u.Username);
  json::Put(j, "is_admin", u.IsAdmin);
}

}  // namespace rezaza::server

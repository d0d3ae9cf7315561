/*
 * Turns failed answers of OAuth endpoints into base::Error values and reads them back. parseError
 * fills an Error record, and AsError packs it with its text as the detail of a kErrorKind error.
 * AsOAuthError later finds that kind, even under wrapping, and IsReauthError decides by the code
 * it finds there.
 */
#include "vorn/oauth/oauth_error.h"

#include <fmt/format.h>

#include "base/json_codec.h"
#include "platform/http/status.h"

namespace rezaza::vorn::oauth {

namespace {

struct ErrorBody {
  static constexpr std::string_view kJsonTypeName = "oauth.errorBody";
  std::string error;
  std::string error_description;
};

void DecodeJson(base::json::ObjectDecoder& d, ErrorBody& b) {
  d.Field("error", b.error).Field("error_description", b.error_description);
}

}  // namespace

std::string Error::Text() const {
  std::string text = Code;
  if (!Description.empty()) text += ": " + Description;
  // Code "invalid_grant", Description "expired" and Status 400 read "invalid_grant: expired (HTTP
  // 400)".
  if (Status != 0) text = fmt::format("{} (HTTP {})", text, Status);
  return text;
}

base::Error Error::AsError() const { return base::Error::OfKind(kErrorKind, Text()).WithDetail(*this); }

const Error* AsOAuthError(const base::Error& err) {
  const base::Error* found = base::FindKind(err, kErrorKind);
  return found == nullptr ? nullptr : found->Detail<Error>();
}

bool IsReauthError(const base::Error& err) {
  const Error* e = AsOAuthError(err);
  return e != nullptr && (e->Code == "invalid_grant" || e->Code == "invalid_client" || e->Code == "unauthorized_client");
}

base::Error parseError(int status, std::string_view body) {
  if (auto decoded = base::json::DecodeText<ErrorBody>(body); decoded && !decoded->error.empty()) {
    return Error{.Status = status, .Code = decoded->error, .Description = decoded->error_description}.AsError();
  }
  std::string code = "server_error";
  // With no usable `error` in the body, 401 still becomes "invalid_client", a code IsReauthError
  // accepts, so an HTML page sent with 401 also leads to a new authorization.
  if (status == platform::http::kStatusUnauthorized) code = "invalid_client";
  if (status == platform::http::kStatusTooManyRequests) code = "rate_limited";
  return Error{.Status = status, .Code = code, .Description = std::string(platform::http::StatusText(status))}
      .AsError();
}

}  // namespace rezaza::vorn::oauth

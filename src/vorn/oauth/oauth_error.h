// The error of an OAuth endpoint (or of this client in its name) and its classification.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rezaza::vorn::oauth {

// The kind of a base::Error that carries an oauth::Error as its detail.
inline constexpr std::string_view kErrorKind = "OAuthError";

struct Error {
  int Status = 0;  // the HTTP status of the answer; 0 when no answer was involved
  std::string Code;
  std::string Description;

  // `Code`, then ": " and `Description` when there is one; with a status, that text in the
  // form "%s (HTTP %d)".
  std::string Text() const;
  // A base::Error of kind kErrorKind with this text and this record as its detail.
  base::Error AsError() const;
};

// The oauth::Error that `err` is or wraps, or null.
const Error* AsOAuthError(const base::Error& err);

// True when `err` is or wraps an oauth::Error whose code is "invalid_grant",
// "invalid_client" or "unauthorized_client": the user must authorize again.
bool IsReauthError(const base::Error& err);

// An error answer of an OAuth endpoint: the body's `error` and `error_description` when it
// is such an object with a non-empty `error`; else a code by status (401 "invalid_client",
// 429 "rate_limited", else "server_error") with the status's reason phrase.
base::Error parseError(int status, std::string_view body);

}  // namespace rezaza::vorn::oauth

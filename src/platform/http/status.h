// HTTP status codes: reason phrases and errors that carry the status a handler wants.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rezaza::platform::http {

inline constexpr int kStatusOK = 200;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusPartialContent = 206;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusRequestTimeout = 408;
inline constexpr int kStatusRequestEntityTooLarge = 413;
inline constexpr int kStatusRequestURITooLong = 414;
inline constexpr int kStatusRangeNotSatisfiable = 416;
inline constexpr int kStatusUpgradeRequired = 426;
inline constexpr int kStatusTooManyRequests = 429;
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusBadGateway = 502;
inline constexpr int kStatusServiceUnavailable = 503;
inline constexpr int kStatusGatewayTimeout = 504;

// "OK", "Not Found", ...; "" for an unknown code.
std::string_view StatusText(int code);

// The detail of an error that tells the error handler which status to answer.
struct HttpStatus {
  int code = kStatusInternalServerError;
};

// An error whose text is `message` and which the error handler answers with `code`.
base::Error StatusError(int code, std::string message);
// The status an error asks for: its HttpStatus detail, else 500.
int StatusOf(const base::Error& err);

}  // namespace rezaza::platform::http

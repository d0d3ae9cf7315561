// Small helpers shared by the sign-in handler files.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "server/auth/access_control.h"
#include "server/auth/user_store.h"

namespace rezaza::server::internal {

inline constexpr std::string_view kDefaultAccessDenied =
    "Access denied: Your account is not authorized to access this service";

// Answers `status` with {"error": text}.
base::Status ReplyError(platform::http::Ctx& c, int status, std::string_view text);
// The User that request authentication left under "user", or null.
const User* SignedInUser(const platform::http::Ctx& c);
// The client address and user agent of the request, for audit rows.
AuditClient ClientOf(const platform::http::Ctx& c);
// The login token of sign-out and status: the cookie, else the rest of a "Bearer " header.
std::string LoginTokenOf(const platform::http::Ctx& c);

}  // namespace rezaza::server::internal

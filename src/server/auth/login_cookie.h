// The login cookie "session_token" that carries a login token to the browser: path "/",
// HttpOnly, SameSite Lax, an expiry and no Max-Age or domain; Secure when TLS is on, or when
// the request's "X-Forwarded-Proto" is exactly "https".
#pragma once

#include <chrono>
#include <string_view>

#include "platform/http/ctx.h"

namespace rezaza::server {

inline constexpr std::string_view kLoginCookieName = "session_token";
inline constexpr auto kLoginCookieLifetime = std::chrono::hours(24 * 7);

// Sets the cookie with an expiry `lifetime` from now.
void SetLoginCookie(platform::http::Ctx& c, std::string_view token, bool tls_enabled,
                    std::chrono::seconds lifetime = kLoginCookieLifetime);
// Whether SetLoginCookie marks the cookie Secure for this request.
bool LoginCookieSecure(const platform::http::Ctx& c, bool tls_enabled);
// Tells the browser to delete the cookie.
void ClearLoginCookie(platform::http::Ctx& c);

}  // namespace rezaza::server

/*
 * Writes the login cookie and its deletion, which must agree on name and path because a browser
 * replaces a stored cookie only when these match.
 */
#include "server/auth/login_cookie.h"

#include <string>

#include "platform/http/cookie.h"

namespace rezaza::server {

void SetLoginCookie(platform::http::Ctx& c, std::string_view token, bool tls_enabled,
                    std::chrono::seconds lifetime) {
  platform::http::Cookie cookie;
  cookie.name = std::string(kLoginCookieName);
  cookie.value = std::string(token);
  cookie.path = "/";
  cookie.expires = std::chrono::system_clock::now() + lifetime;
  // Decided for each request, since a proxy may end TLS in front of a server that itself speaks
  // plain HTTP.
  cookie.secure = LoginCookieSecure(c, tls_enabled);
  cookie.http_only = true;
  cookie.same_site = platform::http::SameSite::kLax;
  c.SetCookie(cookie);
}

bool LoginCookieSecure(const platform::http::Ctx& c, bool tls_enabled) {
  return tls_enabled || c.Get("X-Forwarded-Proto") == "https";
}

void ClearLoginCookie(platform::http::Ctx& c) {
  platform::http::Cookie cookie;
  cookie.name = std::string(kLoginCookieName);
  cookie.path = "/";
  // A zero Max-Age and an expiry at the epoch both mean "already expired"; the second serves
  // clients that look at Expires alone.
  cookie.max_age = 0;
  cookie.expires = std::chrono::system_clock::time_point{};
  cookie.http_only = true;
  cookie.same_site = platform::http::SameSite::kLax;
  c.SetCookie(cookie);
}

}  // namespace rezaza::server

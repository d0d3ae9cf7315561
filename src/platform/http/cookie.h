// Cookies: reading the request's Cookie header and writing Set-Cookie lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace rezaza::platform::http {

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  // Max-Age in seconds: absent leaves it out; 0 or less deletes the cookie ("Max-Age=0").
  std::optional<int> max_age;
  std::optional<std::chrono::system_clock::time_point> expires;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kLax;
};

// The Set-Cookie value: "name=value; Path=/; Max-Age=60; HttpOnly; SameSite=Lax".
std::string FormatSetCookie(const Cookie& cookie);

// The value of cookie `name` in a Cookie request header ("a=1; b=2"), or nullopt.
std::optional<std::string> CookieValue(std::string_view cookie_header, std::string_view name);

// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate(std::chrono::system_clock::time_point when);

}  // namespace rezaza::platform::http

/*
 * Decides for each write whether it goes on to the routes, first by where it came from and then by
 * how its body is labelled. Handler() reads the cookie flag that request authentication leaves in
 * the context, so it has to run after that step; a missing flag counts as not signed in by cookie.
 * Configured origins and incoming ones go through the same lowerOrigin, which lets OriginAllowed
 * compare them as plain text.
 */
#include "server/auth/cross_site_guard.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "logging/logger.h"
#include "server/auth/auth_middleware.h"

namespace rezaza::server {
namespace {

namespace http = platform::http;

std::string lowerOrigin(std::string_view origin) {
  std::string out(origin);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Blank input returns early because the length arithmetic below needs a found position. For " ab "
// the first is 1 and the last is 2, giving length 2.
std::string_view trimBlanks(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Leading slashes are skipped, so "//api/x" counts as under the API, while "/apiary" does not
// because "api" must end the path or be followed by a slash.
bool writesUnderAPI(std::string_view path) {
  const std::size_t begin = path.find_first_not_of('/');
  if (begin == std::string_view::npos) return false;
  const std::string_view rest = path.substr(begin);
  return rest == "api" || rest.starts_with("api/");
}

}  // namespace

bool IsStateChangingMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool IsJSONContentType(std::string_view content_type) {
  // Without a semicolon find() gives npos and substr() keeps the whole text. "Application/JSON;
  // charset=utf-8" is cut, trimmed and lowered to "application/json".
  const std::string media = lowerOrigin(trimBlanks(content_type.substr(0, content_type.find(';'))));
  return media == "application/json";
}

CrossSiteGuard::CrossSiteGuard(const std::vector<std::string>& allowed_origins) {
  for (const std::string& o : allowed_origins) {
    if (o == "*" || o.empty()) continue;
    allowed_.push_back(lowerOrigin(o));
  }
}

// The whole text is compared, port included, so the same host on another port is foreign unless it
// is listed.
bool CrossSiteGuard::OriginAllowed(std::string_view origin, std::string_view scheme, std::string_view host) const {
  const std::string got = lowerOrigin(origin);
  if (got == lowerOrigin(std::string(scheme) + "://" + std::string(host))) return true;
  return std::find(allowed_.begin(), allowed_.end(), got) != allowed_.end();
}

http::Handler CrossSiteGuard::Handler() const {
  return [this](http::Ctx& c) -> base::Status {
    if (!IsStateChangingMethod(c.Method())) return c.Next();
    const bool by_cookie = [&] {
      const bool* flag = c.Local<bool>(kCookieAuthKey);
      return flag != nullptr && *flag;
    }();
    const std::string_view origin = c.Get("Origin");
    // The literal "null" that browsers send for an opaque origin is not empty, so it is compared
    // like any other origin.
    if (by_cookie && !origin.empty() && !OriginAllowed(origin, c.Protocol(), c.Host())) {
      logging::Warning("SECURITY: refused cookie-authenticated {} {} from origin {}", c.Method(), c.Path(), origin);
      return c.Status(403).JSON(nlohmann::json{{"error", "cross-origin request refused"}});
    }
    // A write without a body passes with no Content-Type, which lets calls such as a bare log-out
    // through.
    if (writesUnderAPI(c.Path()) && !c.Body().empty() && !IsJSONContentType(c.Get("Content-Type"))) {
      return c.Status(415).JSON(nlohmann::json{{"error", "Content-Type must be application/json"}});
    }
    return c.Next();
  };
}

}  // namespace rezaza::server

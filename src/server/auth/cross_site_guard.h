// The write guard that runs right after request authentication. A browser attaches the login
// cookie to requests that pages of other origins make (a form post, or a fetch with a plain
// text body, which needs no preflight; SameSite=Lax treats another port of the same host as
// the same site), so a cookie-authenticated write is carried out only when its Origin is
// absent (no browser page sent it) or is this program's own origin or an allowed one. Bearer
// and API-key callers choose their headers themselves and are not checked for it.
// Independently of the caller, a write under "/api" that carries a body must declare it as
// JSON, the only body the routes read.
//
// Threads: Handler() may run on many request threads at once; the guard keeps no state
// beyond what it was built with. It must outlive the router that calls it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/ctx.h"

namespace rezaza::server {

class CrossSiteGuard {
 public:
  // `allowed_origins`: the configured CORS origins (the tunnel origin among them); "*" is
  // no origin and allows nothing here.
  explicit CrossSiteGuard(const std::vector<std::string>& allowed_origins);

  // Refusals: 403 {"error": "cross-origin request refused"} for a cookie-authenticated POST,
  // PUT, PATCH or DELETE from a foreign Origin; 415 {"error": "Content-Type must be
  // application/json"} for such a write under "/api" whose body is not declared as JSON.
  platform::http::Handler Handler() const;

  // True when `origin` is the program's own (`scheme` and `host` of the request, compared
  // without regard to case) or one of the allowed origins.
  bool OriginAllowed(std::string_view origin, std::string_view scheme, std::string_view host) const;

 private:
  std::vector<std::string> allowed_;  // lower case, without a trailing slash
};

// True for POST, PUT, PATCH and DELETE.
bool IsStateChangingMethod(std::string_view method);
// True when the Content-Type's media type is "application/json" (parameters and case aside).
bool IsJSONContentType(std::string_view content_type);

}  // namespace rezaza::server

// Cross-origin resource sharing: answers preflight requests and adds the CORS headers to
// every answer for an allowed origin. A request without Origin passes untouched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/ctx.h"

namespace rezaza::platform::http {

struct CorsOptions {
  // "*", exact origins ("https://localhost:3333") or subdomain patterns
  // ("https://*.example.com"). Compared without regard to case or a trailing slash.
  std::vector<std::string> allow_origins = {"*"};
  std::string allow_methods = "GET,POST,HEAD,PUT,DELETE,PATCH";
  // Empty: the preflight's Access-Control-Request-Headers are echoed.
  std::string allow_headers;
  // Credentials are allowed only for listed origins, never for "*".
  bool allow_credentials = false;
  std::string expose_headers;
  int max_age_seconds = 0;  // 0: no Access-Control-Max-Age
};

// Preflight (OPTIONS with Access-Control-Request-Method) is answered 204 at once.
Handler Cors(CorsOptions options);

}  // namespace rezaza::platform::http

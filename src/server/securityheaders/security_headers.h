// Security headers (src/server/securityheaders): the browser security headers of every
// response and the content-security policy over the embedded UI.
//
// The browser security headers on every response that passes the server's middleware
// chain, and the content-security policy (csp.h). Installed first after the tunnel path
// guard and the desktop routes, so later middleware and routes may still replace them.
#pragma once

#include <memory>
#include <string_view>

#include "platform/http/ctx.h"
#include "server/securityheaders/csp.h"

namespace rezaza::server {

inline constexpr std::string_view kHstsValue = "max-age=31536000; includeSubDomains";  // one year

// The middleware: sets X-Frame-Options, X-Content-Type-Options, X-XSS-Protection,
// Referrer-Policy and Permissions-Policy, applies `csp` (none when null), adds
// Strict-Transport-Security when `tls_enabled` or the request's X-Forwarded-Proto is
// exactly "https", then passes the request on.
platform::http::Handler SecurityHeadersMiddleware(bool tls_enabled, std::shared_ptr<const ContentSecurityPolicy> csp);

}  // namespace rezaza::server

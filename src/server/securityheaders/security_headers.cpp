/*
 * Builds a handler that sets the fixed headers, the content policy and, for HTTPS, the transport
 * header before it calls the rest of the chain.
 */
#include "server/securityheaders/security_headers.h"

#include <array>
#include <utility>

namespace rezaza::server {
namespace {

struct FixedHeader {
  std::string_view name;
  std::string_view value;
};

constexpr std::array<FixedHeader, 5> kFixedHeaders = {{
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    // The legacy filter is switched off: it can be abused to remove parts of a page.
    {"X-XSS-Protection", "0"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"Permissions-Policy", "camera=(), microphone=(self), geolocation=()"},
}};

}  // namespace

platform::http::Handler SecurityHeadersMiddleware(bool tls_enabled, std::shared_ptr<const ContentSecurityPolicy> csp) {
  // The handler shares ownership of the policy, which therefore lives as long as the handler does.
  return [tls_enabled, csp = std::move(csp)](platform::http::Ctx& ctx) -> base::Status {
    for (const FixedHeader& h : kFixedHeaders) ctx.Set(h.name, h.value);
    if (csp) csp->Apply(ctx);
    // The forwarded header covers TLS that ends at a proxy in front. The match is exact: "HTTPS"
    // or "https, http" does not count.
    if (tls_enabled || ctx.Get("X-Forwarded-Proto") == "https") ctx.Set("Strict-Transport-Security", kHstsValue);
    return ctx.Next();
  };
}

}  // namespace rezaza::server

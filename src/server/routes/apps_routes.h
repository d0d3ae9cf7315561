// The published-apps routes: "/api/apps" behind request authentication, and "/internal/apps"
// for the agents' tool server, ahead of request authentication and instead guarded by a
// loopback-only check and the session's "apps" capability token. Both exist only when
// REZAZA_SUBDOMAIN is set to a non-empty value when they are registered.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/http/router.h"
#include "server/handlers/apps_handler.h"

namespace rezaza::server::routes {

inline constexpr std::string_view kSubdomainEnvVar = "REZAZA_SUBDOMAIN";
inline constexpr std::string_view kSessionIdHeader = "X-Rezaza-Session-Id";

// The published-apps registry's routed operations (handlers::AppsHandler implements them);
// safe from any number of requests at once.
using AppsHandler = handlers::AppsRoutes;

// True when REZAZA_SUBDOMAIN is set and not empty.
bool AppsRoutesEnabled();

// Passes callers whose connection comes from this machine (the peer address 127.0.0.1, any
// 127.x address or ::1) and that no proxy or tunnel relayed (no X-Forwarded-For, Forwarded,
// X-Real-Ip or X-Forwarded-Host: vorn::IsLoopbackRequest); others get 403
// {"error": "internal routes are localhost-only"}.
platform::http::Handler loopbackOnly();
// Passes a request whose "Authorization: Bearer <token>" is the "apps" capability of the
// session named by X-Rezaza-Session-Id; others get 401
// {"error": "a session apps capability is required"}.
platform::http::Handler requireAppsCapability();

// GET and POST "/internal/apps", DELETE "/internal/apps/:name" on the application, each
// behind loopbackOnly and requireAppsCapability. Nothing without REZAZA_SUBDOMAIN.
void RegisterAppsPreAuth(platform::http::Router& app, AppsHandler& handler);
// GET "/apps", POST "/apps" and DELETE "/apps/:name" [RequireUser("Publishing apps")] on the
// "/api" group. Nothing without REZAZA_SUBDOMAIN.
void RegisterApps(platform::http::RouteGroup& api, AppsHandler& handler);

}  // namespace rezaza::server::routes

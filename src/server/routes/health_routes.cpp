/*
 * Binds three GET paths to the handler's operations; Bind keeps a reference, so the routes share
 * the caller's one handler object.
 */
#include "server/routes/health_routes.h"

#include "server/routes/bind.h"

namespace rezaza::server::routes {

void RegisterHealth(platform::http::RouteGroup& api, HealthHandler& handler) {
  api.Get("/health", Bind<&HealthHandler::HandleHealth>(handler));
  api.Get("/version", Bind<&HealthHandler::HandleGetVersion>(handler));
  api.Get("/system-info", Bind<&HealthHandler::HandleGetSystemInfo>(handler));
}

}  // namespace rezaza::server::routes

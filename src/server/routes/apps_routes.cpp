/*
 * Offers one set of app operations under two kinds of guard. An internal request passes the
 * loopback check, then the capability check, then reaches the handler; a guard that refuses writes
 * its JSON answer and does not call Next, so the later steps never run. In the group under "/api",
 * publishing and deleting ask for a user, while listing adds no check of its own. Both
 * registrations test the environment variable themselves, so setting it later adds no routes.
 */
#include "server/routes/apps_routes.h"

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "server/principal/principal.h"
#include "server/routes/bind.h"
#include "vorn/loopback.h"

namespace rezaza::server::routes {

namespace http = platform::http;

namespace {

// The trailing space belongs to the prefix, so what follows it is the bare token.
constexpr std::string_view kBearerPrefix = "Bearer ";

}  // namespace

bool AppsRoutesEnabled() {
  // getenv needs a terminated string, which a string_view does not promise; the temporary lives
  // until the call is done.
  const char* v = std::getenv(std::string(kSubdomainEnvVar).c_str());
  return v != nullptr && *v != '\0';
}

http::Handler loopbackOnly() {
  return [](http::Ctx& c) -> base::Status {
    // A local proxy or a tunnel agent connects from loopback too; what it relays is not local.
    if (vorn::IsLoopbackRequest(c.RemoteAddr(), c.request().headers)) return c.Next();
    return c.Status(403).JSON(nlohmann::json{{"error", "internal routes are localhost-only"}});
  };
}

http::Handler requireAppsCapability() {
  return [](http::Ctx& c) -> base::Status {
    const std::string_view session_id = c.Get(kSessionIdHeader);
    const std::string_view auth = c.Get("Authorization");
    // The match is case-sensitive: "Bearer abc" gives "abc", while "bearer abc" gives an empty
    // token, which still goes to Verify to be judged.
    const std::string_view token = auth.starts_with(kBearerPrefix) ? auth.substr(kBearerPrefix.size()) : "";
    if (capability::Verify(capability::kAppsScope, session_id, token)) return c.Next();
    return c.Status(401).JSON(nlohmann::json{{"error", "a session apps capability is required"}});
  };
}

void RegisterAppsPreAuth(http::Router& app, AppsHandler& handler) {
  if (!AppsRoutesEnabled()) return;
  app.Get("/internal/apps", loopbackOnly(), requireAppsCapability(), Bind<&AppsHandler::HandleListApps>(handler));
  app.Post("/internal/apps", loopbackOnly(), requireAppsCapability(),
           Bind<&AppsHandler::HandleRegisterApp>(handler));
  app.Delete("/internal/apps/:name", loopbackOnly(), requireAppsCapability(),
             Bind<&AppsHandler::HandleDeleteApp>(handler));
}

void RegisterApps(http::RouteGroup& api, AppsHandler& handler) {
  if (!AppsRoutesEnabled()) return;
  http::RouteGroup apps = api.Group("/apps");
  apps.Get("/", Bind<&AppsHandler::HandleListApps>(handler));
  apps.Post("/", principal::RequireUser("Publishing apps"), Bind<&AppsHandler::HandleRegisterApp>(handler));
  apps.Delete("/:name", principal::RequireUser("Publishing apps"), Bind<&AppsHandler::HandleDeleteApp>(handler));
}

}  // namespace rezaza::server::routes

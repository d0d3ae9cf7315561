#include "server/routes/apps_routes.h"

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "server/principal/principal.h"
#include "server/routes/bind.h"

namespace rezaza::server::routes {

namespace http = platform::http;

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// The peer address without a port or IPv6 brackets.
std::string bareHost(std::string_view ip) {
  if (ip.starts_with('[')) {
    auto end = ip.find(']');
    return std::string(ip.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  // An IPv4 address with a port; an IPv6 address has more than one colon and is kept whole.
  auto colon = ip.find(':');
  if (colon != std::string_view::npos && ip.find(':', colon + 1) == std::string_view::npos) {
    return std::string(ip.substr(0, colon));
  }
  return std::string(ip);
}

}  // namespace

bool AppsRoutesEnabled() {
  const char* v = std::getenv(std::string(kSubdomainEnvVar).c_str());
  return v != nullptr && *v != '\0';
}

http::Handler loopbackOnly() {
  return [](http::Ctx& c) -> base::Status {
    const std::string ip = bareHost(c.PeerIP());
    if (ip == "127.0.0.1" || ip.starts_with("127.") || ip == "::1") return c.Next();
    return c.Status(403).JSON(nlohmann::json{{"error", "internal routes are localhost-only"}});
  };
}

http::Handler requireAppsCapability() {
  return [](http::Ctx& c) -> base::Status {
    const std::string_view session_id = c.Get(kSessionIdHeader);
    const std::string_view auth = c.Get("Authorization");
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

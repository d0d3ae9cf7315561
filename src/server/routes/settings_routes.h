// The settings group of the "/api" group. Changing or deleting a setting that bears on
// security (permissions, providers, connectors, MCP servers, hooks, trust, remote access,
// secrets) needs a signed-in user while user authentication is enforced.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/http/router.h"

namespace rezaza::server::routes {

// Each operation answers one request; safe from any number of requests at once.
class SettingsHandler {
 public:
  virtual ~SettingsHandler() = default;
  virtual base::Status HandleGetAllSettings(platform::http::Ctx& c) = 0;
  virtual base::Status HandleGetSetting(platform::http::Ctx& c) = 0;
  virtual base::Status HandleUpdateSetting(platform::http::Ctx& c) = 0;
  virtual base::Status HandleDeleteSetting(platform::http::Ctx& c) = 0;
};

// True when `key`, lower-cased, contains any of the security words ("permission", "yolo",
// "auth", "api_key", "apikey", "token", "secret", "password", "provider", "base_url",
// "connector", "mcp", "hook", "trust", "sandbox", "tunnel", "ngrok", "remote_access").
bool IsSecuritySetting(std::string_view key);

// The guard of PUT and DELETE "/settings/:key": RequireUser("Changing this setting") for a
// security setting, passage for every other key.
platform::http::Handler requireUserForSecuritySetting();

// GET "/settings", GET/PUT/DELETE "/settings/:key". `handler` must outlive the router.
void RegisterSettings(platform::http::RouteGroup& api, SettingsHandler& handler);

}  // namespace rezaza::server::routes

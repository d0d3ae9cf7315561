/*
 * Sorts changes to settings by their key: a write whose key contains a security word must pass the
 * principal check before it reaches the handler, and other writes go straight through.
 */
#include "server/routes/settings_routes.h"

#include <array>
#include <string>

#include "server/principal/principal.h"
#include "server/routes/bind.h"

namespace rezaza::server::routes {

namespace http = platform::http;

namespace {

// The words must be lower case, since the key is lowered before the search. The size must equal
// the number of words: a spare slot would be an empty string_view, which find locates in every
// key.
constexpr std::array<std::string_view, 18> kSecuritySettingWords = {
    "permission", "yolo",     "auth", "api_key", "apikey", "token",  "secret", "password",      "provider",
    "base_url",   "connector", "mcp", "hook",    "trust",  "sandbox", "tunnel", "ngrok", "remote_access"};

}  // namespace

bool IsSecuritySetting(std::string_view key) {
  std::string lower(key);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // Substring search errs towards asking: "GITHUB_TOKEN" matches "token" and "author_name" matches
  // "auth", while "theme" matches nothing.
  for (std::string_view word : kSecuritySettingWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

http::Handler requireUserForSecuritySetting() {
  return [](http::Ctx& c) -> base::Status {
    if (!IsSecuritySetting(c.Param("key"))) return c.Next();
    auto [allowed, written] = principal::Check(c, "Changing this setting");
    // Next is not called, so the setting stays as it was.
    if (!allowed) return written;
    return c.Next();
  };
}

void RegisterSettings(http::RouteGroup& api, SettingsHandler& handler) {
  api.Get("/settings", Bind<&SettingsHandler::HandleGetAllSettings>(handler));
  api.Get("/settings/:key", Bind<&SettingsHandler::HandleGetSetting>(handler));
  api.Put("/settings/:key", requireUserForSecuritySetting(), Bind<&SettingsHandler::HandleUpdateSetting>(handler));
  api.Delete("/settings/:key", requireUserForSecuritySetting(),
             Bind<&SettingsHandler::HandleDeleteSetting>(handler));
}

}  // namespace rezaza::server::routes

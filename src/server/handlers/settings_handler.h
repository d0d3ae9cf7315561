// The "/api/settings" routes: the user's key-value settings in `user_settings`, listed, read
// one at a time, written and deleted, with every open UI told of a change over the broadcast
// hub ("setting_updated", "setting_deleted"). Changing or deleting a setting that bears on
// security (its key names permissions, providers, connectors, MCP servers, hooks, trust,
// remote access, secrets, ...) needs a signed-in user while user authentication is on; the
// sandbox keys ("sandbox." in front) are refused here, since their own page validates them.
//
// Threads: the handler keeps no state of its own; any number of requests may run at once.
// The repository serialises the writes.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}
namespace rezaza::websocket {
class AnalyticsHub;
}

namespace rezaza::server::handlers {

class SettingsHandler {
 public:
  // `hub` may be null: then nothing is broadcast.
  SettingsHandler(database::Repository& repo, websocket::AnalyticsHub* hub) : repo_(repo), hub_(hub) {}

  // 200 {"count", "settings"} (null when there are none), newest first; 500 with the
  // repository's error.
  base::Status HandleGetAllSettings(platform::http::Ctx& c);
  // 200 with the setting; 400 "setting key is required"; 404 "setting not found: <cause>".
  base::Status HandleGetSetting(platform::http::Ctx& c);
  // Stores {value, value_type ("string" when empty), description}, broadcasts
  // "setting_updated" {key, value} and answers 200 {"setting", "status": "updated"}. 400 for
  // an empty key or a body that does not parse, 403 for a reserved key, 500 "failed to
  // update setting: <cause>" (nothing broadcast).
  base::Status HandleUpdateSetting(platform::http::Ctx& c);
  // Deletes the key (a missing one is no error), broadcasts "setting_deleted" {key} and
  // answers 200 {"key", "status": "deleted"}. 400, 403 as for an update; 500 "failed to
  // delete setting: <cause>".
  base::Status HandleDeleteSetting(platform::http::Ctx& c);

 private:
  database::Repository& repo_;
  websocket::AnalyticsHub* hub_;
};

// True when `key`, lower-cased, contains any of the security words ("permission", "yolo",
// "auth", "api_key", "apikey", "token", "secret", "password", "provider", "base_url",
// "connector", "mcp", "hook", "trust", "sandbox", "tunnel", "ngrok", "remote_access").
bool IsSecuritySetting(std::string_view key);

// The guard of PUT and DELETE "/settings/:key": the signed-in-user check "Changing this
// setting" for a security setting, passage for every other key.
platform::http::Handler requireUserForSecuritySetting();

// GET "/settings", GET/PUT/DELETE "/settings/:key" on the "/api" group. `handler` must
// outlive the router.
void RegisterSettings(platform::http::RouteGroup& api, SettingsHandler& handler);

}  // namespace rezaza::server::handlers

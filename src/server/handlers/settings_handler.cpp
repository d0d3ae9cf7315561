#include "server/handlers/settings_handler.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "base/go_format.h"
#include "base/json_codec.h"
#include "database/repository.h"
#include "engine/sandbox_preferences.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"
#include "websocket/hub.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

constexpr std::array<std::string_view, 18> kSecuritySettingWords = {
    "permission", "yolo",      "auth", "api_key", "apikey", "token",   "secret", "password", "provider",
    "base_url",   "connector", "mcp",  "hook",    "trust",  "sandbox", "tunnel", "ngrok",    "remote_access"};

struct UpdateSettingRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.UpdateSettingRequest";
  std::string Value;
  std::string ValueType;
  std::string Description;
};

void DecodeJson(json::ObjectDecoder& d, UpdateSettingRequest& r) {
  d.Field("value", r.Value).Field("value_type", r.ValueType).Field("description", r.Description);
}

// The refusals that come before any write: an empty key, a reserved key.
std::optional<base::Status> refuseKey(http::Ctx& c, std::string_view key) {
  if (key.empty()) return ReplyError(c, 400, "setting key is required");
  if (agents::IsReservedSettingKey(key)) {
    return ReplyError(c, 403, fmt::format("setting {} can only be changed through its own settings page", base::Quote(key)));
  }
  return std::nullopt;
}

}  // namespace

bool IsSecuritySetting(std::string_view key) {
  std::string lower(key);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (std::string_view word : kSecuritySettingWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

http::Handler requireUserForSecuritySetting() {
  return [](http::Ctx& c) -> base::Status {
    if (!IsSecuritySetting(c.Param("key"))) return c.Next();
    auto [allowed, written] = principal::Check(c, "Changing this setting");
    if (!allowed) return written;
    return c.Next();
  };
}

base::Status SettingsHandler::HandleGetAllSettings(http::Ctx& c) {
  auto settings = repo_.Settings.GetAllUserSettings();
  if (!settings.ok()) return ReplyError(c, 500, settings.error().message());
  json::Value body = json::Value::object();
  body["count"] = settings->size();
  body["settings"] = settings->empty() ? json::Value(nullptr) : json::Value(*settings);
  return ReplyJSON(c, 200, body);
}

base::Status SettingsHandler::HandleGetSetting(http::Ctx& c) {
  const std::string key(c.Param("key"));
  if (key.empty()) return ReplyError(c, 400, "setting key is required");
  auto setting = repo_.Settings.GetUserSetting(key);
  if (!setting.ok()) return ReplyError(c, 404, "setting not found: " + setting.error().message());
  return ReplyJSON(c, 200, json::Value(*setting));
}

base::Status SettingsHandler::HandleUpdateSetting(http::Ctx& c) {
  const std::string key(c.Param("key"));
  if (auto refused = refuseKey(c, key)) return *refused;
  auto in = json::DecodeText<UpdateSettingRequest>(c.Body());
  if (!in.ok()) return ReplyError(c, 400, "invalid request body");
  database::UserSetting setting{.Key = key,
                                .Value = in->Value,
                                .ValueType = in->ValueType.empty() ? "string" : in->ValueType,
                                .Description = in->Description};
  if (base::Status st = repo_.Settings.SetUserSetting(setting); !st.ok()) {
    return ReplyError(c, 500, "failed to update setting: " + st.error().message());
  }
  if (hub_ != nullptr) {
    json::Value data = json::Value::object();
    data["key"] = key;
    data["value"] = setting.Value;
    hub_->BroadcastData("setting_updated", data);
  }
  json::Value body = json::Value::object();
  body["setting"] = json::Value(setting);  // the times stay zero: the answer is built from the request
  body["status"] = "updated";
  return ReplyJSON(c, 200, body);
}

base::Status SettingsHandler::HandleDeleteSetting(http::Ctx& c) {
  const std::string key(c.Param("key"));
  if (auto refused = refuseKey(c, key)) return *refused;
  if (base::Status st = repo_.Settings.DeleteUserSetting(key); !st.ok()) {
    return ReplyError(c, 500, "failed to delete setting: " + st.error().message());
  }
  if (hub_ != nullptr) {
    json::Value data = json::Value::object();
    data["key"] = key;
    hub_->BroadcastData("setting_deleted", data);
  }
  json::Value body = json::Value::object();
  body["key"] = key;
  body["status"] = "deleted";
  return ReplyJSON(c, 200, body);
}

template <auto Method>
http::Handler bindSettings(SettingsHandler& h) {
  return [&h](http::Ctx& c) { return (h.*Method)(c); };
}

void RegisterSettings(http::RouteGroup& api, SettingsHandler& handler) {
  api.Get("/settings", bindSettings<&SettingsHandler::HandleGetAllSettings>(handler));
  api.Get("/settings/:key", bindSettings<&SettingsHandler::HandleGetSetting>(handler));
  api.Put("/settings/:key", requireUserForSecuritySetting(), bindSettings<&SettingsHandler::HandleUpdateSetting>(handler));
  api.Delete("/settings/:key", requireUserForSecuritySetting(),
             bindSettings<&SettingsHandler::HandleDeleteSetting>(handler));
}

}  // namespace rezaza::server::handlers

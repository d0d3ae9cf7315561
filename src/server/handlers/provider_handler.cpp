/*
 * Serves the provider settings: listing providers, saving one's key, URL and model, choosing the
 * default, removing the current configuration and syncing model lists from a registry. The
 * repository holds the records with their keys sealed; a key is opened here to mask it for a reply
 * or to carry it over into a new save, and replies contain the masked form only. Saving a provider
 * updates the record first and then generates the environment script from it.
 */
#include "server/handlers/provider_handler.h"

#include <optional>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "base/time_value.h"
#include "database/repository.h"
#include "providers/env_script.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

struct SaveProviderRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.SaveProviderRequest";
  std::string ProviderID;
  std::string APIKey;
  std::string CustomURL;
  std::string ModelName;
};

void DecodeJson(json::ObjectDecoder& d, SaveProviderRequest& r) {
  d.Field("provider_id", r.ProviderID)
      .Field("api_key", r.APIKey)
      .Field("custom_url", r.CustomURL)
      .Field("model_name", r.ModelName);
}

// Checks all four texts through pointers, so none is copied. A text field added to the request
// must be added to this list too.
bool holdsNul(const SaveProviderRequest& r) {
  for (const std::string* text : {&r.ProviderID, &r.APIKey, &r.CustomURL, &r.ModelName}) {
    if (text->find('\0') != std::string::npos) return true;
  }
  return false;
}

// The stored models text as a list: null without a text, empty when it does not decode.
json::Value decodeModels(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto list = json::DecodeText<std::vector<std::string>>(*text);
  return list ? json::Value(*list) : json::Value::array();
}

json::Value optionalText(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The opened key of a stored record; nothing when there is none. A key that does not open
// is shown by its mask of nothing, never by its sealed text.
std::string openedKey(const database::Repository& repo, const database::ProviderConfig& row) {
  auto key = repo.Provider.OpenAPIKey(row);
  // Covers two cases with one result: the key failed to open, or the record has none. Callers that
  // must tell these apart call OpenAPIKey themselves, as HandleSaveProvider does.
  if (!key || !*key) return "";
  return **key;
}

// Sets has_api_key without looking at the key, so call it only when a key exists. An empty text is
// accepted and shows as "***".
void putKey(json::Value& obj, const std::string& key) {
  obj["has_api_key"] = true;
  obj["api_key_masked"] = MaskAPIKey(key);
}

}  // namespace

// Shows three characters at each end of a key longer than 8: the nine characters "abcdefghi"
// become "abc...ghi". Up to 8 characters the answer is a fixed "***", which reveals neither the
// text nor its length.
std::string MaskAPIKey(std::string_view key) {
  if (key.size() > 8) return std::string(key.substr(0, 3)) + "..." + std::string(key.substr(key.size() - 3));
  return "***";
}

base::Status ProviderHandler::HandleGetProviders(http::Ctx& c) {
  auto rows = repo_.Provider.ListProviders();
  if (!rows) return ReplyError(c, 500, "Failed to fetch providers from database");
  // With no rows the client receives null for the list; otherwise it is an array with one item for
  // each row.
  json::Value list = rows->empty() ? json::Value(nullptr) : json::Value::array();
  json::Value current = nullptr;
  for (const database::ProviderConfig& row : *rows) {
    json::Value item = json::Value::object();
    item["id"] = row.ProviderID;
    item["name"] = row.Name;
    item["icon"] = optionalText(row.Icon);
    item["base_url"] = optionalText(row.BaseURL);
    item["models"] = decodeModels(row.Models);
    item["default_model"] = optionalText(row.DefaultModel);
    item["description"] = optionalText(row.Description);
    item["enabled"] = row.Enabled;
    item["is_configured"] = row.IsConfigured;
    item["is_current"] = row.IsCurrent;
    // Opened once for each row, since both the list item and the "current" object may need it.
    // When the key does not open, has_api_key is still true and the mask is "***".
    const std::string key = row.HasAPIKey() ? openedKey(repo_, row) : "";
    if (row.IsConfigured) {
      if (row.ModelName) {
        item["configured_model"] = *row.ModelName;
        // empty() is true for null as well as for [], so the configured model stands in when the
        // stored models are absent, undecodable or an empty list.
        if (item["models"].empty() && !row.ModelName->empty()) item["models"] = json::Value::array({*row.ModelName});
      }
      if (row.HasAPIKey()) putKey(item, key);
      if (row.CustomURL) item["custom_url"] = *row.CustomURL;
    }
    // Independent of the configured check above, and with its own field names: "provider_id" and
    // "model_name" here against "id" and "configured_model" in the list item. If several rows were
    // marked current, the last one would be shown.
    if (row.IsCurrent) {
      current = json::Value::object();
      current["provider_id"] = row.ProviderID;
      if (row.HasAPIKey()) putKey(current, key);
      if (row.CustomURL) current["custom_url"] = *row.CustomURL;
      if (row.ModelName) current["model_name"] = *row.ModelName;
    }
    list.push_back(std::move(item));
  }
  json::Value body = json::Value::object();
  body["providers"] = std::move(list);
  body["count"] = rows->size();
  body["current"] = std::move(current);
  body["timestamp"] = base::Time::Now();
  // The object is left out altogether when all three defaults are empty; otherwise just the ones
  // that are set appear in it.
  if (!defaults_.DefaultProvider.empty() || !defaults_.DefaultModel.empty() || !defaults_.PermissionMode.empty()) {
    json::Value defaults = json::Value::object();
    json::PutOmitEmpty(defaults, "default_provider", defaults_.DefaultProvider);
    json::PutOmitEmpty(defaults, "default_model", defaults_.DefaultModel);
    json::PutOmitEmpty(defaults, "permission_mode", defaults_.PermissionMode);
    body["agent_defaults"] = std::move(defaults);
  }
  return ReplyJSON(c, 200, body);
}

// Updates a provider that already has a record; the name, icon and model list come from that
// record, never from the request. Every check comes before the save, so a rejected request changes
// nothing.
base::Status ProviderHandler::HandleSaveProvider(http::Ctx& c) {
  auto in = json::DecodeText<SaveProviderRequest>(c.Body());
  // A NUL byte has no place in a shell script or a URL.
  if (!in || holdsNul(*in)) return ReplyError(c, 400, "Invalid request body");
  if (in->ProviderID.empty()) return ReplyError(c, 400, "Provider ID is required");
  if (in->ProviderID == "custom" && in->CustomURL.empty()) {
    return ReplyError(c, 400, "Custom URL is required for custom provider");
  }
  auto row = repo_.Provider.GetProvider(in->ProviderID);
  if (!row) return ReplyError(c, 500, "Provider not found: " + row.error().message());

  std::string key = in->APIKey;
  // An empty key in the request means "keep the stored one", so a client that has seen only the
  // mask can change the URL or model without sending the key again.
  if (key.empty() && row->HasAPIKey()) {
    auto stored = repo_.Provider.OpenAPIKey(*row);
    // A stored key that does not open ends the request here, before the record could be
    // overwritten without it.
    if (!stored) return ReplyError(c, 500, "Failed to save provider configuration: " + stored.error().message());
    key = stored->value_or("");
  }
  // This runs after the stored key has been tried, so it rejects a provider with no key from
  // either source. "claude" is the one id that may be saved without a key.
  if (key.empty() && in->ProviderID != "claude") return ReplyError(c, 400, "API key is required");

  database::ProviderConfig config;
  config.ProviderID = in->ProviderID;
  config.Name = row->Name;
  config.Icon = row->Icon;
  config.BaseURL = row->BaseURL;
  config.Models = row->Models;
  config.DefaultModel = row->DefaultModel;
  config.Description = row->Description;
  // No key is stored as none: a sealed empty text would read as a configured key.
  if (!key.empty()) config.APIKey = key;
  config.CustomURL = in->CustomURL;
  config.ModelName = in->ModelName;
  // Saving keeps the current flag as it was; making a provider current is the job of
  // HandleSetProviderAsDefault.
  config.IsCurrent = row->IsCurrent;
  config.UpdatedAt = base::Time::Now();
  if (auto st = repo_.Provider.SaveProvider(config); !st) {
    return ReplyError(c, 500, "Failed to save provider configuration: " + st.error().message());
  }
  // Runs after the record is stored, so a 500 from this step means the new settings are already in
  // the database.
  if (auto st = providers::GenerateEnvScript(&config); !st) {
    return ReplyError(c, 500, "Failed to generate environment script: " + st.error().message());
  }
  json::Value saved = json::Value::object();
  saved["provider_id"] = config.ProviderID;
  // Without a key both fields are absent from the reply, rather than has_api_key being false.
  if (!key.empty()) putKey(saved, key);
  saved["custom_url"] = in->CustomURL;
  saved["model_name"] = in->ModelName;
  json::Value body = json::Value::object();
  body["success"] = true;
  body["message"] = "Provider configuration saved successfully";
  body["config"] = std::move(saved);
  return ReplyJSON(c, 200, body);
}

base::Status ProviderHandler::HandleSetProviderAsDefault(http::Ctx& c) {
  const std::string id(c.Param("id"));
  if (id.empty()) return ReplyError(c, 400, "Provider ID is required");
  auto row = repo_.Provider.GetProvider(id);
  // Any lookup failure is answered with 404 here, while HandleSaveProvider answers 500 for the
  // same call.
  if (!row) return ReplyError(c, 404, "Provider not found");
  if (!row->IsConfigured) return ReplyError(c, 400, "Provider must be configured before setting as default");
  database::ProviderConfig config;
  config.ProviderID = id;
  config.Name = row->Name;
  config.APIKey = row->APIKey;  // stored sealed, and saved back as it is
  config.CustomURL = row->CustomURL;
  config.ModelName = row->ModelName;
  config.IsCurrent = true;
  if (auto st = repo_.Provider.SaveProvider(config); !st) {
    return ReplyError(c, 500, "Failed to set provider as default: " + st.error().message());
  }
  json::Value body = json::Value::object();
  body["success"] = true;
  body["message"] = "Provider set as default successfully";
  return ReplyJSON(c, 200, body);
}

// Takes no id from the request: the route is the fixed path "/providers/current". The reply to a
// failure leaves out the underlying error text.
base::Status ProviderHandler::HandleDeleteProvider(http::Ctx& c) {
  if (auto st = providers::DeleteProviderConfig(repo_.Provider); !st) {
    return ReplyError(c, 500, "Failed to delete provider configuration");
  }
  json::Value body = json::Value::object();
  body["success"] = true;
  body["message"] = "Provider configuration deleted successfully";
  return ReplyJSON(c, 200, body);
}

base::Status ProviderHandler::HandleSyncModels(http::Ctx& c) {
  if (!registry_.Enabled) {
    // Built by hand because this reply carries a "message" next to the "error".
    json::Value body = json::Value::object();
    body["error"] = "Model registry sync is disabled";
    body["message"] = "Remote model sync is not enabled in server configuration";
    return ReplyJSON(c, 400, body);
  }
  // The sync reports trouble inside its result, not as a failed status. The answer is therefore
  // 200 even then, with success = false and the reason under "warning", so clients must read the
  // success field.
  const providers::RegistrySyncResult result = providers::SyncModelsFromRegistry(repo_.Provider, registry_);
  json::Value body = json::Value::object();
  body["success"] = !result.Error.has_value();
  body["source"] = result.Source;
  body["providers_count"] = result.ProvidersCount;
  body["models_updated"] = result.ModelsUpdated;
  body["timestamp"] = result.LastFetched;
  if (result.Error) body["warning"] = result.Error->message();
  return ReplyJSON(c, 200, body);
}

// The callbacks hold the handler by reference, so it must outlive the routes.
void RegisterProvider(http::RouteGroup& api, ProviderHandler& handler) {
  api.Get("/providers", [&handler](http::Ctx& c) { return handler.HandleGetProviders(c); });
  api.Post("/providers", principal::RequireUser("Changing providers"),
           [&handler](http::Ctx& c) { return handler.HandleSaveProvider(c); });
  api.Post("/providers/sync-models", [&handler](http::Ctx& c) { return handler.HandleSyncModels(c); });
  api.Post("/providers/:id/set-default", principal::RequireUser("Changing providers"),
           [&handler](http::Ctx& c) { return handler.HandleSetProviderAsDefault(c); });
  api.Delete("/providers/current", principal::RequireUser("Changing providers"),
             [&handler](http::Ctx& c) { return handler.HandleDeleteProvider(c); });
}

}  // namespace rezaza::server::handlers

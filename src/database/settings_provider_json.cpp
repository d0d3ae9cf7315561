/*
 * Converts user settings and provider configurations to and from JSON objects. Each record has a
 * writer, which builds a new object, and a reader, which hands its fields to a decoder by key. The
 * two directions match for settings but differ for providers in how the API key is treated.
 */
#include "base/json_codec.h"
#include "database/settings_provider_records.h"

namespace rezaza::database {

// Only the description is left out when empty; the other keys are written whatever they hold, an
// empty value_type included.
void to_json(base::json::Value& j, const UserSetting& setting) {
  namespace json = base::json;
  // Replaces whatever the caller's value held with an empty object, so no old keys remain.
  j = json::Value::object();
  json::Put(j, "key", setting.Key);
  json::Put(j, "value", setting.Value);
  json::Put(j, "value_type", setting.ValueType);
  json::PutOmitEmpty(j, "description", setting.Description);
  json::Put(j, "created_at", setting.CreatedAt);
  json::Put(j, "updated_at", setting.UpdatedAt);
}

// The flags are written even when false, so a client can count on finding them, while the optional
// texts may be missing.
void to_json(base::json::Value& j, const ProviderConfig& provider) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "provider_id", provider.ProviderID);
  json::Put(j, "name", provider.Name);
  json::PutOmitEmpty(j, "icon", provider.Icon);
  json::PutOmitEmpty(j, "base_url", provider.BaseURL);
  json::PutOmitEmpty(j, "models", provider.Models);
  json::PutOmitEmpty(j, "default_model", provider.DefaultModel);
  json::PutOmitEmpty(j, "description", provider.Description);
  json::Put(j, "enabled", provider.Enabled);
  // The key itself, sealed or not, never leaves the program through this form.
  json::Put(j, "has_api_key", provider.HasAPIKey());
  json::PutOmitEmpty(j, "custom_url", provider.CustomURL);
  json::PutOmitEmpty(j, "model_name", provider.ModelName);
  json::Put(j, "is_current", provider.IsCurrent);
  json::Put(j, "is_configured", provider.IsConfigured);
  json::Put(j, "created_at", provider.CreatedAt);
  json::Put(j, "updated_at", provider.UpdatedAt);
}

// The keys here must stay the same as those in the writer above, or a setting would not survive a
// round trip.
void DecodeJson(base::json::ObjectDecoder& d, UserSetting& setting) {
  d.Field("key", setting.Key)
      .Field("value", setting.Value)
      .Field("value_type", setting.ValueType)
      .Field("description", setting.Description)
      .Field("created_at", setting.CreatedAt)
      .Field("updated_at", setting.UpdatedAt);
}

// Takes "api_key", which the writer never produces, and has no field for "has_api_key". A provider
// written out and decoded into a fresh record therefore has no key, and its HasAPIKey() is false;
// code that needs the stored key must get it from elsewhere.
void DecodeJson(base::json::ObjectDecoder& d, ProviderConfig& provider) {
  d.Field("provider_id", provider.ProviderID)
      .Field("name", provider.Name)
      .Field("icon", provider.Icon)
      .Field("base_url", provider.BaseURL)
      .Field("models", provider.Models)
      .Field("default_model", provider.DefaultModel)
      .Field("description", provider.Description)
      .Field("enabled", provider.Enabled)
      .Field("api_key", provider.APIKey)
      .Field("custom_url", provider.CustomURL)
      .Field("model_name", provider.ModelName)
      .Field("is_current", provider.IsCurrent)
      .Field("is_configured", provider.IsConfigured)
      .Field("created_at", provider.CreatedAt)
      .Field("updated_at", provider.UpdatedAt);
}

}  // namespace rezaza::database

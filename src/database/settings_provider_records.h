// The records of the settings and providers repositories: one user setting (`user_settings`)
// and one model provider with the user's configuration of it (`providers`). JSON keys as the
// REST handlers send and receive them; times travel as RFC 3339 text.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time_value.h"

namespace rezaza::base::json {
class ObjectDecoder;
}  // namespace rezaza::base::json

namespace rezaza::database {

// One row of `user_settings`.
struct UserSetting {
  static constexpr std::string_view kJsonTypeName = "database.UserSetting";

  std::string Key;          // "key": primary key
  std::string Value;        // "value"
  std::string ValueType;    // "value_type": never filled by the repository's reads
  std::string Description;  // "description", omitempty: never filled by the reads
  base::Time CreatedAt;     // "created_at"
  base::Time UpdatedAt;     // "updated_at"

  bool operator==(const UserSetting&) const = default;
};

// One row of `providers`: the metadata of a model provider (written by the migrations and the
// model-registry merge) and the user's configuration of it (written by SaveProvider).
//
// `APIKey` is never the plain key after a read: the column holds the key sealed under the
// connector key ("enc:..."), reads return that sealed text, and only
// ProviderRepository::OpenAPIKey / GetProviderAPIKey open it. A record read and saved back
// keeps its sealed key unchanged. The JSON form never carries the key, only `has_api_key`.
struct ProviderConfig {
  static constexpr std::string_view kJsonTypeName = "database.ProviderConfig";

  std::string ProviderID;                   // "provider_id": e.g. "claude", "custom"
  std::string Name;                         // "name"
  std::optional<std::string> Icon;          // "icon", omitempty: an emoji
  std::optional<std::string> BaseURL;       // "base_url", omitempty
  std::optional<std::string> Models;        // "models", omitempty: JSON array of names
  std::optional<std::string> DefaultModel;  // "default_model", omitempty
  std::optional<std::string> Description;   // "description", omitempty
  bool Enabled = false;                     // "enabled"
  std::optional<std::string> APIKey;        // written as "has_api_key" only (see above)
  std::optional<std::string> CustomURL;     // "custom_url", omitempty
  std::optional<std::string> ModelName;     // "model_name", omitempty: the user's model
  bool IsCurrent = false;                   // "is_current"
  bool IsConfigured = false;                // "is_configured"
  base::Time CreatedAt;                     // "created_at"
  base::Time UpdatedAt;                     // "updated_at"

  // True when the record carries a non-empty key (sealed or plain).
  bool HasAPIKey() const { return APIKey.has_value() && !APIKey->empty(); }

  bool operator==(const ProviderConfig&) const = default;
};

// JSON forms (settings_provider_json.cpp). Decoding follows the shared JSON rules: unknown
// keys are ignored, null leaves a field as it is, a member of the wrong kind fails. A decoded
// ProviderConfig takes a plain key from "api_key" (request bodies); "has_api_key" is ignored.
void to_json(base::json::Value& j, const UserSetting& setting);
void to_json(base::json::Value& j, const ProviderConfig& provider);
void DecodeJson(base::json::ObjectDecoder& d, UserSetting& setting);
void DecodeJson(base::json::ObjectDecoder& d, ProviderConfig& provider);

}  // namespace rezaza::database

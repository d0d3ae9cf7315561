// The records of the connector repository: a connector of the catalogue
// (`connector_definitions`), the user's connection to one (`user_connections`) and the state
// of one connector for one agent session. JSON keys as the connector REST handlers send
// them; times travel as RFC 3339 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time_value.h"

namespace rezaza::database {

// One catalogue entry.
struct ConnectorDefinition {
  std::string Slug;         // "slug": primary key, e.g. "github"
  std::string Name;         // "name"
  std::string Description;  // "description", omitempty
  std::string Category;     // "category": "ai_models", "productivity", "communication", "tools"
  std::string AuthType;     // "auth_type": "api_key", "oauth2" or "webhook"
  std::string Icon;         // "icon", omitempty
  std::string BgClass;      // "bg_class", omitempty
  std::int64_t SortOrder = 0;  // "sort_order"
  bool IsActive = false;       // "is_active"

  bool operator==(const ConnectorDefinition&) const = default;
};

// One row of `user_connections`, with four columns of its definition when read through a
// join. `APIKey` is stored and returned as the caller gave it: a sealed "enc:" value (or a
// plain value stored before sealing existed); this repository never opens it.
struct UserConnection {
  std::int64_t ID = 0;                              // "id"
  std::string ConnectorSlug;                        // "connector_slug"
  std::optional<std::string> APIKey;                // "api_key", omitempty
  std::optional<std::string> ExtraConfig;           // "extra_config", omitempty: JSON object text
  std::string Status;                               // "status": "active", "error", "revoked"
  std::optional<std::string> StatusMessage;         // "status_message", omitempty
  std::optional<std::string> ExternalAccountID;     // "external_account_id", omitempty
  std::optional<std::string> ExternalAccountName;   // "external_account_name", omitempty
  base::Time CreatedAt;                             // "created_at"
  base::Time UpdatedAt;                             // "updated_at"
  std::optional<base::Time> LastUsedAt;             // "last_used_at", omitempty
  std::string ConnectorName;                        // "connector_name", omitempty
  std::string ConnectorCategory;                    // "connector_category", omitempty
  std::string ConnectorIcon;                        // "connector_icon", omitempty
  std::string ConnectorBgClass;                     // "connector_bg_class", omitempty

  bool operator==(const UserConnection&) const = default;
};

// One active definition as seen by one agent session. Sent as a JSON object with the keys
// "slug", "name", "description", "category", "icon", "bg_class", "is_enabled" (a
// `session_connectors` row exists for the session), "is_connected" (a connection exists,
// whatever its status) and "connection_status" (present only with a connection), in
// ascending key order.
struct SessionConnectorStatus {
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string Category;
  std::string Icon;
  std::string BgClass;
  bool IsEnabled = false;
  bool IsConnected = false;
  std::optional<std::string> ConnectionStatus;

  bool operator==(const SessionConnectorStatus&) const = default;
};

// JSON forms (connector_json.cpp).
void to_json(base::json::Value& j, const ConnectorDefinition& definition);
void to_json(base::json::Value& j, const UserConnection& connection);
void to_json(base::json::Value& j, const SessionConnectorStatus& status);

}  // namespace rezaza::database

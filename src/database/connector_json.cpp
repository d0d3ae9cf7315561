/*
 * Builds the JSON objects of catalogue connectors, user connections and the connector state of a
 * session. The first two add their keys in field order and leave out certain empty values; the
 * session form adds them alphabetically and can leave out only the connection status.
 */
#include "database/connector.h"

#include "base/json_codec.h"

namespace rezaza::database {

void to_json(base::json::Value& j, const ConnectorDefinition& d) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "slug", d.Slug);
  json::Put(j, "name", d.Name);
  json::PutOmitEmpty(j, "description", d.Description);
  json::Put(j, "category", d.Category);
  json::Put(j, "auth_type", d.AuthType);
  json::PutOmitEmpty(j, "icon", d.Icon);
  json::PutOmitEmpty(j, "bg_class", d.BgClass);
  // A sort order of 0 and an inactive state are written too, as real values.
  json::Put(j, "sort_order", d.SortOrder);
  json::Put(j, "is_active", d.IsActive);
}

void to_json(base::json::Value& j, const UserConnection& c) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", c.ID);
  json::Put(j, "connector_slug", c.ConnectorSlug);
  json::PutOmitEmpty(j, "api_key", c.APIKey);
  json::PutOmitEmpty(j, "extra_config", c.ExtraConfig);
  json::Put(j, "status", c.Status);
  json::PutOmitEmpty(j, "status_message", c.StatusMessage);
  json::PutOmitEmpty(j, "external_account_id", c.ExternalAccountID);
  json::PutOmitEmpty(j, "external_account_name", c.ExternalAccountName);
  json::Put(j, "created_at", c.CreatedAt);
  json::Put(j, "updated_at", c.UpdatedAt);
  json::PutOmitEmpty(j, "last_used_at", c.LastUsedAt);
  // These four come from the joined definition; a connection read without the join has them empty,
  // and the keys are left out.
  json::PutOmitEmpty(j, "connector_name", c.ConnectorName);
  json::PutOmitEmpty(j, "connector_category", c.ConnectorCategory);
  json::PutOmitEmpty(j, "connector_icon", c.ConnectorIcon);
  json::PutOmitEmpty(j, "connector_bg_class", c.ConnectorBgClass);
}

// Sent as a map: the keys come out sorted.
void to_json(base::json::Value& j, const SessionConnectorStatus& s) {
  namespace json = base::json;
  // The order is kept by hand, so a new key belongs at its alphabetical place. Empty descriptions
  // and icons are written here, unlike in the catalogue form.
  j = json::Value::object();
  json::Put(j, "bg_class", s.BgClass);
  json::Put(j, "category", s.Category);
  // Tests for presence, not for emptiness: an existing connection with an empty status still gets
  // the key.
  if (s.ConnectionStatus) json::Put(j, "connection_status", *s.ConnectionStatus);
  json::Put(j, "description", s.Description);
  json::Put(j, "icon", s.Icon);
  json::Put(j, "is_connected", s.IsConnected);
  json::Put(j, "is_enabled", s.IsEnabled);
  json::Put(j, "name", s.Name);
  json::Put(j, "slug", s.Slug);
}

}  // namespace rezaza::database

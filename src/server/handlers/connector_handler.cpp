/*
 * Lists the connectors and changes their stored connections, keeping secrets sealed in the
 * repository and opening them only while a reply is built. Listing reads all definitions and all
 * connections, joins them by slug, and masks the keys on the way out. Connecting checks the body,
 * then the definition, then the extra rules for vorn, and seals and saves only when all of them
 * have passed. Disconnecting deletes the row, except that vorn with OAuth connections only loses
 * its old key.
 */
#include "server/handlers/connector_handler.h"

#include <map>
#include <optional>
#include <string>

#include "base/json_codec.h"
#include "base/time_text.h"
#include "database/connector.h"
#include "database/repository.h"
#include "database/vorn_repository.h"
#include "server/handlers/connector_mask.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {
namespace http = platform::http;
namespace json = base::json;

namespace {

constexpr std::string_view kVornOAuthNotice =
    "vorn now connects with OAuth — use \"Connect vorn\" on the Connectors page. API keys are no longer accepted for "
    "new vorn connections.";
// The extra configuration of the vorn connector's OAuth marker row: no secret in it.
constexpr std::string_view kVornMarkerConfig = R"({"mode":"oauth"})";

// HandleConnect treats an empty string in either field as not given, so neither needs an optional.
struct ConnectRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.ConnectRequest";
  std::string api_key;
  std::string extra_config;
};
void DecodeJson(json::ObjectDecoder& d, ConnectRequest& r) {
  d.Field("api_key", r.api_key).Field("extra_config", r.extra_config);
}

// Folds each way of having no usable text into nullopt: nothing stored, an empty value, one the
// key cannot decrypt, and one that decrypts to nothing. A value that cannot be opened is therefore
// left out of the listing instead of failing the whole list.
std::optional<std::string> opened(const connectors::ConnectorKey& key, const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  auto plain = key.Decrypt(*stored);
  if (!plain.ok() || plain->empty()) return std::nullopt;
  return *std::move(plain);
}

// Optional members are left out when they have no value, while last_used_at is sent as null, so a
// reader has to expect both forms.
json::Value connectionObject(const database::UserConnection& c, const connectors::ConnectorKey& key) {
  json::Value j = json::Value::object();
  j["id"] = c.ID;
  j["connector_slug"] = c.ConnectorSlug;
  j["status"] = c.Status;
  j["created_at"] = base::FormatRFC3339(c.CreatedAt);
  j["updated_at"] = base::FormatRFC3339(c.UpdatedAt);
  j["last_used_at"] = c.LastUsedAt ? json::Value(base::FormatRFC3339(*c.LastUsedAt)) : json::Value(nullptr);
  const std::optional<std::string> api_key = opened(key, c.APIKey);
  if (api_key) j["api_key_masked"] = MaskStoredKey(*api_key);
  if (c.StatusMessage && !c.StatusMessage->empty()) j["status_message"] = *c.StatusMessage;
  if (c.ExternalAccountName && !c.ExternalAccountName->empty()) j["external_account_name"] = *c.ExternalAccountName;
  if (std::optional<std::string> extra = opened(key, c.ExtraConfig)) {
    // The marker is shown as it is only on a vorn row with no readable API key whose text equals
    // the marker byte for byte. MaskExtraConfig would turn its "oauth", five bytes long, into
    // "***", and the page could no longer read the mode.
    const bool marker = c.ConnectorSlug == database::kVornConnectorSlug && !api_key && *extra == kVornMarkerConfig;
    j["extra_config"] = marker ? *extra : MaskExtraConfig(*extra);
  }
  return j;
}

}  // namespace

base::Status ConnectorHandler::HandleGetConnectors(http::Ctx& c) {
  auto definitions = repo_.Connector.GetAllConnectorDefinitions();
  if (!definitions.ok()) return ReplyError(c, 500, "Failed to fetch connector definitions");
  auto connections = repo_.Connector.GetAllConnections();
  if (!connections.ok()) return ReplyError(c, 500, "Failed to fetch connections");
  std::map<std::string, json::Value, std::less<>> by_slug;
  for (const database::UserConnection& conn : *connections) {
    // Should two connections share a slug, the later one in the list wins here, while
    // connection_count below still counts both.
    by_slug.insert_or_assign(conn.ConnectorSlug, connectionObject(conn, encryption_key_));
  }
  json::Value list = json::Value::array();
  for (const database::ConnectorDefinition& d : *definitions) {
    json::Value j = json::Value::object();
    j["slug"] = d.Slug;
    j["name"] = d.Name;
    j["description"] = d.Description;
    j["category"] = d.Category;
    j["auth_type"] = d.AuthType;
    j["icon"] = d.Icon;
    j["bg_class"] = d.BgClass;
    j["sort_order"] = d.SortOrder;
    j["is_active"] = d.IsActive;
    auto conn = by_slug.find(d.Slug);
    j["is_connected"] = conn != by_slug.end();
    // A definition without a connection has no "connection" member at all, so is_connected is the
    // member to test.
    if (conn != by_slug.end()) j["connection"] = conn->second;
    list.push_back(std::move(j));
  }
  json::Value body = json::Value::object();
  body["connectors"] = std::move(list);
  // Counts the stored rows, including one whose slug has no definition, so it can exceed the
  // number of entries marked is_connected.
  body["connection_count"] = connections->size();
  body["total_count"] = definitions->size();
  return ReplyJSON(c, 200, body);
}

// Each check returns before anything is sealed or saved, so a refused request leaves the existing
// connection as it was.
base::Status ConnectorHandler::HandleConnect(http::Ctx& c) {
  const std::string slug(c.Param("slug"));
  if (slug.empty()) return ReplyError(c, 400, "Connector slug is required");
  auto req = json::DecodeText<ConnectRequest>(c.Body());
  if (!req.ok()) return ReplyError(c, 400, "Invalid request body");
  // The extra configuration becomes credential variables of the agents: one JSON object
  // of bounded size, or nothing.
  if (!req->extra_config.empty()) {
    // The size is tested before parsing so that an oversized text costs no parse. The limit is
    // inclusive: 65536 bytes pass and 65537 are refused.
    if (req->extra_config.size() > kMaxExtraConfigBytes) return ReplyError(c, 400, "Invalid request body");
    auto doc = json::Parse(req->extra_config);
    if (!doc.ok() || !doc->is_object()) return ReplyError(c, 400, "Invalid request body");
  }
  auto definition = repo_.Connector.GetConnectorDefinition(slug);
  if (!definition.ok()) return ReplyError(c, 404, "Connector not found: " + slug);

  if (slug == database::kVornConnectorSlug) {
    auto existing = repo_.Connector.GetConnectionBySlug(slug);
    // No row, a failed lookup, a null key and an empty key all count as not legacy, so replacing a
    // key goes on only when an old one is known to exist. The test looks at the sealed text and
    // decrypts nothing.
    const bool legacy = existing.ok() && existing->has_value() && (*existing)->APIKey && !(*existing)->APIKey->empty();
    if (!legacy) return ReplyError(c, 400, kVornOAuthNotice);
    // Needed apart from the general check below, which covers only definitions whose AuthType is
    // "api_key".
    if (req->api_key.empty()) return ReplyError(c, 400, "API key is required");
  }
  if (definition->AuthType == "api_key" && req->api_key.empty()) return ReplyError(c, 400, "API key is required");

  // For another AuthType the key may be empty at this point, and it goes through Encrypt all the
  // same.
  auto sealed_key = encryption_key_.Encrypt(req->api_key);
  if (!sealed_key.ok()) return ReplyError(c, 500, "Failed to encrypt API key");
  database::UserConnection conn{.ConnectorSlug = slug, .APIKey = *sealed_key, .Status = "active"};
  if (!req->extra_config.empty()) {
    auto sealed_extra = encryption_key_.Encrypt(req->extra_config);
    if (!sealed_extra.ok()) return ReplyError(c, 500, "Failed to encrypt API key");
    conn.ExtraConfig = *sealed_extra;
  }
  if (auto st = repo_.Connector.SaveConnection(conn); !st.ok()) {
    return ReplyError(c, 500, "Failed to save connection: " + st.error().message());
  }
  json::Value body = json::Value::object();
  body["success"] = true;
  body["message"] = definition->Name + " connected successfully";
  // Read from conn after the save; nothing in this method sets the ID.
  body["connection_id"] = conn.ID;
  return ReplyJSON(c, 200, body);
}

base::Status ConnectorHandler::HandleDisconnect(http::Ctx& c) {
  const std::string slug(c.Param("slug"));
  if (slug.empty()) return ReplyError(c, 400, "Connector slug is required");
  json::Value body = json::Value::object();
  body["success"] = true;
  if (slug == database::kVornConnectorSlug) {
    auto count = repo_.Vorn.CountVornConnections();
    // With two OAuth connections only the old key is cleared and the reply says so; with none,
    // vorn goes on to the deletion below like the other connectors.
    if (count.ok() && *count > 0) {
      if (auto st = repo_.Vorn.ClearLegacyVornKey(); !st.ok()) {
        return ReplyError(c, 500, "Failed to disconnect: " + st.error().message());
      }
      body["message"] = "Legacy vorn API key removed";
      return ReplyJSON(c, 200, body);
    }
  }
  if (auto st = repo_.Connector.DeleteConnectionBySlug(slug); !st.ok()) {
    return ReplyError(c, 500, "Failed to disconnect: " + st.error().message());
  }
  body["message"] = "Disconnected successfully";
  return ReplyJSON(c, 200, body);
}

// The lambdas hold `h` by reference, so the handler must live as long as the router can call them.
void RegisterConnector(http::RouteGroup& api, ConnectorHandler& h) {
  http::RouteGroup g = api.Group("/connectors");
  const std::string action(kConnectorsAction);
  g.Get("/", [&h](http::Ctx& c) { return h.HandleGetConnectors(c); });
  g.Post("/:slug/connect", principal::RequireUser(action), [&h](http::Ctx& c) { return h.HandleConnect(c); });
  g.Delete("/:slug/disconnect", principal::RequireUser(action), [&h](http::Ctx& c) { return h.HandleDisconnect(c); });
}

}  // namespace rezaza::server::handlers

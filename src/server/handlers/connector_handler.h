// The REST routes of the Connectors page for connectors that authenticate with an API key,
// under "/api/connectors": the catalogue with the user's connection to each, connecting a
// connector (its key and optional extra configuration stored sealed under the connector
// key) and disconnecting it. For the vorn connector, which now connects with OAuth, only the
// API key stored before OAuth may be replaced or removed.
//
// What leaves here never holds a stored secret: keys and the extra configuration's string
// values only as their masks.
//
// Threads: no mutable state; any number of requests at once (the repository serialises its
// writes).
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "connectors/crypto.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}  // namespace rezaza::database

namespace rezaza::server::handlers {

// The action text of the privileged-action guard on connect and disconnect.
inline constexpr std::string_view kConnectorsAction = "Changing connectors";
// The largest extra configuration accepted.
inline constexpr std::size_t kMaxExtraConfigBytes = 64 << 10;

class ConnectorHandler {
 public:
  // `repo` must outlive the handler. An unavailable key refuses every connect.
  ConnectorHandler(database::Repository& repo, connectors::ConnectorKey key)
      : repo_(repo), encryption_key_(std::move(key)) {}

  // {connectors: [definition + is_connected + connection?], connection_count, total_count};
  // 500 "Failed to fetch connector definitions" / "Failed to fetch connections".
  base::Status HandleGetConnectors(platform::http::Ctx& c);
  // Body {api_key, extra_config (a JSON object as text, optional)}; {success, message,
  // connection_id}. 400 "Invalid request body" (also for an extra configuration that is not
  // a JSON object or is larger than kMaxExtraConfigBytes), 404 "Connector not found: <slug>",
  // 400 for vorn without a legacy key, 400 "API key is required", 500 "Failed to encrypt API
  // key", 500 "Failed to save connection: <text>".
  base::Status HandleConnect(platform::http::Ctx& c);
  // {success, message}: "Legacy vorn API key removed" while vorn has OAuth connections,
  // else the row deleted ("Disconnected successfully"); 500 "Failed to disconnect: <text>".
  base::Status HandleDisconnect(platform::http::Ctx& c);

 private:
  database::Repository& repo_;
  const connectors::ConnectorKey encryption_key_;
};

// The group "/connectors" on the "/api" group: GET "/", POST "/:slug/connect" and DELETE
// "/:slug/disconnect", the two writes behind RequireUser(kConnectorsAction).
void RegisterConnector(platform::http::RouteGroup& api, ConnectorHandler& handler);

}  // namespace rezaza::server::handlers

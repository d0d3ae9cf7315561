// The connector repository: the connector catalogue (`connector_definitions`, written by
// the catalogue migrations), the user's connections (`user_connections`, at most one per
// connector) and the connectors switched on for each agent session (`session_connectors`).
//
// API keys are stored and returned exactly as the callers give them (sealed "enc:" values);
// the repository never opens them. Deleting a connection leaves the session rows in place;
// the session rows go with their session or their definition.
//
// Errors are "<action>: <cause>" with the texts given per operation. A list whose rows stop
// early with an error returns that error unwrapped (and no rows).
//
// Threads: safe from any thread. Reads hold the Database lock shared and writes hold it
// exclusively for the whole statement and row walk; other processes that share the file are
// ordered by SQLite's own locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/connector.h"

namespace rezaza::database {

class Database;

class ConnectorRepository {
 public:
  explicit ConnectorRepository(Database& db) : db_(db) {}

  // Active definitions by sort order, then name. "failed to query connector definitions:
  // %w", "failed to scan connector definition: %w".
  base::Result<std::vector<ConnectorDefinition>> GetAllConnectorDefinitions();
  // The definition with that slug, active or not. "connector not found: <slug>" when
  // there is none, else "failed to get connector definition: %w".
  base::Result<ConnectorDefinition> GetConnectorDefinition(std::string_view slug);

  // Every connection joined with its definition, by the definition's sort order.
  // "failed to query connections: %w", "failed to scan connection: %w".
  base::Result<std::vector<UserConnection>> GetAllConnections();
  // "connection not found: <id>" when there is none, else "failed to get connection: %w".
  base::Result<UserConnection> GetConnection(std::int64_t id);
  // The connector's connection, or none (no error) when it has none.
  // "failed to get connection by slug: %w".
  base::Result<std::optional<UserConnection>> GetConnectionBySlug(std::string_view slug);
  // Updates the connector's connection (credentials, config, status and account fields;
  // absent ones become NULL) or inserts one; the record's `ID` becomes the row's id. The
  // record's times are neither written nor refreshed. "failed to check existing connection:
  // %w", "failed to update connection: %w", "failed to insert connection: %w".
  base::Status SaveConnection(UserConnection& connection);
  // "failed to delete connection: %w".
  base::Status DeleteConnection(std::int64_t id);
  base::Status DeleteConnectionBySlug(std::string_view slug);
  // Sets `last_used_at` to the current timestamp. "failed to update last_used_at: %w".
  base::Status UpdateConnectionLastUsed(std::int64_t id);

  // Switches the connector on for the session; an existing pair is kept unchanged.
  // "failed to enable connector <slug> for session <id>: %w".
  base::Status EnableSessionConnector(std::string_view session_id, std::string_view slug);
  // "failed to disable connector <slug> for session <id>: %w".
  base::Status DisableSessionConnector(std::string_view session_id, std::string_view slug);
  // The session's connector slugs, oldest first. "failed to get session connectors: %w",
  // "failed to scan connector slug: %w".
  base::Result<std::vector<std::string>> GetSessionConnectorSlugs(std::string_view session_id);
  // The "active" connections of the connectors enabled for the session, joined, by sort
  // order. "failed to get session connections: %w", "failed to scan session connection: %w".
  base::Result<std::vector<UserConnection>> GetSessionConnections(std::string_view session_id);
  // Every active definition, by sort order, with the session's switch and the connection.
  // "failed to get session connectors with status: %w", "failed to scan connector status: %w".
  base::Result<std::vector<SessionConnectorStatus>> GetSessionConnectorsWithStatus(
      std::string_view session_id);
  // "failed to clear session connectors: %w".
  base::Status ClearSessionConnectors(std::string_view session_id);
  // In one statement switches on, for the session, every connector whose connection is
  // "active"; returns how many pairs were added.
  // "failed to enable all active connectors for session <id>: %w".
  base::Result<std::int64_t> EnableAllActiveConnectors(std::string_view session_id);
  // Switches on each listed connector that has an "active" connection, in list order, and
  // returns how many pairs were added (a slug listed twice counts once). An empty list
  // returns 0 without touching the database. The first failure ends the walk:
  // "failed to enable connector <slug> for session <id>: %w".
  base::Result<std::int64_t> EnableSpecificConnectors(std::string_view session_id,
                                                      const std::vector<std::string>& slugs);

 private:
  Database& db_;
};

}  // namespace rezaza::database

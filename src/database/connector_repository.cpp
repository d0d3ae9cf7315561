/*
 * Runs the SQL behind connector definitions, user connections and per-session switches, and turns
 * rows into records. A read takes the shared lock, runs a query and passes its rows to one of the
 * scan helpers, which match columns to fields purely by position. A write takes the exclusive lock
 * and runs its statement, wrapping a failure with the action's text. Session switches and
 * connections are stored independently and meet only through the connector slug, so a switch can
 * outlast its connection and take effect again once an active one is saved.
 */
#include "database/connector_repository.h"

#include <fmt/format.h>

#include "base/try.h"
#include "database/database.h"
#include "database/sql/scan_rows.h"
#include "database/sql/sql_error.h"
#include "database/sql/time_column.h"

namespace rezaza::database {
namespace {

// A macro, not a constant, so that the compiler can join it with the neighbouring literals into
// one string. It carries the column list and the FROM and JOIN, leaving callers to add SELECT in
// front and a WHERE, JOIN or ORDER BY behind; the trailing blank keeps that next keyword apart.
// The inner join drops a connection whose slug has no definition row.
#define RZ_CONNECTION_COLUMNS                                                                \
  "uc.id, uc.connector_slug, uc.api_key, uc.extra_config, uc.status, uc.status_message, "   \
  "uc.external_account_id, uc.external_account_name, uc.created_at, uc.updated_at, "        \
  "uc.last_used_at, cd.name, cd.category, cd.icon, cd.bg_class "                            \
  "FROM user_connections uc JOIN connector_definitions cd ON cd.slug = uc.connector_slug "

// Ends in a blank because callers append their WHERE clause directly. The column order must stay
// that of scanConnectorDefinition.
constexpr std::string_view kConnectorDefinitionColumns =
    "SELECT slug, name, description, category, auth_type, icon, bg_class, sort_order, is_active "
    "FROM connector_definitions ";
constexpr std::string_view kSelectAllConnections =
    "SELECT " RZ_CONNECTION_COLUMNS "ORDER BY cd.sort_order ASC";
constexpr std::string_view kSelectConnectionById = "SELECT " RZ_CONNECTION_COLUMNS "WHERE uc.id = ?";
constexpr std::string_view kSelectConnectionBySlug =
    "SELECT " RZ_CONNECTION_COLUMNS "WHERE uc.connector_slug = ?";
// The status filter hides a switched-on connector while its connection is anything but 'active';
// the session_connectors row itself is not touched.
constexpr std::string_view kSelectSessionConnections =
    "SELECT " RZ_CONNECTION_COLUMNS
    "JOIN session_connectors sc ON sc.connector_slug = uc.connector_slug "
    "WHERE sc.session_id = ? AND uc.status = 'active' ORDER BY cd.sort_order ASC";

#undef RZ_CONNECTION_COLUMNS

// Positional: a column added to or moved in kConnectorDefinitionColumns needs the same change
// here.
base::Status scanConnectorDefinition(const sql::RowReader& row, ConnectorDefinition& d) {
  return row.Scan(d.Slug, d.Name, d.Description, d.Category, d.AuthType, d.Icon, d.BgClass,
                  d.SortOrder, d.IsActive);
}

// Reads the 15 columns of RZ_CONNECTION_COLUMNS in order: eleven from the connection, then name,
// category, icon and bg_class from the definition. Every query passed to this helper has to use
// that macro.
base::Status scanUserConnection(const sql::RowReader& row, UserConnection& c) {
  return row.Scan(c.ID, c.ConnectorSlug, c.APIKey, c.ExtraConfig, c.Status, c.StatusMessage,
                  c.ExternalAccountID, c.ExternalAccountName, c.CreatedAt, c.UpdatedAt,
                  c.LastUsedAt, c.ConnectorName, c.ConnectorCategory, c.ConnectorIcon,
                  c.ConnectorBgClass);
}

// Matches the select list in GetSessionConnectorsWithStatus. The seventh and eighth columns are IS
// NOT NULL tests, so they arrive as 0 or 1; the ninth is NULL when the connector has no
// connection.
base::Status scanSessionConnectorStatus(const sql::RowReader& row, SessionConnectorStatus& s) {
  return row.Scan(s.Slug, s.Name, s.Description, s.Category, s.Icon, s.BgClass, s.IsEnabled,
                  s.IsConnected, s.ConnectionStatus);
}

// Shared by the single and the list form of enabling, so both report a failure with the same text.
// The slug comes first here, while the callers' own parameters start with the session.
std::string enableConnectorAction(std::string_view slug, std::string_view session_id) {
  return fmt::format("failed to enable connector {} for session {}", slug, session_id);
}

// Adds the pair only while the connector has an "active" connection.
constexpr std::string_view kEnableIfActive =
    "INSERT OR IGNORE INTO session_connectors (session_id, connector_slug, created_at) "
    "SELECT ?, connector_slug, CURRENT_TIMESTAMP FROM user_connections "
    "WHERE connector_slug = ? AND status = 'active'";

}  // namespace

base::Result<std::vector<ConnectorDefinition>> ConnectorRepository::GetAllConnectorDefinitions() {
  // Declared before the rows, so it is destroyed after them: the lock still covers the whole row
  // walk inside ScanAll. The other list reads depend on the same order.
  auto lock = db_.ReadLock();
  sql::Rows rows = RZ_TRY_WRAP(db_.GetDB().Query(std::string(kConnectorDefinitionColumns) +
                                            "WHERE is_active = 1 ORDER BY sort_order ASC, name ASC"),
                          "failed to query connector definitions");
  return sql::ScanAll<ConnectorDefinition>(rows, scanConnectorDefinition,
                                      "failed to scan connector definition");
}

base::Result<ConnectorDefinition> ConnectorRepository::GetConnectorDefinition(std::string_view slug) {
  auto lock = db_.ReadLock();
  // A missing row arrives as an empty optional, not as an error, which is what lets the "not
  // found" text below differ from a failed query.
  auto definition = RZ_TRY_WRAP(
      sql::ScanOptionalRow<ConnectorDefinition>(
          db_.GetDB().QueryRow(std::string(kConnectorDefinitionColumns) + "WHERE slug = ?", slug),
          scanConnectorDefinition),
      "failed to get connector definition");
  if (!definition) return base::Errorf("connector not found: {}", slug);
  // Moves the record out of the optional rather than copying its strings.
  return *std::move(definition);
}

// Connections of inactive definitions are listed too, since the query has no is_active filter.
// Definitions with an equal sort_order come in no fixed relative order.
base::Result<std::vector<UserConnection>> ConnectorRepository::GetAllConnections() {
  auto lock = db_.ReadLock();
  sql::Rows rows = RZ_TRY_WRAP(db_.GetDB().Query(kSelectAllConnections), "failed to query connections");
  return sql::ScanAll<UserConnection>(rows, scanUserConnection, "failed to scan connection");
}

base::Result<UserConnection> ConnectorRepository::GetConnection(std::int64_t id) {
  auto lock = db_.ReadLock();
  auto connection = RZ_TRY_WRAP(
      sql::ScanOptionalRow<UserConnection>(db_.GetDB().QueryRow(kSelectConnectionById, id),
                                      scanUserConnection),
      "failed to get connection");
  if (!connection) return base::Errorf("connection not found: {}", id);
  return *std::move(connection);
}

// Hands the optional straight to the caller, because a connector without a connection is an
// ordinary answer here, unlike in GetConnection.
base::Result<std::optional<UserConnection>> ConnectorRepository::GetConnectionBySlug(
    std::string_view slug) {
  auto lock = db_.ReadLock();
  return RZ_TRY_WRAP(
      sql::ScanOptionalRow<UserConnection>(db_.GetDB().QueryRow(kSelectConnectionBySlug, slug),
                                      scanUserConnection),
      "failed to get connection by slug");
}

// Looks the row up by slug, then updates or inserts; the ID passed in is ignored and overwritten.
// For example, a first save that inserts row 7 sets ID to 7, and a later save for the same slug
// finds row 7 and updates it. The exclusive lock spans both steps, so no other thread using this
// lock can insert the same slug between them.
base::Status ConnectorRepository::SaveConnection(UserConnection& c) {
  auto lock = db_.WriteLock();
  sql::Pool& pool = db_.GetDB();
  auto existing = pool.QueryRow("SELECT id FROM user_connections WHERE connector_slug = ?",
                                c.ConnectorSlug);
  if (existing) {
    const auto id = RZ_TRY_WRAP(existing->Get<std::int64_t>(0), "failed to check existing connection");
    // Leaves created_at and last_used_at as they were, so saving new credentials keeps the
    // connection's history.
    RZ_TRY_WRAP(pool.Exec("UPDATE user_connections SET api_key = ?, extra_config = ?, status = ?, "
                          "status_message = ?, external_account_id = ?, external_account_name = ?, "
                          "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                          c.APIKey, c.ExtraConfig, c.Status, c.StatusMessage, c.ExternalAccountID,
                          c.ExternalAccountName, id),
                "failed to update connection");
    c.ID = id;
    return base::OkStatus();
  }
  // Only "no rows" proves that the connector has no connection yet. After another error the row
  // may well exist, so the insert must not be tried.
  if (!sql::IsNoRows(existing.error())) {
    return base::Wrap(std::move(existing).error(), "failed to check existing connection");
  }
  const sql::ExecResult inserted = RZ_TRY_WRAP(
      pool.Exec("INSERT INTO user_connections (connector_slug, api_key, extra_config, status, "
                "status_message, external_account_id, external_account_name, created_at, "
                "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
                c.ConnectorSlug, c.APIKey, c.ExtraConfig, c.Status, c.StatusMessage,
                c.ExternalAccountID, c.ExternalAccountName),
      "failed to insert connection");
  // The id is read from the insert's own result, so no second query is needed to find the new row.
  c.ID = inserted.last_insert_id;
  return base::OkStatus();
}

// An id that matches nothing deletes no row and still returns OK. Session switches for the slug
// stay, so GetSessionConnectorSlugs goes on listing it while GetSessionConnections no longer
// returns it.
base::Status ConnectorRepository::DeleteConnection(std::int64_t id) {
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec("DELETE FROM user_connections WHERE id = ?", id),
              "failed to delete connection");
  return base::OkStatus();
}

base::Status ConnectorRepository::DeleteConnectionBySlug(std::string_view slug) {
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec("DELETE FROM user_connections WHERE connector_slug = ?", slug),
              "failed to delete connection");
  return base::OkStatus();
}

// Does not change updated_at, which therefore keeps marking the last save and not the last use. An
// unknown id is no error.
base::Status ConnectorRepository::UpdateConnectionLastUsed(std::int64_t id) {
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec(
                  "UPDATE user_connections SET last_used_at = CURRENT_TIMESTAMP WHERE id = ?", id),
              "failed to update last_used_at");
  return base::OkStatus();
}

// Does not look at user_connections, so a connector can be switched on before it has a connection.
// An ignored duplicate keeps its first created_at and with it its place in
// GetSessionConnectorSlugs. SQLite's OR IGNORE does not cover foreign key violations; those still
// come back as errors.
base::Status ConnectorRepository::EnableSessionConnector(std::string_view session_id,
                                                         std::string_view slug) {
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec("INSERT OR IGNORE INTO session_connectors (session_id, "
                               "connector_slug, created_at) VALUES (?, ?, CURRENT_TIMESTAMP)",
                               session_id, slug),
              enableConnectorAction(slug, session_id));
  return base::OkStatus();
}

// Removing a pair that is not there returns OK. Enabling the connector again later makes a new row
// with a new created_at, which moves the slug behind the older ones.
base::Status ConnectorRepository::DisableSessionConnector(std::string_view session_id,
                                                          std::string_view slug) {
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec(
                  "DELETE FROM session_connectors WHERE session_id = ? AND connector_slug = ?",
                  session_id, slug),
              fmt::format("failed to disable connector {} for session {}", slug, session_id));
  return base::OkStatus();
}

base::Result<std::vector<std::string>> ConnectorRepository::GetSessionConnectorSlugs(
    std::string_view session_id) {
  auto lock = db_.ReadLock();
  // CURRENT_TIMESTAMP has a resolution of one second, so pairs added in quick succession often
  // share a created_at; the id then keeps them in insertion order.
  sql::Rows rows = RZ_TRY_WRAP(db_.GetDB().Query("SELECT connector_slug FROM session_connectors "
                                            "WHERE session_id = ? ORDER BY created_at ASC, id ASC",
                                            session_id),
                          "failed to get session connectors");
  return sql::ScanAll<std::string>(
      rows, [](const sql::RowReader& row, std::string& slug) { return row.Scan(slug); },
      "failed to scan connector slug");
}

base::Result<std::vector<UserConnection>> ConnectorRepository::GetSessionConnections(
    std::string_view session_id) {
  auto lock = db_.ReadLock();
  sql::Rows rows = RZ_TRY_WRAP(db_.GetDB().Query(kSelectSessionConnections, session_id),
                          "failed to get session connections");
  return sql::ScanAll<UserConnection>(rows, scanUserConnection, "failed to scan session connection");
}

base::Result<std::vector<SessionConnectorStatus>>
ConnectorRepository::GetSessionConnectorsWithStatus(std::string_view session_id) {
  auto lock = db_.ReadLock();
  // The session test belongs in the ON clause: in the WHERE clause it would drop every definition
  // the session has not switched on. With LEFT JOINs, a connector that is connected but switched
  // off gives 0, 1 and its status, and one with neither gives 0, 0 and NULL. There is one row per
  // definition as long as a slug has at most one connection.
  sql::Rows rows = RZ_TRY_WRAP(
      db_.GetDB().Query(
          "SELECT cd.slug, cd.name, cd.description, cd.category, cd.icon, cd.bg_class, "
          "sc.id IS NOT NULL, uc.id IS NOT NULL, uc.status "
          "FROM connector_definitions cd "
          "LEFT JOIN session_connectors sc ON sc.connector_slug = cd.slug AND sc.session_id = ? "
          "LEFT JOIN user_connections uc ON uc.connector_slug = cd.slug "
          "WHERE cd.is_active = 1 ORDER BY cd.sort_order ASC",
          session_id),
      "failed to get session connectors with status");
  return sql::ScanAll<SessionConnectorStatus>(rows, scanSessionConnectorStatus,
                                         "failed to scan connector status");
}

base::Status ConnectorRepository::ClearSessionConnectors(std::string_view session_id) {
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec("DELETE FROM session_connectors WHERE session_id = ?", session_id),
              "failed to clear session connectors");
  return base::OkStatus();
}

// Ignored duplicates do not count as affected rows: with three active connections, one of them
// already switched on for the session, the result is 2.
base::Result<std::int64_t> ConnectorRepository::EnableAllActiveConnectors(
    std::string_view session_id) {
  auto lock = db_.WriteLock();
  const sql::ExecResult res = RZ_TRY_WRAP(
      db_.GetDB().Exec("INSERT OR IGNORE INTO session_connectors (session_id, connector_slug, "
                       "created_at) SELECT ?, connector_slug, CURRENT_TIMESTAMP "
                       "FROM user_connections WHERE status = 'active'",
                       session_id),
      fmt::format("failed to enable all active connectors for session {}", session_id));
  return res.rows_affected;
}

base::Result<std::int64_t> ConnectorRepository::EnableSpecificConnectors(
    std::string_view session_id, const std::vector<std::string>& slugs) {
  // Returns before the lock is requested, so an empty list never waits for other work on the
  // database.
  if (slugs.empty()) return std::int64_t{0};
  auto lock = db_.WriteLock();
  std::int64_t added = 0;
  // One lock covers the whole loop, so threads that take it see either none of the list or the
  // finished walk. Each insert is a statement of its own, and pairs added before a failure stay
  // although the caller gets the error and no count.
  for (const std::string& slug : slugs) {
    const sql::ExecResult res = RZ_TRY_WRAP(db_.GetDB().Exec(kEnableIfActive, session_id, slug),
                                       enableConnectorAction(slug, session_id));
    // Adds 1 for a new pair and 0 for a slug that is already on or has no active connection. For
    // the list a, b, a with only a active and not yet on, the sum is 1 + 0 + 0 = 1.
    added += res.rows_affected;
  }
  return added;
}

}  // namespace rezaza::database

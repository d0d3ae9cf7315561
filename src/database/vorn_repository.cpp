/*
 * Keeps vorn OAuth clients, connections, refresh leases and session bindings in SQLite, plus one
 * marker row in `user_connections` that shows the connector as connected. Each repository
 * operation holds Database's read or write lock while it runs its statement; deleting a connection
 * needs two, joined in a transaction. A token refresh first calls AcquireVornRefreshLease, then
 * ends with UpdateVornTokens under the same owner, or with ReleaseVornRefreshLease when there are
 * no new tokens to store. Times cross the SQL boundary as whole seconds.
 */
#include "database/vorn_repository.h"

#include "base/try.h"
#include "database/database.h"
#include "database/sql/scan_rows.h"
#include "database/sql/sql_error.h"

namespace rezaza::database {
namespace {

// Shared by EnsureVornConnectorMarker and ClearLegacyVornKey, so a fresh marker and a converted
// key row carry the same configuration and message.
constexpr std::string_view kVornMarkerExtraConfig = R"({"mode":"oauth"})";
constexpr std::string_view kVornMarkerStatusMessage = "Connected with OAuth";

// Ends in a space because callers append their WHERE or ORDER BY directly. A column added here
// needs its target at the same position in scanVornConnection.
constexpr std::string_view kVornConnectionColumns =
    "SELECT id, host, issuer, resource, client_id, redirect_uri, token_endpoint, "
    "revocation_endpoint, access_token, refresh_token, access_expires_at, scopes, "
    "workspace_name, app_subdomain, app_name, status, status_message, last_used_at, "
    "created_at, updated_at FROM vorn_connections ";

// Unix seconds of a time, 0 for the zero time.
std::int64_t vornSeconds(const base::Time& t) { return t.IsZero() ? 0 : t.Unix(); }
// The local time of stored Unix seconds, the zero time for 0.
base::Time vornTime(std::int64_t seconds) { return seconds == 0 ? base::Time() : base::Unix(seconds); }

// Reads one connection in the column order of kVornConnectionColumns from any row.
base::Status scanVornConnection(const sql::RowReader& row, VornConnection& c) {
  // Times are read as integers first, because a stored 0 has to become the zero time and not the
  // start of 1970.
  std::int64_t expires = 0, last_used = 0, created = 0, updated = 0;
  RZ_TRY(row.Scan(c.ID, c.Host, c.Issuer, c.Resource, c.ClientID, c.RedirectURI, c.TokenEndpoint,
                  c.RevocationEndpoint, c.AccessToken, c.RefreshToken, expires, c.Scopes,
                  c.WorkspaceName, c.AppSubdomain, c.AppName, c.Status, c.StatusMessage,
                  last_used, created, updated));
  c.AccessExpiresAt = vornTime(expires);
  c.LastUsedAt = vornTime(last_used);
  c.CreatedAt = vornTime(created);
  c.UpdatedAt = vornTime(updated);
  return base::OkStatus();
}

// Follows the thirteen columns selected in GetVornOAuthClient; the two must change together.
base::Status scanVornOAuthClient(const sql::RowReader& row, VornOAuthClient& c) {
  std::int64_t created = 0;
  RZ_TRY(row.Scan(c.ID, c.Host, c.RedirectKey, c.RedirectURI, c.ClientID, c.Issuer, c.Resource,
                  c.AuthorizationEndpoint, c.TokenEndpoint, c.RevocationEndpoint,
                  c.RegistrationEndpoint, c.ScopesSupported, created));
  c.CreatedAt = vornTime(created);
  return base::OkStatus();
}

}  // namespace

base::Error ErrVornConnectionNotFound() {
  return base::Error::OfKind(kVornConnectionNotFoundKind, "vorn connection not found");
}

// Tests the error's kind and not its text, so the message can be reworded without breaking
// callers.
bool IsVornConnectionNotFound(const base::Error& err) {
  return base::HasKind(err, kVornConnectionNotFoundKind);
}

// Uses clock_ when one is set and the system time otherwise. Fractions of a second are dropped.
std::int64_t VornRepository::nowUnix() const {
  return (clock_ ? clock_() : base::Time::Now()).Unix();
}

base::Result<std::optional<VornOAuthClient>> VornRepository::GetVornOAuthClient(
    std::string_view host, std::string_view redirect_key) {
  auto lock = db_.ReadLock();
  auto row = db_.GetDB().QueryRow(
      "SELECT id, host, redirect_key, redirect_uri, client_id, issuer, resource, "
      "authorization_endpoint, token_endpoint, revocation_endpoint, registration_endpoint, "
      "scopes_supported, created_at FROM vorn_oauth_clients WHERE host = ? AND redirect_key = ?",
      host, redirect_key);
  // A missing registration is an absent optional, not an error; only real failures get the context
  // text.
  return RZ_TRY_WRAP(sql::ScanOptionalRow<VornOAuthClient>(std::move(row), scanVornOAuthClient),
                     "get vorn oauth client");
}

base::Status VornRepository::SaveVornOAuthClient(VornOAuthClient& c) {
  // The time is built from whole seconds, so the caller's record equals what a later read returns.
  // It is set before the write and stays set if the write fails.
  if (c.CreatedAt.IsZero()) c.CreatedAt = base::Unix(nowUnix());
  auto lock = db_.WriteLock();
  // RETURNING gives the row's id whether it was inserted or updated.
  sql::Row row = RZ_TRY_WRAP(
      db_.GetDB().QueryRow(
          "INSERT INTO vorn_oauth_clients (host, redirect_key, redirect_uri, client_id, issuer, "
          "resource, authorization_endpoint, token_endpoint, revocation_endpoint, "
          "registration_endpoint, scopes_supported, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(host, redirect_key) DO UPDATE SET redirect_uri = excluded.redirect_uri, "
          "client_id = excluded.client_id, issuer = excluded.issuer, "
          "resource = excluded.resource, authorization_endpoint = excluded.authorization_endpoint, "
          "token_endpoint = excluded.token_endpoint, "
          "revocation_endpoint = excluded.revocation_endpoint, "
          "registration_endpoint = excluded.registration_endpoint, "
          "scopes_supported = excluded.scopes_supported, created_at = excluded.created_at "
          "RETURNING id",
          c.Host, c.RedirectKey, c.RedirectURI, c.ClientID, c.Issuer, c.Resource,
          c.AuthorizationEndpoint, c.TokenEndpoint, c.RevocationEndpoint, c.RegistrationEndpoint,
          c.ScopesSupported, vornSeconds(c.CreatedAt)),
      "save vorn oauth client");
  c.ID = RZ_TRY_WRAP(row.Get<std::int64_t>(0), "save vorn oauth client");
  return base::OkStatus();
}

// Succeeds when nothing matches. Connections made with this client stay;
// CountVornConnectionsForClient tells whether there are any.
base::Status VornRepository::DeleteVornOAuthClient(std::string_view host,
                                                   std::string_view redirect_key) {
  auto lock = db_.WriteLock();
  RZ_TRY(db_.GetDB().Exec("DELETE FROM vorn_oauth_clients WHERE host = ? AND redirect_key = ?",
                          host, redirect_key));
  return base::OkStatus();
}

// Matches on host and client id because a connection row has no redirect key. Connections of every
// status count, revoked ones included.
base::Result<std::int64_t> VornRepository::CountVornConnectionsForClient(std::string_view host,
                                                                         std::string_view client_id) {
  auto lock = db_.ReadLock();
  sql::Row row = RZ_TRY(db_.GetDB().QueryRow(
      "SELECT COUNT(*) FROM vorn_connections WHERE host = ? AND client_id = ?", host, client_id));
  return row.Get<std::int64_t>(0);
}

// Overwrites both times in the caller's record and fills an empty status with "active", so the
// record matches the new row. `ID` is set only after the insert succeeds; on failure the other
// changes remain.
base::Status VornRepository::CreateVornConnection(VornConnection& c) {
  const std::int64_t now = nowUnix();
  c.CreatedAt = base::Unix(now);
  c.UpdatedAt = c.CreatedAt;
  if (c.Status.empty()) c.Status = "active";
  auto lock = db_.WriteLock();
  const sql::ExecResult res = RZ_TRY_WRAP(
      db_.GetDB().Exec(
          "INSERT INTO vorn_connections (host, issuer, resource, client_id, redirect_uri, "
          "token_endpoint, revocation_endpoint, access_token, refresh_token, access_expires_at, "
          "scopes, workspace_name, app_subdomain, app_name, status, status_message, "
          "last_used_at, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          c.Host, c.Issuer, c.Resource, c.ClientID, c.RedirectURI, c.TokenEndpoint,
          c.RevocationEndpoint, c.AccessToken, c.RefreshToken, vornSeconds(c.AccessExpiresAt),
          c.Scopes, c.WorkspaceName, c.AppSubdomain, c.AppName, c.Status, c.StatusMessage,
          vornSeconds(c.LastUsedAt), now, now),
      "create vorn connection");
  c.ID = res.last_insert_id;
  return base::OkStatus();
}

base::Result<VornConnection> VornRepository::GetVornConnection(std::int64_t id) {
  auto lock = db_.ReadLock();
  auto connection = RZ_TRY_WRAP(
      sql::ScanOptionalRow<VornConnection>(
          db_.GetDB().QueryRow(std::string(kVornConnectionColumns) + "WHERE id = ?", id),
          scanVornConnection),
      "get vorn connection");
  // Here a missing row is an error, unlike in GetVornOAuthClient, so a caller can tell it apart
  // with IsVornConnectionNotFound.
  if (!connection) return ErrVornConnectionNotFound();
  return *std::move(connection);
}

base::Result<std::vector<VornConnection>> VornRepository::ListVornConnections() {
  auto lock = db_.ReadLock();
  // A connection never used has `last_used_at` 0 and sorts after the used ones. With A used at 50,
  // B unused and created at 90, and C unused and created at 80, the order is A, B, C. The id
  // settles ties within one second, which keeps the order stable between calls.
  sql::Rows rows = RZ_TRY_WRAP(
      db_.GetDB().Query(std::string(kVornConnectionColumns) +
                        "ORDER BY last_used_at DESC, created_at DESC, id DESC"),
      "list vorn connections");
  return sql::ScanAll<VornConnection>(rows, scanVornConnection, "scan vorn connection");
}

base::Result<std::int64_t> VornRepository::CountVornConnections() {
  auto lock = db_.ReadLock();
  sql::Row row = RZ_TRY(db_.GetDB().QueryRow("SELECT COUNT(*) FROM vorn_connections"));
  return row.Get<std::int64_t>(0);
}

// Stores the result of a refresh, makes the connection active again and gives up the caller's
// lease in the same statement, so no moment exists with new tokens and a lease still held. If
// `lease_owner` is "p1" and the row says "p1", the lease becomes '' and 0; if the row says "p2",
// that lease stays. Empty `scopes` keep the stored ones, which is why the value is bound twice.
base::Status VornRepository::UpdateVornTokens(std::int64_t id, std::string_view access_token,
                                              std::string_view refresh_token,
                                              const base::Time& access_expires_at,
                                              std::string_view scopes,
                                              std::string_view lease_owner) {
  const std::int64_t now = nowUnix();
  auto lock = db_.WriteLock();
  // Every right-hand side reads the row as it was, so both lease columns test the old owner.
  const sql::ExecResult res = RZ_TRY_WRAP(
      db_.GetDB().Exec(
          "UPDATE vorn_connections SET access_token = ?, refresh_token = ?, "
          "access_expires_at = ?, scopes = CASE WHEN ? <> '' THEN ? ELSE scopes END, "
          "status = 'active', status_message = '', "
          "refresh_lease_owner = CASE WHEN refresh_lease_owner = ? THEN '' ELSE refresh_lease_owner END, "
          "refresh_lease_until = CASE WHEN refresh_lease_owner = ? THEN 0 ELSE refresh_lease_until END, "
          "updated_at = ? WHERE id = ?",
          access_token, refresh_token, vornSeconds(access_expires_at), scopes, scopes, lease_owner,
          lease_owner, now, id),
      "update vorn tokens");
  // SQLite counts matched rows even when their values do not change, so 0 means that the id does
  // not exist.
  if (res.rows_affected == 0) return ErrVornConnectionNotFound();
  return base::OkStatus();
}

// Puts the result of a new authorisation on an existing row, found by `c.ID`. Unlike
// UpdateVornTokens it writes empty scopes too and drops the lease whoever holds it, since a
// refresh under way belongs to the old tokens. Workspace and app names, last use and creation time
// keep their stored values, and `c.Status` is not read.
base::Status VornRepository::ReplaceVornConnectionAuth(const VornConnection& c) {
  const std::int64_t now = nowUnix();
  auto lock = db_.WriteLock();
  const sql::ExecResult res = RZ_TRY_WRAP(
      db_.GetDB().Exec(
          "UPDATE vorn_connections SET host = ?, issuer = ?, resource = ?, client_id = ?, "
          "redirect_uri = ?, token_endpoint = ?, revocation_endpoint = ?, access_token = ?, "
          "refresh_token = ?, access_expires_at = ?, scopes = ?, status = 'active', "
          "status_message = '', refresh_lease_owner = '', refresh_lease_until = 0, "
          "updated_at = ? WHERE id = ?",
          c.Host, c.Issuer, c.Resource, c.ClientID, c.RedirectURI, c.TokenEndpoint,
          c.RevocationEndpoint, c.AccessToken, c.RefreshToken, vornSeconds(c.AccessExpiresAt),
          c.Scopes, now, c.ID),
      "replace vorn connection auth");
  if (res.rows_affected == 0) return ErrVornConnectionNotFound();
  return base::OkStatus();
}

base::Status VornRepository::SetVornConnectionStatus(std::int64_t id, std::string_view status,
                                                     std::string_view message, bool wipe_tokens) {
  const std::int64_t now = nowUnix();
  auto lock = db_.WriteLock();
  // Both branches drop the lease, so another owner can take it at once. Wiping also sets the
  // expiry to 0, which reads back as the zero time. An unknown id changes nothing and still
  // succeeds, in contrast to the two updates above.
  if (wipe_tokens) {
    RZ_TRY_WRAP(db_.GetDB().Exec(
                    "UPDATE vorn_connections SET status = ?, status_message = ?, "
                    "refresh_lease_owner = '', refresh_lease_until = 0, access_token = '', "
                    "refresh_token = '', access_expires_at = 0, updated_at = ? WHERE id = ?",
                    status, message, now, id),
                "set vorn connection status");
  } else {
    RZ_TRY_WRAP(db_.GetDB().Exec(
                    "UPDATE vorn_connections SET status = ?, status_message = ?, "
                    "refresh_lease_owner = '', refresh_lease_until = 0, updated_at = ? WHERE id = ?",
                    status, message, now, id),
                "set vorn connection status");
  }
  return base::OkStatus();
}

// An empty argument means "keep what is stored": ("Team", "", "") changes only the workspace name.
// `updated_at` moves even when all three are empty. A name therefore cannot be cleared through
// this method.
base::Status VornRepository::UpdateVornConnectionInfo(std::int64_t id,
                                                      std::string_view workspace_name,
                                                      std::string_view app_subdomain,
                                                      std::string_view app_name) {
  const std::int64_t now = nowUnix();
  auto lock = db_.WriteLock();
  RZ_TRY(db_.GetDB().Exec(
      "UPDATE vorn_connections SET "
      "workspace_name = CASE WHEN ? <> '' THEN ? ELSE workspace_name END, "
      "app_subdomain = CASE WHEN ? <> '' THEN ? ELSE app_subdomain END, "
      "app_name = CASE WHEN ? <> '' THEN ? ELSE app_name END, updated_at = ? WHERE id = ?",
      workspace_name, workspace_name, app_subdomain, app_subdomain, app_name, app_name, now, id));
  return base::OkStatus();
}

// Leaves `updated_at` alone, so that column tells of changes and not of use. The new time moves
// the connection towards the front of ListVornConnections.
base::Status VornRepository::TouchVornConnection(std::int64_t id) {
  const std::int64_t now = nowUnix();
  auto lock = db_.WriteLock();
  RZ_TRY(db_.GetDB().Exec("UPDATE vorn_connections SET last_used_at = ? WHERE id = ?", now, id));
  return base::OkStatus();
}

base::Status VornRepository::DeleteVornConnection(std::int64_t id) {
  auto lock = db_.WriteLock();
  // An immediate transaction takes SQLite's write lock at the start, so a competing writer is met
  // here and not between the two deletions. Neither deletion lasts unless Commit is reached; an
  // error on the way returns before it.
  sql::Tx tx = RZ_TRY(db_.GetDB().Begin(sql::TxMode::kImmediate));
  // Without this, sessions would stay bound to an id that no longer exists; afterwards
  // GetVornSessionBinding reports 0 for them.
  RZ_TRY_WRAP(tx.Exec("DELETE FROM vorn_session_bindings WHERE connection_id = ?", id),
              "delete vorn bindings");
  RZ_TRY_WRAP(tx.Exec("DELETE FROM vorn_connections WHERE id = ?", id), "delete vorn connection");
  return tx.Commit();
}

// Tries once and does not wait: false means that another owner holds the lease or that the id is
// unknown. The current owner can call again to extend its lease.
base::Result<bool> VornRepository::AcquireVornRefreshLease(std::int64_t id, std::string_view owner,
                                                           base::Duration ttl) {
  // One clock reading serves both values. The ttl is added before the fraction is cut off: at
  // 1000.6 with half a second, `until` is 1001, where adding to the cut value would give 1000.
  const base::Time now_time = clock_ ? clock_() : base::Time::Now();
  const std::int64_t now = now_time.Unix();
  const std::int64_t until = now_time.Add(ttl).Unix();
  auto lock = db_.WriteLock();
  // The condition and the write are one statement: of two processes racing for the same
  // row, SQLite lets only one change it.
  const sql::ExecResult res = RZ_TRY_WRAP(
      db_.GetDB().Exec(
          "UPDATE vorn_connections SET refresh_lease_owner = ?, refresh_lease_until = ? "
          "WHERE id = ? AND (refresh_lease_until < ? OR refresh_lease_owner = '' "
          "OR refresh_lease_owner = ?)",
          owner, until, id, now, owner),
      "acquire vorn refresh lease");
  // The comparison with `until` is strict. A lease taken at 1000 for 30 seconds runs until 1030;
  // another owner is still refused at 1030 and gets it at 1031.
  return res.rows_affected == 1;
}

// The owner test matters when a lease has expired and been taken over: a late release by the
// former owner then matches no row and leaves the new lease in place. That case also returns
// success.
base::Status VornRepository::ReleaseVornRefreshLease(std::int64_t id, std::string_view owner) {
  auto lock = db_.WriteLock();
  RZ_TRY(db_.GetDB().Exec("UPDATE vorn_connections SET refresh_lease_owner = '', "
                          "refresh_lease_until = 0 WHERE id = ? AND refresh_lease_owner = ?",
                          id, owner));
  return base::OkStatus();
}

// A session has at most one binding, so binding it again replaces the connection and does not add
// a row.
base::Status VornRepository::BindVornSession(std::string_view session_id,
                                             std::int64_t connection_id) {
  const std::int64_t now = nowUnix();
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec(
                  "INSERT INTO vorn_session_bindings (session_id, connection_id, updated_at) "
                  "VALUES (?, ?, ?) ON CONFLICT(session_id) DO UPDATE SET "
                  "connection_id = excluded.connection_id, updated_at = excluded.updated_at",
                  session_id, connection_id, now),
              "bind vorn session");
  return base::OkStatus();
}

base::Status VornRepository::UnbindVornSession(std::string_view session_id) {
  auto lock = db_.WriteLock();
  RZ_TRY(db_.GetDB().Exec("DELETE FROM vorn_session_bindings WHERE session_id = ?", session_id));
  return base::OkStatus();
}

base::Result<std::int64_t> VornRepository::GetVornSessionBinding(std::string_view session_id) {
  auto lock = db_.ReadLock();
  auto row = db_.GetDB().QueryRow(
      "SELECT connection_id FROM vorn_session_bindings WHERE session_id = ?", session_id);
  // An unbound session is an ordinary answer, reported as id 0, so callers must test for 0 before
  // using the result as a connection id. Other errors are passed on.
  if (!row) {
    if (sql::IsNoRows(row.error())) return std::int64_t{0};
    return std::move(row).error();
  }
  return row->Get<std::int64_t>(0);
}

base::Result<std::map<std::string, std::int64_t>> VornRepository::ListVornSessionBindings() {
  auto lock = db_.ReadLock();
  sql::Rows rows = RZ_TRY(db_.GetDB().Query("SELECT session_id, connection_id FROM vorn_session_bindings"));
  std::map<std::string, std::int64_t> out;
  for (const sql::RowReader& row : rows) {
    std::string session_id;
    std::int64_t connection_id = 0;
    RZ_TRY(row.Scan(session_id, connection_id));
    out.emplace(std::move(session_id), connection_id);
  }
  // The loop also ends when reading fails midway; this check keeps a partial map from being
  // returned as complete.
  RZ_TRY(rows.Err());
  return out;
}

base::Result<bool> VornRepository::SessionHasConnectorEnabled(std::string_view session_id,
                                                              std::string_view slug) {
  auto lock = db_.ReadLock();
  // EXISTS yields exactly one row holding 0 or 1, so the no-rows error cannot arise for a session
  // without the connector.
  sql::Row row = RZ_TRY(db_.GetDB().QueryRow(
      "SELECT EXISTS (SELECT 1 FROM session_connectors WHERE session_id = ? AND connector_slug = ?)",
      session_id, slug));
  return row.Get<bool>(0);
}

// Reads which sessions have the connector switched on, which is kept apart from the bindings: a
// session can be listed here and have no connection bound. The order is unspecified.
base::Result<std::vector<std::string>> VornRepository::SessionsWithConnectorEnabled(
    std::string_view slug) {
  auto lock = db_.ReadLock();
  sql::Rows rows = RZ_TRY(db_.GetDB().Query(
      "SELECT session_id FROM session_connectors WHERE connector_slug = ?", slug));
  std::vector<std::string> out;
  for (const sql::RowReader& row : rows) out.push_back(RZ_TRY(row.Get<std::string>(0)));
  RZ_TRY(rows.Err());
  return out;
}

base::Status VornRepository::EnsureVornConnectorMarker() {
  auto lock = db_.WriteLock();
  // Test and insert are one statement, so repeated calls leave a single marker. A row already
  // there for the slug stays as it is, even with an API key in it. Times in this table are
  // SQLite's UTC text, not the Unix seconds of the vorn tables.
  RZ_TRY_WRAP(db_.GetDB().Exec(
                  "INSERT INTO user_connections (connector_slug, api_key, extra_config, status, "
                  "status_message, created_at, updated_at) "
                  "SELECT ?, NULL, ?, 'active', ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP "
                  "WHERE NOT EXISTS (SELECT 1 FROM user_connections WHERE connector_slug = ?)",
                  kVornConnectorSlug, kVornMarkerExtraConfig, kVornMarkerStatusMessage,
                  kVornConnectorSlug),
              "ensure vorn connector marker");
  return base::OkStatus();
}

base::Status VornRepository::RemoveVornConnectorMarkerIfUnused() {
  auto lock = db_.WriteLock();
  // Two conditions protect the row: one that holds an API key stays, and so does the marker while
  // any connection exists, whatever its status. Called after DeleteVornConnection, it removes the
  // marker once the last connection is gone.
  RZ_TRY(db_.GetDB().Exec(
      "DELETE FROM user_connections WHERE connector_slug = ? AND (api_key IS NULL OR api_key = '') "
      "AND NOT EXISTS (SELECT 1 FROM vorn_connections)",
      kVornConnectorSlug));
  return base::OkStatus();
}

// Turns a row that held an API key into the marker that EnsureVornConnectorMarker would insert,
// keeping its creation time. It adds no row when the slug has none. With the key gone,
// RemoveVornConnectorMarkerIfUnused can later delete the row.
base::Status VornRepository::ClearLegacyVornKey() {
  auto lock = db_.WriteLock();
  RZ_TRY(db_.GetDB().Exec(
      "UPDATE user_connections SET api_key = NULL, extra_config = ?, status = 'active', "
      "status_message = ?, updated_at = CURRENT_TIMESTAMP WHERE connector_slug = ?",
      kVornMarkerExtraConfig, kVornMarkerStatusMessage, kVornConnectorSlug));
  return base::OkStatus();
}

}  // namespace rezaza::database

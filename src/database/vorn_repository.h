// The vorn repository: what the vorn connector keeps across restarts and shares between the
// processes that open the file: its OAuth client registrations (`vorn_oauth_clients`), the
// user's connections with their sealed tokens (`vorn_connections`), which connection each
// agent session uses (`vorn_session_bindings`), and the keyless marker row that makes the
// vorn connector appear connected in `user_connections`.
//
// Every time column holds whole Unix seconds, 0 for "not set"; "now" below is the current
// time in whole seconds.
//
// The refresh lease lets exactly one process at a time refresh a connection's tokens: the
// test and the write are one conditional UPDATE on the shared file, so two processes can
// never both win. A lease ends with ReleaseVornRefreshLease of its holder, UpdateVornTokens
// called with the holder as owner, ReplaceVornConnectionAuth and SetVornConnectionStatus
// (whoever holds it), or when its end has passed.
//
// Errors are "<action>: <cause>" where a text is given, else the driver's error unchanged.
//
// Threads: safe from any thread. Operations that only read hold the Database lock shared,
// all others exclusively, for the whole statement.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time_value.h"
#include "database/vorn.h"

namespace rezaza::database {

class Database;

// Kind of the error of an operation on a connection id that matches no row; its text is
// "vorn connection not found". Test with IsVornConnectionNotFound.
inline constexpr std::string_view kVornConnectionNotFoundKind = "ErrVornConnectionNotFound";
base::Error ErrVornConnectionNotFound();
bool IsVornConnectionNotFound(const base::Error& err);

// The slug of the vorn connector in the connector catalogue.
inline constexpr std::string_view kVornConnectorSlug = "vorn";

class VornRepository {
 public:
  explicit VornRepository(Database& db) : db_(db) {}

  // ---- OAuth client registrations ----

  // The registration of (host, redirect key), or none (no error). "get vorn oauth client: %w".
  base::Result<std::optional<VornOAuthClient>> GetVornOAuthClient(std::string_view host,
                                                                  std::string_view redirect_key);
  // Inserts the registration; on a clash of (host, redirect key) every other column,
  // `created_at` included, takes the new values. A zero `CreatedAt` becomes now first. The
  // record's `ID` becomes the row's id. "save vorn oauth client: %w".
  base::Status SaveVornOAuthClient(VornOAuthClient& client);
  base::Status DeleteVornOAuthClient(std::string_view host, std::string_view redirect_key);
  // Connections with that host and client id.
  base::Result<std::int64_t> CountVornConnectionsForClient(std::string_view host,
                                                           std::string_view client_id);

  // ---- Connections ----

  // Sets the record's `CreatedAt` and `UpdatedAt` to now and an empty `Status` to "active",
  // inserts it (no lease) and sets its `ID`. "create vorn connection: %w".
  base::Status CreateVornConnection(VornConnection& connection);
  // ErrVornConnectionNotFound when missing, else "get vorn connection: %w".
  base::Result<VornConnection> GetVornConnection(std::int64_t id);
  // By last use, then creation, then id, all descending. "list vorn connections: %w",
  // "scan vorn connection: %w".
  base::Result<std::vector<VornConnection>> ListVornConnections();
  base::Result<std::int64_t> CountVornConnections();
  // Stores refreshed tokens and their expiry (0 for a zero time), the scopes only when
  // `scopes` is not empty, status "active" with no message; clears the lease only when
  // `lease_owner` holds it. ErrVornConnectionNotFound for a missing id, else
  // "update vorn tokens: %w".
  base::Status UpdateVornTokens(std::int64_t id, std::string_view access_token,
                                std::string_view refresh_token, const base::Time& access_expires_at,
                                std::string_view scopes, std::string_view lease_owner);
  // After a re-authorisation: endpoints, client, both tokens, expiry and scopes from the
  // record (by its `ID`), status "active" with no message, lease cleared; workspace and app
  // fields, last use and creation stay. ErrVornConnectionNotFound for a missing id, else
  // "replace vorn connection auth: %w".
  base::Status ReplaceVornConnectionAuth(const VornConnection& connection);
  // Sets status and message and clears the lease; with `wipe_tokens` also empties both
  // tokens and the expiry. A missing id is no error. "set vorn connection status: %w".
  base::Status SetVornConnectionStatus(std::int64_t id, std::string_view status,
                                       std::string_view message, bool wipe_tokens);
  // Sets each of the three values that is not empty; `updated_at` always moves.
  base::Status UpdateVornConnectionInfo(std::int64_t id, std::string_view workspace_name,
                                        std::string_view app_subdomain, std::string_view app_name);
  // `last_used_at` = now (`updated_at` stays).
  base::Status TouchVornConnection(std::int64_t id);
  // In one transaction, the connection's session bindings ("delete vorn bindings: %w") and
  // then the connection ("delete vorn connection: %w"); begin and commit errors unchanged.
  base::Status DeleteVornConnection(std::int64_t id);

  // ---- Refresh lease ----

  // Takes the connection's refresh lease for `owner` until now + `ttl`, in one conditional
  // UPDATE: only when the lease's end lies before now (strictly), nobody holds it, or
  // `owner` holds it already (which extends it). True exactly when the row changed; a
  // missing id is false without error. "acquire vorn refresh lease: %w".
  base::Result<bool> AcquireVornRefreshLease(std::int64_t id, std::string_view owner,
                                             base::Duration ttl);
  // Clears the lease only when `owner` holds it.
  base::Status ReleaseVornRefreshLease(std::int64_t id, std::string_view owner);

  // ---- Session bindings ----

  // Binds the session to the connection (rebinding an existing binding). "bind vorn session: %w".
  base::Status BindVornSession(std::string_view session_id, std::int64_t connection_id);
  base::Status UnbindVornSession(std::string_view session_id);
  // The bound connection id; 0 (no error) when the session is unbound.
  base::Result<std::int64_t> GetVornSessionBinding(std::string_view session_id);
  // Every binding: session id to connection id.
  base::Result<std::map<std::string, std::int64_t>> ListVornSessionBindings();
  // Whether the connector is switched on for the session (`session_connectors`).
  base::Result<bool> SessionHasConnectorEnabled(std::string_view session_id, std::string_view slug);
  // The sessions that have the connector switched on, in no defined order.
  base::Result<std::vector<std::string>> SessionsWithConnectorEnabled(std::string_view slug);

  // ---- Connector marker ----

  // Inserts the marker row (no API key, extra config '{"mode":"oauth"}', "active",
  // "Connected with OAuth") only when the vorn connector has no connection row at all.
  // "ensure vorn connector marker: %w".
  base::Status EnsureVornConnectorMarker();
  // Removes the vorn connection row only when it holds no API key and no vorn connection
  // exists.
  base::Status RemoveVornConnectorMarkerIfUnused();
  // Turns the vorn connection row (a legacy API-key connection) into the marker.
  base::Status ClearLegacyVornKey();

  // Replaces the clock that gives "now" (the local wall clock by default).
  void SetClockForTesting(std::function<base::Time()> clock) { clock_ = std::move(clock); }

 private:
  std::int64_t nowUnix() const;

  Database& db_;
  std::function<base::Time()> clock_;
};

}  // namespace rezaza::database

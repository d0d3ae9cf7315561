// The REST routes of the vorn connector under "/api/connectors/vorn": the overview of
// connections (with the API-key connection from before OAuth), starting an authorization
// and polling it, the OAuth callback page, disconnecting, and which connection each agent
// session uses. Connections, flows and bindings belong to the vorn Manager and the
// repositories; the handler keeps no state of its own.
//
// Set-up builds the handler only with the database and an available connector key, sets
// its hooks before serving, registers RegisterVorn in the "/api" group and mounts
// HandleCallback ahead of authentication.
//
// What leaves here never holds a vorn token, an authorization code or a verifier; a stored
// API key only as its mask.
//
// Threads: the hooks are set once during set-up; afterwards any number of requests may run.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "connectors/crypto.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
struct VornConnection;
}  // namespace rezaza::database

namespace rezaza::server::agents {
class SessionStorage;
}  // namespace rezaza::server::agents

namespace rezaza::vorn {
class Manager;
}  // namespace rezaza::vorn

namespace rezaza::server::handlers {

// The action text of the privileged-action guard on the three writes.
inline constexpr std::string_view kVornAction = "Changing the vorn connector";
// A longer return address is replaced by the default one.
inline constexpr std::size_t kMaxReturnToBytes = 4096;

class VornHandler {
 public:
  // `m` and `repo` must outlive the handler; `key` opens the legacy API key.
  VornHandler(vorn::Manager& m, database::Repository& repo, connectors::ConnectorKey key);

  // The loopback server's OAuth callback URL; empty (or no hook) while it does not run.
  void SetLoopbackCallback(std::function<std::string()> loopback_callback);
  // The ownership check of a session route: false means the refusal is written. None:
  // every session is allowed.
  void SetAuthorizeSession(std::function<bool(platform::http::Ctx&, std::string_view)> authorize);
  // Called after a session's binding changed (its agent reloads its tools).
  void SetToolsChanged(std::function<void(const std::string&)> tools_changed);
  // The session records, for the owner filter of the bindings; none: a signed-in user
  // sees no binding.
  void SetSessionStorage(agents::SessionStorage* storage) { storage_ = storage; }

  // {hosts, connections, legacy {configured, api_key_masked?, domain?}, browser_is_local}.
  base::Status HandleOverview(platform::http::Ctx& c);
  // Starts an authorization; 200 with {authorize_url, state, redirect_uri, expires_in}.
  // 400 "invalid request body"; 400 invalid_redirect_uri for public mode over plain http;
  // 503 loopback_unavailable; 400 "redirect_mode must be auto, loopback or public"; the
  // StartError (502 for discovery and registration, else 400); 500 with the text otherwise.
  base::Status HandleStart(platform::http::Ctx& c);
  // The FlowStatus of the query's `state` ("unknown" for a state this process never issued).
  base::Status HandleStatus(platform::http::Ctx& c);
  // The result page of the flow (RenderCallbackPage); never an error of its own.
  base::Status HandleCallback(platform::http::Ctx& c);
  // {status: "success", revoked_at_vorn}; 400 "invalid connection id", 404 "vorn
  // connection not found", 500 "failed to disconnect: <text>".
  base::Status HandleDisconnect(platform::http::Ctx& c);
  // {bindings: {session id: {connection_id, host, app_subdomain, app_name, workspace_name,
  // status}}} for the sessions with the connector switched on that the caller may see.
  base::Status HandleBindings(platform::http::Ctx& c);
  // {connection_id, connection, enabled} of the session (binding it to the default
  // connection when it has none).
  base::Status HandleGetSession(platform::http::Ctx& c);
  // Body {connection_id: number or null}: binds the session (switching the connector on) or
  // switches the connector off; then the session's state as HandleGetSession answers it.
  base::Status HandleSetSession(platform::http::Ctx& c);

  // Whether the browser runs on this machine: a loopback peer without forwarding headers.
  static bool browserIsLocal(const platform::http::Ctx& c);
  // "localhost", a loopback address, or a name beginning with "localhost:" or "127.".
  static bool isLoopbackHostname(std::string_view host);
  // Where the browser goes after the callback: "rezaza://connectors" for the desktop deep
  // link, a URL on `origin` re-serialised, else `origin` + "/connectors".
  static std::string safeReturnTo(std::string_view target, std::string_view origin);

 private:
  // The canonical session id of the route, or nullopt once the answer is written.
  std::optional<std::string> sessionParam(platform::http::Ctx& c, base::Status& replied);
  base::Status sessionState(platform::http::Ctx& c, const std::string& session_id);
  // The mask of the legacy key and its domain.
  void legacyInto(base::json::Value& legacy);

  vorn::Manager& m_;
  database::Repository& repo_;
  const connectors::ConnectorKey key_;
  std::function<std::string()> loopback_callback_;
  std::function<bool(platform::http::Ctx&, std::string_view)> authorize_session_;
  std::function<void(const std::string&)> tools_changed_;
  agents::SessionStorage* storage_ = nullptr;
};

// The connection object of the API, keys in this order: id, host, workspace_name,
// app_subdomain, app_name, status, status_message, scopes, last_used_at, created_at,
// connected_tools_url.
base::json::Value connectionJSON(const database::VornConnection& conn);

// The group "/connectors/vorn" on the "/api" group: GET "/", POST "/oauth/start", GET
// "/oauth/status", DELETE "/connections/:id", GET "/bindings", GET and PUT
// "/sessions/:sessionId"; the three writes behind RequireUser(kVornAction).
void RegisterVorn(platform::http::RouteGroup& api, VornHandler& handler);

}  // namespace rezaza::server::handlers

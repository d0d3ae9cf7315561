// The vorn connector's `Manager`: every OAuth connection of the program to the vorn platform
// (one authorized account on one vorn instance; there may be several). It hands out usable
// access tokens (refreshing them when needed, coordinated with the other processes that
// share the database through a lease in the connection row), keeps one MCP transport per
// connection, resolves which connection an agent session uses, lists and calls the
// platform's tools for sessions, keeps each connection's workspace and app details
// current, disconnects, and runs the authorization flow that creates connections (OAuth
// with discovery, dynamic registration as a public client and PKCE).
//
// Tokens are stored only sealed under the connector key ("enc:" values); nothing here is
// logged, and no error text holds a token, code or verifier.
//
// Threads: safe from any thread. `mu_` guards only the three maps and is never held during
// network or database work. Each connection's refresh lock serialises its token work (a
// read, a refresh, a reconnect, a disconnect) in this process; it may be held while `mu_`,
// a transport lock or a tool-list lock is taken, never the other way round, and a waiter
// for it leaves when its context ends. The change callback and the info refresh after
// "vorn_repo_create" run on bounded task sets that Close joins; callbacks run without any
// lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/raw_json.h"
#include "base/result.h"
#include "base/task_set.h"
#include "base/time_value.h"
#include "base/wall_clock.h"
#include "connectors/crypto.h"
#include "database/oauth_state_repository.h"
#include "database/vorn.h"
#include "database/vorn_repository.h"
#include "platform/httpclient/client.h"
#include "vorn/connection_info.h"
#include "vorn/errors.h"
#include "vorn/flow.h"
#include "vorn/oauth/records.h"

namespace rezaza::database {
class Database;
}  // namespace rezaza::database

namespace rezaza::platform::http {
class Ctx;
struct Request;
}  // namespace rezaza::platform::http

namespace rezaza::vorn {

class Transport;
struct connState;
struct tokenPair;
struct pendingAuth;

// An access token expiring within this margin is refreshed before use.
inline constexpr base::Duration kRefreshSkew = std::chrono::seconds(120);
// The refresh lease taken in the connection row, how long a caller waits while another
// process holds it, and how often it looks again.
inline constexpr base::Duration kLeaseTTL = std::chrono::seconds(30);
inline constexpr base::Duration kLeaseWait = std::chrono::seconds(45);
inline constexpr base::Duration kLeasePoll = std::chrono::milliseconds(150);
// Tries to store a refreshed pair; after failed try n the pause is n times the step.
inline constexpr int kPersistTries = 3;
inline constexpr base::Duration kPersistPauseStep = std::chrono::milliseconds(100);
// Lifetime of a cached tool list, and the bounds of one listing: pages, and bytes of kept
// definitions over all pages.
inline constexpr base::Duration kToolsTTL = std::chrono::seconds(60);
inline constexpr int kMaxToolPages = 20;
inline constexpr std::size_t kMaxKeptToolBytes = 16 << 20;
// Last-use writes: at most one per connection per this interval and process.
inline constexpr base::Duration kTouchEvery = std::chrono::seconds(30);
// Age up to which a registered OAuth client is reused without further checks.
inline constexpr base::Duration kClientTTL = std::chrono::hours(20);
// Every exchange of the connector's HTTP client.
inline constexpr std::chrono::milliseconds kHTTPTimeout = std::chrono::seconds(120);
// The info refresh and the revocations of a disconnect.
inline constexpr base::Duration kInfoRefreshTimeout = std::chrono::seconds(20);
inline constexpr base::Duration kRevokeTimeout = std::chrono::seconds(15);
// Discovery results are cached this long per instance; flows are pruned this long after
// their start; a pending authorization row lives this long.
inline constexpr base::Duration kDiscoveryTTL = std::chrono::minutes(10);
inline constexpr base::Duration kFlowTTL = std::chrono::minutes(30);
inline constexpr base::Duration kPendingLifetime = std::chrono::minutes(15);
// Flows held in memory at most (the oldest goes first).
inline constexpr std::size_t kMaxFlows = 4096;
// Background tasks at once: change signals (short), and info refreshes (up to 20 s each),
// apart so that refreshes never crowd out a change signal.
inline constexpr std::size_t kMaxChangeTasks = 16;
inline constexpr std::size_t kMaxInfoRefreshTasks = 16;

// The largest body the tool proxy reads.
inline constexpr std::size_t kProxyMaxBody = 32 << 20;

// The statuses of a connection that this component gives or tests.
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusNeedsReauth = "needs_reauth";

// The approval of a guarded tool call (installed by the session engine).
struct GuardDecision {
  bool allowed = false;
  std::string message;
};
using ToolGuard = std::function<GuardDecision(const base::ContextPtr& ctx, std::string_view session_id,
                                              std::string_view tool, const base::RawJson& arguments)>;

// A session's proxied tool definitions (raw objects as the platform sent them, in its
// order) and the connection they came from.
struct ToolListing {
  std::vector<base::RawJson> tools;
  database::VornConnection connection;
};

struct ManagerOptions {
  // The time and every pause; none: the system clock. The Manager's repository reads the
  // same clock.
  std::shared_ptr<base::WallClock> clock;
};

class Manager {
 public:
  // `db` must outlive the Manager. `owner` is the lease owner id of this process.
  Manager(database::Database& db, connectors::ConnectorKey key, std::string owner, ManagerOptions options = {});
  // Closes.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Ends the background tasks' context and joins them; later change signals and info
  // refreshes are dropped. Idempotent.
  void Close();

  // The tool guard, replaced atomically; null until one is installed.
  void SetToolGuard(ToolGuard guard);
  std::shared_ptr<const ToolGuard> Guard() const;
  // Run on a task of the Manager's whenever a connection is added or removed. Set at start-up.
  void SetOnChange(std::function<void()> on_change);

  // True when the repository counts at least one connection (a counting error: false).
  bool HasConnections();

  // The connection of an agent session: ErrNotEnabled when the session has not switched the
  // connector on; its bound connection whatever its status; else (a binding to a deleted
  // connection is removed) the default connection, to which the session is bound.
  // Repository errors as they are.
  base::Result<database::VornConnection> ResolveSession(std::string_view session_id);
  // The most recently used "active" connection, else the first connection whatever its
  // status; ErrNoConnection when there is none.
  base::Result<database::VornConnection> DefaultConnection();

  // The session's proxied tools, cached per connection for kToolsTTL. Errors: those of
  // ResolveSession, ErrConnectionExpired, "invalid vorn tools/list result: %w", and the
  // transport's and token errors (nothing is cached then).
  base::Result<ToolListing> ListTools(const base::ContextPtr& ctx, std::string_view session_id);
  // Calls a platform tool for the session and returns the raw `tools/call` result. Empty or
  // null arguments are sent as {}. Errors: "not an vorn tool: %s", those of ResolveSession,
  // ErrConnectionExpired, token and transport errors. After "vorn_repo_create" the tool
  // list is dropped and the details are refreshed in the background; after
  // "vorn_connection_info" its details are stored.
  base::Result<base::RawJson> CallTool(const base::ContextPtr& ctx, std::string_view session_id,
                                       std::string_view name, const base::RawJson& arguments);
  // Reads the connection's workspace and app details through "vorn_connection_info" (at most
  // kInfoRefreshTimeout) and stores those given. Failures are dropped.
  void RefreshConnectionInfo(const base::ContextPtr& ctx, std::int64_t connection_id);
  // Revokes the connection's tokens where it has a revocation endpoint (refresh token, then
  // access token; at most kRevokeTimeout), deletes it with its session bindings, removes the
  // connector's marker row once unused, and signals a change. True when a revocation
  // succeeded. Errors: the repository's (ErrVornConnectionNotFound for an unknown id).
  base::Result<bool> Disconnect(const base::ContextPtr& ctx, std::int64_t connection_id);

  // ---- Authorization flow ----

  // Starts an authorization of the instance `host` for the callback `redirect_uri`
  // registered under `redirect_key`, for a new connection (`reconnect_id` 0) or to
  // reconnect one; `return_to` is where the user goes afterwards. Failures the user can act
  // on are StartErrors: "invalid_host", "invalid_redirect_uri", "not_found",
  // "discovery_failed", the registration endpoint's OAuth error code, "registration_failed".
  // Database errors ("storing OAuth state: %w") and failures of PKCE, state and URL are
  // plain errors.
  base::Result<StartResult> StartAuthorization(const base::ContextPtr& ctx, std::string_view host,
                                               std::string_view redirect_uri, std::string_view redirect_key,
                                               std::int64_t reconnect_id, std::string_view return_to);
  // Completes the flow of `state` with the callback's parameters and returns its outcome,
  // recorded for FlowStatus except for an unusable state ("invalid_state"). Waits for the
  // new connection's details for up to kInfoRefreshTimeout.
  vorn::FlowStatus CompleteAuthorization(const base::ContextPtr& ctx, std::string_view state, std::string_view code,
                                         std::string_view error_code, std::string_view error_description);
  // A copy of the flow's status; status "unknown" for a state this process does not hold.
  vorn::FlowStatus FlowStatus(std::string_view state);

  // ---- The loopback routes (proxy.cpp, callback_page.cpp) ----

  // The tool proxy: JSON-RPC "tools/list" and "tools/call" for the session that the caller
  // proves with `X-Rezaza-Session-Id` and its proxy token. Refusals in this order: a caller
  // that is not local or came through a proxy 403, a method other than POST 405, bad
  // credentials 401, a body over kProxyMaxBody 413, a body that is not a JSON-RPC request
  // 400 (-32700); from there on every answer is 200 with a JSON-RPC result or error. A
  // guarded tool waits for the installed guard (the user's approval) on this request's
  // task, and the calls end with the request's context.
  base::Status ServeProxy(platform::http::Ctx& c);
  // Whether the proxy reads the body of `head`: a local caller's POST with valid
  // credentials. Any thread.
  static bool ProxyAdmitsBody(const platform::http::Request& head);
  // The OAuth callback: completes the flow of the query's `state` and answers the result
  // page (RenderCallbackPage).
  base::Status ServeCallback(platform::http::Ctx& c);

  // The store of connections and session bindings; lives as long as the Manager.
  database::VornRepository& Repository() { return repo_; }

  // ---- Test seams ----
  const std::string& OwnerForTesting() const { return owner_; }
  // A usable access token of the connection (the token step of every request).
  base::Result<std::string> AccessTokenForTesting(const base::ContextPtr& ctx, std::int64_t connection_id);

 private:
  struct cachedDiscovery {
    oauth::Discovery d;
    base::Time at;
  };
  struct flow {
    vorn::FlowStatus status;
    base::Time created;
  };
  struct takenPending;

  base::Time now() const { return clock_->Now(); }
  std::shared_ptr<connState> state(std::int64_t id);
  void forget(std::int64_t id);
  void notifyChange();
  base::Result<std::string> encrypt(std::string_view plain) const;
  std::string decrypt(std::string_view sealed) const;
  base::Status sleepCtx(const base::ContextPtr& ctx, base::Duration d);

  // Tokens (manager_tokens.cpp).
  std::optional<std::string> usable(const database::VornConnection& conn, std::string_view rejected) const;
  base::Result<std::string> accessToken(const base::ContextPtr& ctx, std::int64_t id, std::string_view rejected);
  base::Result<std::string> refreshLocked(const base::ContextPtr& ctx, connState& st,
                                          const database::VornConnection& conn);
  base::Status persistTokens(std::int64_t id, const tokenPair& pair);
  void markNeedsReauth(std::int64_t id);
  std::shared_ptr<Transport> transport(std::int64_t id, std::string_view host);
  base::Result<base::RawJson> call(const base::ContextPtr& ctx, const database::VornConnection& conn,
                                   std::string_view method, const std::optional<base::RawJson>& params);
  void touch(std::int64_t id);

  // Tools (manager_tools.cpp).
  base::Result<std::vector<base::RawJson>> connectionTools(const base::ContextPtr& ctx,
                                                           const database::VornConnection& conn);
  void storeConnectionInfo(std::int64_t id, const base::RawJson& result);

  // Flow (flow_start.cpp, flow_complete.cpp).
  base::Result<oauth::Discovery> discover(const base::ContextPtr& ctx, const std::string& host);
  base::Result<database::VornOAuthClient> ensureClient(const base::ContextPtr& ctx, const std::string& host,
                                                       const oauth::Discovery& d, std::string_view redirect_key,
                                                       std::string_view redirect_uri);
  base::Result<takenPending> takePending(std::string_view state);
  vorn::FlowStatus finishFlow(std::string_view state, vorn::FlowStatus outcome);
  // Records a new flow; past kMaxFlows the oldest goes first. The caller holds mu_.
  void recordFlowLocked(std::string_view state, vorn::FlowStatus status, base::Time created);

  database::VornRepository repo_;
  database::OAuthStateRepository states_;
  const connectors::ConnectorKey key_;
  platform::httpclient::Client http_;
  std::atomic<std::shared_ptr<const std::function<void()>>> on_change_;
  std::atomic<std::shared_ptr<const ToolGuard>> guard_;
  const std::string owner_;
  const std::shared_ptr<base::WallClock> clock_;

  std::mutex mu_;  // Guards the three maps below.
  std::map<std::int64_t, std::shared_ptr<connState>> conns_;
  std::map<std::string, cachedDiscovery, std::less<>> discoveries_;
  std::map<std::string, flow, std::less<>> flows_;

  // Last: joined before the rest goes.
  base::TaskSet change_tasks_{kMaxChangeTasks};
  base::TaskSet info_tasks_{kMaxInfoRefreshTasks};
};

// A Manager over `db` with the connector key; its lease owner id is 12 bytes of the secure
// random source as 24 lower-case hex digits. Fails only when the random source does.
base::Result<std::unique_ptr<Manager>> NewManager(database::Database& db, connectors::ConnectorKey key,
                                                  ManagerOptions options = {});

}  // namespace rezaza::vorn

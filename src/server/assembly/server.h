// The local HTTP server of Rezaza and every long-lived component behind it. The desktop
// application (and the command line) constructs one Server, lets it assemble itself in a
// fixed order (Setup), serves with it (Serve on a loopback listener in desktop mode, Start on
// the configured address otherwise) and finally stops it (Shutdown).
//
//   auto server = server::NewServerWithOptions(claude_dir, port, /*quiet=*/false, verbose);
//   server->EnableDesktopMode({.Routes = bridge_routes});
//   RZ_TRY(server->Setup());
//   ... server->Serve(std::move(listener)) on a task ...
//   (void)server->Shutdown();
//
// Setup runs its steps in order and stops at the first one that fails, returning that step's
// error unchanged; nothing built by earlier steps is undone. Components that do not exist in
// this program yet have a step that says which component fills it (server_setup_*.cpp).
//
// Threading: Setup, Start/Serve and Shutdown are each called from one task of the caller;
// Setup completes before serving begins. Shutdown may run while Serve blocks on another task:
// it is what makes Serve return. Every component is owned here and released by Shutdown or
// the destructor.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "connectors/crypto.h"
#include "platform/http/listener.h"
#include "platform/http/router.h"
#include "platform/http/static_files.h"
#include "providers/registry_sync.h"
#include "server/certificates/certificates.h"
#include "server/shell_runtime_path.h"
#include "server/config/config.h"

namespace rezaza::database {
class Database;
class Repository;
}  // namespace rezaza::database

namespace rezaza::platform::http {
class Server;
}  // namespace rezaza::platform::http

namespace rezaza::websocket {
class Hub;
}  // namespace rezaza::websocket

namespace rezaza::server::agents {
class AgentAutomation;
class AgentHandler;
class VornConnectorManager;
class SessionManager;
class ProcessManager;
}  // namespace rezaza::server::agents

namespace rezaza::remoteaccess {
class Listener;
class Manager;
class Provider;
}  // namespace rezaza::remoteaccess

namespace rezaza::credproxy {
class Server;
}  // namespace rezaza::credproxy

namespace rezaza::vorn {
class LoopbackServer;
class Manager;
}  // namespace rezaza::vorn

namespace rezaza::sitegenerator {
class SiteGenerator;
}  // namespace rezaza::sitegenerator

namespace rezaza::packs {
class PackRegistry;
}  // namespace rezaza::packs

namespace rezaza::analytics {
class ProcessDetector;
struct ProviderEntry;
}  // namespace rezaza::analytics

namespace rezaza::server::handlers {
class AgentRuntimesHandler;
class AgentSessionHandler;
class AnalyticsHandler;
class AppsHandler;
class PacksHandler;
class ConfigHandler;
class ConnectorHandler;
class HealthHandler;
class HooksHandler;
class JustfileHandler;
class ModelCacheHandler;
class TTSHandler;
class ReferoHandler;
class MCPConfigHandler;
class FileBrowserHandler;
class MemoryHandler;
class AvatarHandler;
class SiteHandler;
class ProjectHandler;
class ProviderHandler;
class ReviewHandler;
class RTKHandler;
class SandboxHandler;
class SettingsHandler;
class SkillsHandler;
class RemoteAccessController;
class TerminalHandler;
class TunnelHandler;
class UserProfileHandler;
class UserStoreInterface;
class VornHandler;
class GitHandler;
class WorktreeHandler;
}  // namespace rezaza::server::handlers

namespace rezaza::server::terminal {
class PTYManager;
class TerminalHandler;
}  // namespace rezaza::server::terminal

namespace rezaza::server::routes {
class AgentSocketFront;
struct RouteTable;
}  // namespace rezaza::server::routes

namespace rezaza::server {

class AccessValidator;
class AuthHandler;
class AuthMiddleware;
class CrossSiteGuard;
class MFAManager;
class OAuthStateManager;
class ContentSecurityPolicy;
class SessionAuthMiddleware;
class UserStore;

// HTTP application settings, fixed at construction.
// Bodies: a route without a limit of its own takes at most kDefaultRouteBodyLimit; a route
// that needs more (an upload) sets up to kRequestBodyLimit with BodyLimit; the sign-in
// routes take kAuthBodyLimit. No body is read before sign-in has let the request through.
inline constexpr std::size_t kRequestBodyLimit = 50 << 20;       // 50 MiB
inline constexpr std::size_t kDefaultRouteBodyLimit = 1 << 20;   // 1 MiB
inline constexpr std::size_t kReadBufferSize = 16 << 10;    // also bounds the request head
inline constexpr auto kShutdownTimeout = std::chrono::seconds(5);

// What the desktop application hands the server: `Routes` registers the desktop shell's own
// routes on the application, ahead of every middleware of the server.
struct DesktopOptions {
  std::function<void(platform::http::Router&)> Routes;
};

// Test seams of a Server; the program leaves them empty.
struct ServerHooks {
  // Sees the route table just before it is registered (to stand in for handlers that do
  // not exist in a test).
  std::function<void(routes::RouteTable&)> route_table;
  // The domain of the published apps' host names; empty: buildinfo::kAppsDomain.
  std::string apps_domain;
  // Replaces the embedded web UI tree.
  std::optional<platform::http::FileSource> ui_files;
  // Makes the remote-access tunnel provider (called once by Setup); empty: the ngrok
  // provider with the program's version.
  std::function<std::shared_ptr<remoteaccess::Provider>()> tunnel_provider;
};

class Server {
 public:
  // Holds the four values and a new HTTP application; opens nothing, starts nothing.
  Server(std::string claude_dir, int port, bool quiet, bool verbose);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Turns desktop mode on; call between construction and Setup.
  void EnableDesktopMode(DesktopOptions options);
  bool IsDesktopMode() const { return desktop_.has_value(); }
  // Clears TLS for this run (an empty, disabled TLS configuration when there is none).
  void DisableTLS();
  bool IsQuiet() const { return quiet_; }

  // Assembles everything; the first failing step's error, unchanged. Call once.
  base::Status Setup();

  // Desktop mode only: serves on `listener`, which must be a loopback TCP listener, until
  // Shutdown. Errors: "Serve is only available in desktop mode", "desktop listener must be a
  // loopback TCP listener, got %s", then the framework's. Starts remote access first when
  // its stored settings ask for autostart (a failure is only logged).
  base::Status Serve(platform::http::Listener listener);
  // Serves on the configured host and `port` until Shutdown; the framework's listen error.
  // Starts remote access first when the configuration's tunnel flag or the stored settings
  // ask for it; with the flag, a failed start is the error ("remote access (--tunnel): ...")
  // and nothing listens.
  base::Status Start();

  // Stops remote access first (no new request comes in from the internet while the rest
  // stops), stops accepting requests, stops the components in their fixed order, waits up
  // to 5 s for the requests in flight, then closes the database (so that requests and
  // sessions still finishing keep their database to the end). Returns the HTTP server's
  // shutdown result, or success after the 5 s timeout. A second call does nothing and
  // succeeds.
  base::Status Shutdown();

  // ---- what set-up built (null or empty before Setup) ----
  // The HTTP application; made by Setup once TLS is settled, null before.
  platform::http::Router* app();
  const Config& config() const { return config_; }
  const std::optional<TLSConfig>& tls_config() const { return tls_config_; }
  int port() const { return port_; }
  bool verbose() const { return verbose_; }
  const std::string& claude_dir() const { return claude_dir_; }
  // The configuration directory: the folder "rezaza" of the agent configuration directory.
  std::string config_dir() const;
  database::Database* db() const { return db_; }
  database::Repository* repo() const { return repo_.get(); }
  UserStore* user_store() const { return user_store_.get(); }
  websocket::Hub* hub() const { return ws_hub_.get(); }
  agents::SessionManager* session_manager() const { return session_manager_; }
  // The handovers and the agents' control endpoints over the session manager.
  agents::AgentAutomation* agent_automation() const { return agent_automation_.get(); }
  const AuthMiddleware* auth_middleware() const { return auth_middleware_.get(); }
  const SessionAuthMiddleware* session_auth_middleware() const { return session_auth_middleware_.get(); }
  // The vorn connector's loopback server; null without the connector or when it could not
  // listen.
  vorn::LoopbackServer* vorn_loopback() const { return vorn_loopback_.get(); }
  vorn::Manager* vorn_manager() const { return vorn_manager_.get(); }
  // The address being served ("127.0.0.1:41234"); "" when not serving.
  std::string addr() const;
  // The remote-access manager (the desktop tray drives it too); null before Setup.
  remoteaccess::Manager* RemoteAccess() const { return remote_access_.get(); }

  void SetHooksForTesting(ServerHooks hooks) { hooks_ = std::move(hooks); }

 private:
  // Set-up steps, in the order Setup calls them (server_setup*.cpp).
  base::Result<std::unique_ptr<ConfigManager>> setupConfig();
  void applyDesktopConfig();
  base::Status setupLogging();
  // Ends the processes an earlier run killed mid-turn left in its children's groups, and
  // records this run's groups for the next (child_groups.h); never fails Setup.
  void setupChildGroups();
  void setupTunnel();
  base::Status setupTLS();
  void buildApplication();
  base::Status setupDatabase();
  void seedCustomProviderFromEnv();
  // The registry settings of the start-up sync and the providers API.
  providers::RegistryConfig registryConfig() const;
  void seedKnownProvidersFromEnv();
  // The vorn connector (server_vorn.cpp): its Manager, loopback server and REST handler;
  // the callback route ahead of authentication; the connector routes and the wiring into
  // the session engine (which also starts the loopback server serving); its shutdown.
  void setupVorn();
  void mountVornCallback(platform::http::Router& app);
  void wireVornSessions();
  void closeVorn();
  base::Result<std::string> setupAuthentication(const ConfigManager& config_manager);
  base::Status initializeUserStore();
  base::Status setupUserAuthentication(const ConfigManager& config_manager);
  void configurePrivilegedActionPolicy();
  void installTunnelPathGuard();
  void registerDesktopRoutes();
  void setupMiddleware();
  // The ports this program listens on now (main server, control server, vorn loopback server,
  // tunnel listener), which no app may be published on.
  std::vector<int> ownPorts() const;
  base::Status setupAgents(const std::string& api_key);
  void setupTerminal();
  void setupMCPConfig();
  void setupAnalyticsComponents();
  void setupWebSocketHub(const ConfigManager& config_manager);
  void setupProcessManager();
  void setupSiteGenerator();
  void setupHandlers(const ConfigManager& config_manager);
  // The loopback credential proxy (server_provider_proxy.cpp): started with the session
  // manager's resolver and published in its proxy slot, unless REZAZA_PROVIDER_PROXY turns
  // it off or it cannot listen (launches then carry the real keys); its shutdown.
  void setupProviderProxy();
  void closeProviderProxy();
  // Remote access (remote_access.cpp).
  void setupRemoteAccess();
  std::string remoteAccessFile() const;
  base::Status remoteAccessGuard() const;
  base::Status serveTunnel(const std::shared_ptr<remoteaccess::Listener>& listener);
  base::Status autostartRemoteAccess();
  // Stops a running tunnel and says so; no tunnel starts afterwards.
  void stopRemoteAccess();
  static platform::http::Handler tunnelPathGuard();
  static bool isTunnelRequest(const platform::http::Ctx& c);
  void setupRoutes();
  void ServeStaticFiles();

  // The console line of Setup and Shutdown, unless quiet.
  void say(std::string_view line) const;
  // The token check of the terminal socket.
  bool validateWebSocketToken(std::string_view token) const;

  const std::string claude_dir_;
  int port_;
  const bool quiet_;
  bool verbose_;
  std::optional<DesktopOptions> desktop_;
  ServerHooks hooks_;

  std::unique_ptr<platform::http::Server> http_;
  Config config_;
  bool config_loaded_ = false;
  std::optional<TLSConfig> tls_config_;
  std::shared_ptr<const ContentSecurityPolicy> csp_;
  // REZAZA_SUBDOMAIN, read once by buildApplication; empty outside a hosted sandbox.
  std::string apps_subdomain_;

  database::Database* db_ = nullptr;  // the process-wide handle
  std::optional<connectors::ConnectorKey> connector_key_;
  std::unique_ptr<database::Repository> repo_;

  // The vorn connector, only with the database and an available connector key: the Manager,
  // its loopback server (null when it could not listen), the REST handler and the session
  // engine's view of the Manager. Before the agent layer, so they go after it.
  std::unique_ptr<vorn::Manager> vorn_manager_;
  std::unique_ptr<vorn::LoopbackServer> vorn_loopback_;
  std::unique_ptr<handlers::VornHandler> vorn_handler_;
  std::shared_ptr<agents::VornConnectorManager> vorn_connector_;
  std::unique_ptr<handlers::ConnectorHandler> connector_handler_;

  std::unique_ptr<UserStore> user_store_;
  std::unique_ptr<AuthMiddleware> auth_middleware_;
  std::unique_ptr<SessionAuthMiddleware> session_auth_middleware_;
  std::unique_ptr<CrossSiteGuard> cross_site_guard_;
  std::unique_ptr<AccessValidator> access_control_;
  std::unique_ptr<MFAManager> mfa_manager_;
  std::unique_ptr<OAuthStateManager> oauth_state_manager_;
  std::unique_ptr<AuthHandler> auth_handler_;
  std::unique_ptr<analytics::ProcessDetector> process_detector_;
  std::unique_ptr<handlers::HealthHandler> health_handler_;
  std::unique_ptr<handlers::ProjectHandler> project_handler_;
  std::unique_ptr<handlers::AvatarHandler> avatar_handler_;
  std::unique_ptr<handlers::GitHandler> git_handler_;
  std::unique_ptr<handlers::WorktreeHandler> worktree_handler_;
  std::unique_ptr<handlers::SkillsHandler> skills_handler_;
  std::unique_ptr<handlers::MemoryHandler> memory_handler_;
  std::unique_ptr<handlers::ReviewHandler> review_handler_;
  std::unique_ptr<handlers::ConfigHandler> config_handler_;
  std::unique_ptr<handlers::AnalyticsHandler> analytics_handler_;
  std::unique_ptr<handlers::AgentRuntimesHandler> agent_runtimes_handler_;
  std::unique_ptr<packs::PackRegistry> pack_registry_;
  std::unique_ptr<handlers::PacksHandler> packs_handler_;
  std::unique_ptr<handlers::HooksHandler> hooks_handler_;
  std::unique_ptr<handlers::MCPConfigHandler> mcp_config_handler_;
  std::unique_ptr<handlers::JustfileHandler> justfile_handler_;
  std::unique_ptr<handlers::ModelCacheHandler> model_cache_handler_;
  std::unique_ptr<handlers::TTSHandler> tts_handler_;
  std::unique_ptr<handlers::ReferoHandler> refero_handler_;
  std::unique_ptr<handlers::FileBrowserHandler> file_browser_handler_;
  std::unique_ptr<handlers::SettingsHandler> settings_handler_;
  std::unique_ptr<handlers::SandboxHandler> sandbox_handler_;
  std::unique_ptr<handlers::UserStoreInterface> user_store_adapter_;
  std::unique_ptr<handlers::UserProfileHandler> user_profile_handler_;
  std::unique_ptr<handlers::RTKHandler> rtk_handler_;
  std::unique_ptr<handlers::ProviderHandler> provider_handler_;
  std::unique_ptr<handlers::TerminalHandler> terminal_rest_handler_;
  // The published apps: their routes and the proxy (built by setupMiddleware).
  std::unique_ptr<handlers::AppsHandler> apps_handler_;

  // Remote access: the manager (its run loop serves on http_) and the tunnel routes over
  // it. Closed once shutdown began, so that nothing starts a tunnel on a server that is
  // going away.
  std::unique_ptr<remoteaccess::Manager> remote_access_;
  std::unique_ptr<handlers::RemoteAccessController> tunnel_controller_;
  std::unique_ptr<handlers::TunnelHandler> tunnel_handler_;
  std::atomic<bool> remote_access_closed_{false};

  // The agent front, which owns the session manager; the manager as the handlers use it.
  std::unique_ptr<agents::AgentHandler> agent_handler_;
  agents::SessionManager* session_manager_ = nullptr;
  std::unique_ptr<routes::AgentSocketFront> agent_front_;
  // The REST routes of the sessions (over the front's manager and digests); after the
  // front, so they go before it.
  std::unique_ptr<handlers::AgentSessionHandler> agent_session_handler_;
  // Over the front's manager and engine and the handover store; after the front, so it
  // goes before it.
  std::unique_ptr<agents::AgentAutomation> agent_automation_;
  // The credential proxy while it runs (the session manager's proxy slot shares it).
  std::shared_ptr<credproxy::Server> provider_proxy_;

  std::unique_ptr<terminal::PTYManager> terminal_manager_;
  std::unique_ptr<terminal::TerminalHandler> terminal_handler_;
  // The process-list broadcaster over the session manager, the terminals and the agent
  // front; after them, so it stops before they go.
  std::unique_ptr<agents::ProcessManager> process_manager_;

  std::shared_ptr<websocket::Hub> ws_hub_;
  base::Task hub_loop_;
  // Over the repository, the session manager, the handovers and the hub; after them, so it
  // goes before them.
  std::unique_ptr<sitegenerator::SiteGenerator> site_generator_;
  // Over the generator; after it, so it goes first.
  std::unique_ptr<handlers::SiteHandler> site_handler_;

  std::atomic<bool> shut_down_{false};
  // The HTTP server's graceful shutdown; joined in the destructor.
  base::Task http_shutdown_;
  // The one model-registry sync after the database opens (bounded by the fetch's 5 s);
  // joined before the database closes.
  base::Task registry_sync_;
};

// The analytics handler's built-in providers: the catalogue's ids, base URLs and models.
std::vector<analytics::ProviderEntry> AnalyticsProviderEntries();

std::unique_ptr<Server> NewServerWithOptions(std::string claude_dir, int port, bool quiet, bool verbose);

}  // namespace rezaza::server

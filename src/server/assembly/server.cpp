#include "server/assembly/server.h"

#include <cstdlib>
#include <future>
#include <utility>

#include <fmt/core.h>

#include "agentsocket/agent_handler.h"
#include "agentsocket/process_manager.h"
#include "analytics/process_detector.h"
#include "automation/agent_automation.h"
#include "base/files.h"
#include "base/try.h"
#include "database/command_stats_repository.h"
#include "database/database.h"
#include "database/repository.h"
#include "engine/session_manager.h"
#include "logging/logger.h"
#include "logging/plain_log.h"
#include "packs/registry.h"
#include "platform/http/server.h"
#include "remoteaccess/manager.h"
#include "server/auth/access_control.h"
#include "server/auth/auth_handler.h"
#include "server/auth/auth_middleware.h"
#include "server/auth/mfa_manager.h"
#include "server/auth/oauth_state.h"
#include "server/auth/user_store.h"
#include "server/handlers/agent_runtimes_handler.h"
#include "server/handlers/agent_session_handler.h"
#include "server/handlers/analytics_handler.h"
#include "server/handlers/apps_handler.h"
#include "server/handlers/config_handler.h"
#include "server/handlers/git_handler.h"
#include "server/handlers/health_handler.h"
#include "server/handlers/hooks_handler.h"
#include "server/handlers/justfile_handler.h"
#include "server/handlers/mcp_config_handler.h"
#include "server/handlers/memory_handler.h"
#include "server/handlers/packs_handler.h"
#include "server/handlers/avatar_handler.h"
#include "server/handlers/connector_handler.h"
#include "server/handlers/file_browser_handler.h"
#include "server/handlers/model_cache_handler.h"
#include "server/handlers/project_handler.h"
#include "server/handlers/provider_handler.h"
#include "server/handlers/refero_handler.h"
#include "server/handlers/review_handler.h"
#include "server/auth/cross_site_guard.h"
#include "server/handlers/rtk_handler.h"
#include "server/handlers/sandbox_handler.h"
#include "server/handlers/settings_handler.h"
#include "server/handlers/site_handler.h"
#include "server/handlers/skills_handler.h"
#include "server/handlers/terminal_handler.h"
#include "server/handlers/tts_handler.h"
#include "server/handlers/tunnel_handler.h"
#include "server/handlers/user_profile_handler.h"
#include "server/handlers/vorn_handler.h"
#include "server/handlers/worktree_handler.h"
#include "server/routes/agent_routes.h"
#include "server/routes/apps_routes.h"
#include "server/securityheaders/csp.h"
#include "server/terminal/pty_manager.h"
#include "server/terminal/terminal_handler.h"
#include "sitegenerator/site_generator.h"
#include "vorn/loopback_server.h"
#include "vorn/manager.h"
#include "websocket/hub.h"

namespace rezaza::server {

namespace http = platform::http;

namespace {

// Past the 5 s that Shutdown waits, the HTTP server closes whatever is still open.
constexpr auto kHttpDrainTimeout = kShutdownTimeout + std::chrono::seconds(1);

// Where the plain line logger writes in quiet mode until logging is set up.
class DiscardWriter final : public logging::Writer {
 public:
  base::Status Write(std::string_view) override { return base::OkStatus(); }
};

}  // namespace

Server::Server(std::string claude_dir, int port, bool quiet, bool verbose)
    : claude_dir_(std::move(claude_dir)), port_(port), quiet_(quiet), verbose_(verbose) {}

Server::~Server() {
  // The tunnel's run loop serves on the HTTP server: it stops (for good) before that goes.
  remote_access_closed_.store(true);
  if (remote_access_) (void)remote_access_->Stop();
  // The HTTP server first: its connections run handlers that use every component below.
  http_shutdown_.Join();
  if (ws_hub_) (void)ws_hub_->Shutdown();
  http_.reset();
  // The loopback server's routes and the Manager's tasks reach the control endpoints and
  // the session manager, which go before them.
  closeVorn();
}

std::unique_ptr<Server> NewServerWithOptions(std::string claude_dir, int port, bool quiet, bool verbose) {
  return std::make_unique<Server>(std::move(claude_dir), port, quiet, verbose);
}

void Server::EnableDesktopMode(DesktopOptions options) { desktop_ = std::move(options); }

void Server::DisableTLS() {
  if (!tls_config_) tls_config_.emplace();
  tls_config_->Enabled = false;
}

std::string Server::config_dir() const { return base::JoinPath(claude_dir_, kConfigDirName); }

http::Router* Server::app() { return http_ ? &http_->router() : nullptr; }

std::string Server::addr() const { return http_ ? http_->addr() : std::string(); }

void Server::say(std::string_view line) const {
  if (quiet_) return;
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

base::Status Server::Setup() {
  if (quiet_) logging::SetPlainOutput(std::make_shared<DiscardWriter>());
  auto config_manager = RZ_TRY(setupConfig());
  RZ_TRY(setupLogging());
  setupChildGroups();
  setupTunnel();
  RZ_TRY(setupTLS());
  buildApplication();
  RZ_TRY(setupDatabase());
  setupVorn();
  const std::string api_key = RZ_TRY(setupAuthentication(*config_manager));
  installTunnelPathGuard();
  registerDesktopRoutes();
  setupMiddleware();
  RZ_TRY(setupAgents(api_key));
  setupTerminal();
  setupMCPConfig();
  setupAnalyticsComponents();
  setupWebSocketHub(*config_manager);
  setupProcessManager();
  setupSiteGenerator();
  setupHandlers(*config_manager);
  setupRoutes();
  ServeStaticFiles();
  return base::OkStatus();
}

void Server::buildApplication() {
  http::ServerOptions options{
      .body_limit = kDefaultRouteBodyLimit,
      .header_limit = kReadBufferSize,
      // The client address comes from X-Forwarded-For only when the peer is a local proxy.
      .proxy = {.header = "X-Forwarded-For", .trusted = {"127.0.0.1", "::1"}},
      .error_log = [](std::string_view line) { logging::Warning("http: {}", line); },
  };
  // The tunnel's own domain names this server too.
  if (!config_.Tunnel.Domain.empty()) options.allowed_hosts.push_back(config_.Tunnel.Domain);
  // So do the hosted sandbox's name and its published apps' names one label below it.
  if (const char* subdomain = std::getenv(std::string(routes::kSubdomainEnvVar).c_str()); subdomain != nullptr) {
    apps_subdomain_ = subdomain;
  }
  for (std::string& host : handlers::AppsAllowedHosts(apps_subdomain_, hooks_.apps_domain)) {
    options.allowed_hosts.push_back(std::move(host));
  }
  if (tls_config_ && tls_config_->Enabled) {
    options.tls = http::TlsFiles{.cert_file = tls_config_->CertPath, .key_file = tls_config_->KeyPath};
  }
  http_ = std::make_unique<http::Server>(std::move(options));
}

base::Status Server::Serve(http::Listener listener) {
  if (!desktop_) return base::Error("Serve is only available in desktop mode");
  if (!listener.valid() || !listener.is_loopback()) {
    return base::Errorf("desktop listener must be a loopback TCP listener, got {}", listener.addr());
  }
  if (!http_) return base::Error("Serve called before Setup");
  // Only the stored autostart can ask here (desktop mode turns the tunnel flag off), and a
  // failed start is logged, never the end of the desktop server.
  (void)autostartRemoteAccess();
  return http_->Serve(std::move(listener));
}

base::Status Server::Start() {
  const bool tls = tls_config_ && tls_config_->Enabled;
  const std::string scheme = tls ? "https" : "http";
  const std::string host = config_loaded_ && !config_.Server.Host.empty() ? config_.Server.Host : "127.0.0.1";
  const std::string address = fmt::format("{}:{}", host, port_);
  say(fmt::format("🚀 Starting server on {}://{}", scheme, address));
  say(fmt::format("📊 Analytics dashboard: {}://localhost:{}/", scheme, port_));
  say(fmt::format("🔗 API endpoint: {}://localhost:{}/api/data", scheme, port_));
  if (tls && tls_config_->IsTrusted) {
    say(fmt::format("🔒 TLS enabled ({} - trusted certificate)", tls_config_->CertType));
    say("✓ PWA installation ready (no browser warnings)");
  } else if (tls) {
    say(fmt::format("🔒 TLS enabled ({} - browser warnings expected)", tls_config_->CertType));
    say("ℹ For trusted certificates: brew install mkcert && mkcert -install && rezaza cert --regenerate");
  }
  if (auth_middleware_) {
    say(fmt::format("🔑 Authentication enabled (API key in {})",
                    base::JoinPath(config_dir(), kSecretFileName)));
  }
  if (!http_) return base::Error("Start called before Setup");
  RZ_TRY(autostartRemoteAccess());
  return http_->Listen(address);
}

base::Status Server::Shutdown() {
  if (shut_down_.exchange(true)) return base::OkStatus();
  say("🛑 Shutting down server...");
  // Remote access first: no new request from the internet arrives while the components
  // stop, and the tunnel's connections end before the requests drain.
  stopRemoteAccess();

  // Stop accepting first; the requests in flight go on until they end or the drain time
  // passes, and the database stays open for them (it closes last, below).
  auto http_result = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> http_done = http_result->get_future();
  if (http_) {
    http_shutdown_ = base::Task([server = http_.get(), http_result] {
      http_result->set_value(server->Shutdown(kHttpDrainTimeout));
    });
  } else {
    http_result->set_value(base::OkStatus());
  }

  if (site_generator_) site_generator_->Shutdown();
  // The session clean-up job stops here once it exists; then the vorn loopback server (the
  // control endpoints on it with it) and the Manager's background tasks, while the sessions
  // a request may still reach are live; then the agents' control endpoints (their own
  // loopback server when they have one); then the agent CLI login flows; then the provider
  // proxy.
  closeVorn();
  if (agent_automation_) agent_automation_->Shutdown();
  if (agent_runtimes_handler_) agent_runtimes_handler_->Close();
  closeProviderProxy();
  // Running just jobs end with the program: their groups are stopped and their tasks joined.
  if (justfile_handler_) justfile_handler_->Close();
  if (terminal_handler_) {
    if (auto st = terminal_handler_->CloseAll(); !st) {
      say(fmt::format("⚠️  Error closing terminal connections: {}", st.error().message()));
    }
  }
  if (terminal_manager_) {
    if (auto st = terminal_manager_->Shutdown(); !st) {
      say(fmt::format("⚠️  Error shutting down PTY manager: {}", st.error().message()));
    }
  }
  if (agent_handler_) agent_handler_->Cleanup();
  if (process_manager_) {
    logging::Info("Stopping Process Manager...");
    process_manager_->Stop();
  }
  if (ws_hub_) {
    (void)ws_hub_->Shutdown();
    hub_loop_.Join();
  }

  base::Status result = base::OkStatus();
  if (http_done.wait_for(kShutdownTimeout) == std::future_status::ready) {
    result = http_done.get();
  } else {
    say(fmt::format("⚠️  HTTP server shutdown timed out after {}s, forcing exit", kShutdownTimeout.count()));
  }

  // Last, after the requests in flight: the digest workers, the sessions' queued messages,
  // then the database.
  if (agent_handler_) agent_handler_->CloseDigests();
  if (session_manager_) session_manager_->Close();
  registry_sync_.Join();
  if (db_ != nullptr) {
    database::WaitForCommandStats();
    if (auto st = db_->Close(); !st) say(fmt::format("⚠️  Error closing database: {}", st.error().message()));
  }
  return result;
}

bool Server::validateWebSocketToken(std::string_view token) const {
  return ValidateWebSocketToken(session_auth_middleware_.get(), user_store_.get(), auth_middleware_.get(), token);
}

}  // namespace rezaza::server

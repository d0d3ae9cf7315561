// The second half of Setup: the agent layer, terminals, the UI broadcast hub, the REST
// handlers, the route table and the static UI. Steps whose component does not exist in the
// program yet say which component fills them.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "base/files.h"
#include "base/try.h"
#include "database/database.h"
#include "database/repository.h"
#include "logging/logger.h"
#include "mcpconfig/mcp_config.h"
#include "platform/http/server.h"
#include "server/auth/auth_handler.h"
#include "engine/session_manager.h"
#include "engine/skill_injector.h"
#include "server/auth/auth_middleware.h"
#include "server/handlers/file_browser_handler.h"
#include "server/handlers/memory_handler.h"
#include "server/handlers/project_handler.h"
#include "server/handlers/provider_handler.h"
#include "providers/catalogue.h"
#include "server/handlers/review_handler.h"
#include "server/handlers/skills_handler.h"
#include "automation/agent_automation.h"
#include "agentsocket/agent_handler.h"
#include "agentsocket/process_manager.h"
#include "server/handlers/agent_runtimes_handler.h"
#include "server/handlers/agent_session_handler.h"
#include "server/handlers/analytics_handler.h"
#include "engine/session_digest.h"
#include "analytics/process_detector.h"
#include "server/handlers/health_handler.h"
#include "server/handlers/rtk_handler.h"
#include "server/handlers/terminal_handler.h"
#include "server/handlers/tunnel_handler.h"
#include "remoteaccess/manager.h"
#include "server/handlers/config_handler.h"
#include "server/handlers/apps_handler.h"
#include "server/handlers/hooks_handler.h"
#include "server/handlers/justfile_handler.h"
#include "server/handlers/model_cache_handler.h"
#include "server/handlers/tts_handler.h"
#include "server/handlers/refero_handler.h"
#include "server/handlers/mcp_config_handler.h"
#include "server/handlers/packs_handler.h"
#include "server/handlers/sandbox_handler.h"
#include "server/handlers/git_handler.h"
#include "server/handlers/worktree_handler.h"
#include "server/handlers/settings_handler.h"
#include "sitegenerator/site_generator.h"
#include "server/handlers/user_profile_handler.h"
#include "server/handlers/avatar_handler.h"
#include "packs/builtin_packs.h"
#include "server/handlers/site_handler.h"
#include "packs/registry.h"
#include "server/auth/mfa_manager.h"
#include "server/routes/agent_routes.h"
#include "server/auth/oauth_state.h"
#include "server/routes/route_table.h"
#include "server/routes/static_ui.h"
#include "server/assembly/server.h"
#include "server/terminal/pty_manager.h"
#include "server/terminal/terminal_handler.h"
#include "server/terminal/terminal_store.h"
#include "server/auth/user_store.h"
#include "websocket/hub.h"

namespace rezaza::server {
namespace {

// The route's view of the agent socket.
class AgentFront final : public routes::AgentSocketFront {
 public:
  // Forwards to a handler it does not own; Server keeps agent_handler_, which must outlive this
  // front.
  explicit AgentFront(agents::AgentHandler& handler) : handler_(handler) {}
  void SetConnectionUser(const std::shared_ptr<platform::websocket::Conn>& conn,
                         std::optional<std::string> username) override {
    handler_.SetConnectionUser(conn, std::move(username));
  }
  void HandleFiberWebSocket(const std::shared_ptr<platform::websocket::Conn>& conn) override {
    handler_.HandleFiberWebSocket(conn);
  }

 private:
  agents::AgentHandler& handler_;
};

// The profile handler's view of the live user store.
class LiveUser final : public handlers::UserInterface {
 public:
  // Keeps the name rather than a user record, so a change goes to the store by name and no pointer
  // into the store is held. SetAvatarID returns nothing in this interface, so the store's result
  // is dropped.
  LiveUser(UserStore& store, std::string username) : store_(store), username_(std::move(username)) {}
  void SetAvatarID(std::optional<std::int64_t> avatar_id) override { (void)store_.SetAvatarID(username_, avatar_id); }

 private:
  UserStore& store_;
  const std::string username_;
};

// Lets the profile handler reach users through its own interface instead of UserStore. GetUser
// gives null for a name the store does not have; otherwise it makes a new LiveUser, owned by the
// caller, which must not outlive the store it refers to.
class LiveUserStore final : public handlers::UserStoreInterface {
 public:
  explicit LiveUserStore(UserStore& store) : store_(store) {}
  std::unique_ptr<handlers::UserInterface> GetUser(std::string_view username) override {
    if (!store_.UserExists(username)) return nullptr;
    return std::make_unique<LiveUser>(store_, std::string(username));
  }

 private:
  UserStore& store_;
};

}  // namespace

// Builds the agent layer in order: the agent handler, its session manager, the key and token
// checks, the route front, then the automation on top. It uses the database, the repository and
// connector_key_, which is dereferenced here, so setupDatabase comes first. api_key signs clients
// in to this server and is a different thing from the provider key read from the environment
// below.
base::Status Server::setupAgents(const std::string& api_key) {
  const char* anthropic = std::getenv("ANTHROPIC_API_KEY");
  // ANTHROPIC_API_KEY wins, and CLAUDE_API_KEY is tried when it is unset or empty. Finding neither
  // is a warning and not a failure; the agent configuration then carries an empty key.
  if (anthropic == nullptr || *anthropic == '\0') anthropic = std::getenv("CLAUDE_API_KEY");
  const bool have_key = anthropic != nullptr && *anthropic != '\0';
  if (!have_key) {
    say("⚠️  WARNING: No API key found in environment variables (ANTHROPIC_API_KEY or CLAUDE_API_KEY)");
    if (verbose_) logging::Warning("No API key found in environment variables");
  } else if (verbose_) {
    // Logs the length alone, so the key itself stays out of this log line.
    logging::Info("API key loaded from environment (length: {} characters)", std::string_view(anthropic).size());
  }
  const AgentSettings& a = config_.Agent;
  // Unset numbers get their defaults here. The two CLI limits treat zero and negative values alike
  // as unset, while retention and the clean-up interval replace only zero. A SessionRetentionDays
  // of 0 becomes 30, for example, and 7 stays 7.
  agents::Config agent_config{
      .Model = a.Model,
      .APIKey = have_key ? std::string(anthropic) : std::string(),
      .MaxConcurrentSessions = a.MaxConcurrentSessions,
      .MaxLiveCLIs = a.MaxLiveCLIs > 0 ? a.MaxLiveCLIs : kDefaultMaxLiveCLIs,
      .CLIIdleSeconds = a.CLIIdleSeconds > 0 ? a.CLIIdleSeconds : kDefaultCLIIdleSeconds,
      .Verbose = verbose_,
      .SessionRetentionDays = a.SessionRetentionDays == 0 ? 30 : a.SessionRetentionDays,
      .CleanupEnabled = a.CleanupEnabled,
      .CleanupIntervalHours = a.CleanupIntervalHours == 0 ? 24 : a.CleanupIntervalHours,
      .DefaultProvider = a.DefaultProvider,
      .DefaultModel = a.DefaultModel,
      .PermissionMode = a.PermissionMode,
  };
  // The agent front with its session manager. The API key signs a connection in, as on
  // "/ws", and so does a complete login token of the user store.
  agent_handler_ = agents::NewAgentHandler(agent_config, db_->GetDB(), repo_.get(), &*connector_key_);
  // A plain pointer obtained from agent_handler_, not owned here. Other steps test it for null to
  // learn whether the agent layer exists, among them setupProviderProxy.
  session_manager_ = agent_handler_->GetSessionManager();
  // The session's enabled skills reach its system prompt (and slash commands name them).
  session_manager_->SetSkillInjector(agents::NewSkillInjector(*repo_));
  // A model switch's replayed history reaches the Claude path's first prompt after it.
  session_manager_->SetPromptBackends(agents::NewSessionPromptBackends(*session_manager_));
  agent_handler_->SetAPIKey(api_key);
  if (user_store_) {
    // Turns a login token into its user name for the agent handler; a token the store finds no
    // user for gives an error instead of a name. The callback holds a plain pointer, so the store
    // must outlive the handler. Without a store no validator is installed.
    agent_handler_->SetSessionValidator([store = user_store_.get()](const std::string& token) -> base::Result<std::string> {
      auto user = store->UserForSessionToken(token);
      if (!user) return base::Error("invalid or expired session");
      return user->Username;
    });
  }
  agent_front_ = std::make_unique<AgentFront>(*agent_handler_);
  logging::Info("Agent handler initialized: model={}, maxSessions={}, verbose={}, apiKeySet={}", agent_config.Model,
                agent_config.MaxConcurrentSessions, agent_config.Verbose, have_key);

  // Handovers and the control endpoints of the agents' own tools, over the front's manager;
  // the socket's handover messages check ownership as every session message does.
  agents::AgentHandler* front = agent_handler_.get();
  // A failed start becomes the error of setupAgents; past this line agent_automation_ is set,
  // which the next call relies on.
  agent_automation_ = RZ_TRY(agents::AgentAutomation::Start(*session_manager_, repo_->Handover, front->engine(),
                                                                    vorn_loopback_.get()));
  agent_automation_->InstallSocketHandlers(*front, [front](const std::string& user, const std::string& session_id) {
    return front->validateSessionOwnership(user, session_id);
  });
  // The session clean-up job (StartCleanupJob) starts here with the session lifecycle.
  return base::OkStatus();
}

// With terminals off both members stay null, and later steps pass that on: setupProcessManager
// leaves out the terminal list, and the REST handler and the route table are given null.
void Server::setupTerminal() {
  if (!config_.Terminal.Enabled) return;
  const TerminalSettings& t = config_.Terminal;
  // The allowed shells and the environment are fixed here, so a DefaultShell from the
  // configuration does not extend AllowedShells. The limits and the idle timeout do come from the
  // configuration.
  terminal_manager_ = std::make_unique<terminal::PTYManager>(terminal::Config{
      .Enabled = t.Enabled,
      .DefaultShell = t.DefaultShell,
      .IdleTimeoutMinutes = t.IdleTimeoutMinutes,
      .MaxConcurrentTerminals = t.MaxConcurrentTerminals,
      .AllowedShells = {"/bin/bash", "/bin/zsh", "/bin/sh"},
      .RestrictedMode = false,
      .CommandHistoryEnabled = true,
      .MaxOutputBufferKB = t.MaxOutputBufferKB,
      .Environment = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"LANG", "en_US.UTF-8"}},
  });
  // The handler works on *terminal_manager_, so the manager is built first and must outlive it.
  terminal_handler_ = std::make_unique<terminal::TerminalHandler>(
      *terminal_manager_, std::make_shared<terminal::TerminalRepositoryAdapter>(repo_->Terminal));
  logging::Info("Terminal manager initialized: shell={}, maxConcurrent={}, idleTimeout={} min", t.DefaultShell,
                t.MaxConcurrentTerminals, t.IdleTimeoutMinutes);
}

// Prepares the MCP configuration for the folder the server was started in. It returns nothing, as
// no problem here stops Setup: without a working directory the step is skipped, and other failures
// become a line on stderr unless quiet_ is set.
void Server::setupMCPConfig() {
  // The desktop application registers the tool server in each session's own MCP
  // configuration instead.
  if (desktop_) return;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return;
  const auto note = [this](std::string_view line) {
    if (quiet_) return;
    fmt::print(stderr, "{}\n", line);
    std::fflush(stderr);
  };
  if (auto path = mcpconfig::EnsureMCPConfig(cwd); path.ok()) {
    note("📋 MCP config ready: " + *path);
  } else {
    note("⚠️  Failed to create MCP config: " + path.error().message());
  }
  // Runs whether or not the step above worked; each reports its own failure.
  if (base::Status st = mcpconfig::UpdateMCPConfigIfNeeded(cwd); !st.ok()) {
    note("⚠️  Failed to update MCP config: " + st.error().message());
  }
}

void Server::setupAnalyticsComponents() {
  // The conversation analytics engine's parts are built here once analytics exists.
}

// Starts the UI broadcast hub and its loop. It comes after authentication, whose middlewares it
// tests, and after setupAgents, because agent_handler_ is given the hub only if it exists by now.
// setupSiteGenerator and setupHandlers pass the hub on, so they follow.
void Server::setupWebSocketHub(const ConfigManager& config_manager) {
  ws_hub_ = std::make_shared<websocket::Hub>();
  // The task keeps its own share of the hub, so the loop still has a live hub if ws_hub_ is reset
  // first.
  hub_loop_ = base::Task([hub = ws_hub_] { hub->Run(); });
  if (auth_middleware_ || session_auth_middleware_) {
    if (auto key = config_manager.GetAPIKey(); key && !key->empty()) {
      ws_hub_->SetAPIKey(*key);
      logging::Info("WebSocket authentication enabled");
    }
  }
  if (agent_handler_) agent_handler_->SetAnalyticsHub(ws_hub_.get());
}

// Fits the options to what exists: without an agent handler there is no broadcast, and without
// terminals no terminal list. That is why setupAgents and setupTerminal go first; the options are
// moved into the manager, so a part built later would not be picked up.
void Server::setupProcessManager() {
  agents::ProcessManagerOptions options{.sessions = session_manager_, .interval = agents::kProcessUpdateInterval};
  if (terminal_manager_) {
    // The adapter lives in the callback and is built on a plain pointer, so terminal_manager_ must
    // outlive process_manager_.
    options.terminals = [adapter = terminal::PTYManagerAdapter(terminal_manager_.get())] {
      return adapter.ListAllSessions();
    };
  }
  // Each connection gets the entries of the sessions its user may see.
  if (agents::AgentHandler* front = agent_handler_.get()) {
    options.broadcast = [front](const std::string& type, const base::json::Value& data) {
      // Only the processes_update type is passed on; a message of another type is dropped.
      if (type == "processes_update") front->BroadcastProcessesUpdate(data);
    };
  }
  process_manager_ = std::make_unique<agents::ProcessManager>(std::move(options));
  process_manager_->Start();
  logging::Info("Process Manager initialized (broadcast interval: 5s)");
}

// Skipped without a repository, in which case setupHandlers builds no site handler. The sessions,
// handovers and hub come from earlier steps, and this one takes them as they are now: whichever
// has not been built is passed as null.
void Server::setupSiteGenerator() {
  if (repo_ == nullptr) return;
  site_generator_ = sitegenerator::NewSiteGenerator(sitegenerator::SiteGeneratorOptions{
      .db = db_,
      .repo = repo_.get(),
      .sessions = session_manager_,
      .handovers = agent_automation_ ? &agent_automation_->handovers() : nullptr,
      .hub = ws_hub_.get(),
      .artifact_store_path = base::JoinPath(config_dir(), "site-artifacts"),
      .log_dir = base::JoinPath(config_dir(), "logs"),
  });
  site_generator_->SetPhases(sitegenerator::NewGenerationPhases(agents::SystemAutomationClock()));
}

// Builds the REST handlers that setupRoutes puts in the route table, so it runs after the
// components they draw on and before setupRoutes. Many plain pointers and references to members of
// Server are handed out, and those members must outlive the handlers. An optional component that
// was not built is passed as null. Order also matters inside: the process detector, the pack
// registry and the user store adapter are made just before the handlers that take them.
void Server::setupHandlers(const ConfigManager&) {
  auth_handler_ = std::make_unique<AuthHandler>(AuthHandlerDeps{.user_store = user_store_.get(),
                                                                .db = db_,
                                                                .repo = repo_.get(),
                                                                .config = &config_,
                                                                .claude_dir = claude_dir_,
                                                                .mfa = mfa_manager_.get(),
                                                                .oauth_states = oauth_state_manager_.get()});
  process_detector_ = std::make_unique<analytics::ProcessDetector>();
  // agent_config points into the session manager, so it is valid only while that lives, and it is
  // null without an agent layer. port_ is the value settled in setupConfig.
  health_handler_ = std::make_unique<handlers::HealthHandler>(handlers::HealthOptions{
      .process_detector = process_detector_.get(),
      .config = {.TLSEnabled = config_.TLS.Enabled, .AuthEnabled = config_.Auth.Enabled},
      .agent_config = session_manager_ ? &session_manager_->config() : nullptr,
      .port = port_,
      .claude_dir = claude_dir_,
      .quiet = quiet_,
      .verbose = verbose_,
      .agent_front = agent_front_ != nullptr});
  project_handler_ = std::make_unique<handlers::ProjectHandler>(
      *repo_, session_manager_ ? session_manager_->Storage() : nullptr, verbose_);
  avatar_handler_ = handlers::NewAvatarHandler(*repo_, claude_dir_);
  if (connector_key_) avatar_handler_->SetEncryptionKey(*connector_key_);
  git_handler_ = std::make_unique<handlers::GitHandler>(handlers::GitHandlerOptions{.repo = repo_.get()});
  worktree_handler_ = std::make_unique<handlers::WorktreeHandler>(*repo_);
  // site_handler_ stays null when there is no generator, and the route table gets that null.
  if (site_generator_) site_handler_ = handlers::NewSiteHandler(*site_generator_);
  skills_handler_ = std::make_unique<handlers::SkillsHandler>(*repo_);
  memory_handler_ = std::make_unique<handlers::MemoryHandler>(*repo_);
  review_handler_ = std::make_unique<handlers::ReviewHandler>(*repo_);
  // The API key route reads (and on first use creates) the key file through a manager of its
  // own, which lives as long as the handler.
  std::shared_ptr<const ConfigManager> key_source = NewConfigManager(claude_dir_);
  config_handler_ = std::make_unique<handlers::ConfigHandler>(
      [key_source] { return key_source->EnsureAPIKey(); }, session_manager_, config_.CORS.AllowedOrigins);
  config_handler_->SetOwnerLookup(repo_.get());
  hooks_handler_ = std::make_unique<handlers::HooksHandler>(*repo_, claude_dir_);
  agents::SessionManager* sessions = session_manager_;
  analytics_handler_ = std::make_unique<handlers::AnalyticsHandler>(handlers::AnalyticsOptions{
      .claude_dir = claude_dir_,
      .db = db_,
      .repo = repo_.get(),
      .hub = ws_hub_.get(),
      .sessions = sessions,
      // Live sessions end through the manager before their rows are deleted.
      .end_live_sessions = [sessions]() -> base::Status {
        // Ending the sessions is best effort: the result is dropped and success is returned, so a
        // session that will not end does not block the delete. Without an agent layer there is
        // nothing to end.
        if (sessions != nullptr) (void)sessions->EndAllSessions();
        return base::OkStatus();
      },
      .providers = AnalyticsProviderEntries(),
      .quiet = quiet_});
  agent_runtimes_handler_ = handlers::NewAgentRuntimesHandler(repo_.get());
  mcp_config_handler_ = std::make_unique<handlers::MCPConfigHandler>(*repo_);
  justfile_handler_ = std::make_unique<handlers::JustfileHandler>(*repo_);
  model_cache_handler_ = std::make_unique<handlers::ModelCacheHandler>(
      handlers::ModelCacheOptions{.cache_dir = base::JoinPath(config_dir(), "models")});
  tts_handler_ = handlers::NewTTSHandler(claude_dir_);
  refero_handler_ = std::make_unique<handlers::ReferoHandler>(handlers::ReferoOptions{
      .repo = repo_.get(), .session_dirs = [sessions = session_manager_] {
        // Runs when called, so it lists the sessions of that moment and not those at Setup. A
        // session without a working directory adds an empty string, and a missing agent layer
        // gives an empty list.
        std::vector<std::string> dirs;
        if (sessions == nullptr) return dirs;
        for (const auto& s : sessions->ListSessions()) dirs.push_back(s.Options.WorkingDirectory.value_or(""));
        return dirs;
      }});
  file_browser_handler_ = std::make_unique<handlers::FileBrowserHandler>(*repo_);
  agent_session_handler_ = std::make_unique<handlers::AgentSessionHandler>(handlers::AgentSessionHandlerOptions{
      .sessions = session_manager_,
      .digests = agent_handler_ ? agent_handler_->Digests() : nullptr,
      .repo = repo_.get(),
      .db = db_,
      .claude_dir = claude_dir_,
      .connector_key = connector_key_,
      .handovers = agent_automation_ ? &agent_automation_->handovers() : nullptr,
      .broadcast = agent_handler_ ? handlers::ConnectionBroadcastFn(
                                        [front = agent_handler_.get()](const base::json::Value& message,
                                                                       const handlers::ConnectionAdmit& admit) {
                                          // admit goes along with the message, so the REST handler
                                          // chooses which connections get it and the front does
                                          // the sending.
                                          front->BroadcastToConnectionsWhere(message, admit);
                                        })
                                  : handlers::ConnectionBroadcastFn()});
  // The registry starts from the built-in packs and is created first because packs_handler_ is
  // built on it.
  pack_registry_ = packs::NewPackRegistry(*repo_, claude_dir_, packs::BuiltinPacks());
  packs_handler_ = std::make_unique<handlers::PacksHandler>(*pack_registry_, *repo_);
  settings_handler_ = std::make_unique<handlers::SettingsHandler>(*repo_, ws_hub_.get());
  sandbox_handler_ = std::make_unique<handlers::SandboxHandler>(repo_.get());
  // With no user store the adapter stays null, and the profile handler is built with that null.
  if (user_store_) user_store_adapter_ = std::make_unique<LiveUserStore>(*user_store_);
  user_profile_handler_ = std::make_unique<handlers::UserProfileHandler>(*repo_, user_store_adapter_.get());
  terminal_rest_handler_ = std::make_unique<handlers::TerminalHandler>(handlers::TerminalDeps{
      .manager = terminal_manager_.get(),
      .repo = repo_.get(),
      .sessions = session_manager_ ? session_manager_->Storage() : nullptr});
  rtk_handler_ = std::make_unique<handlers::RTKHandler>(
      handlers::RTKOptions{.sessions = session_manager_, .repo = repo_.get()});
  provider_handler_ = std::make_unique<handlers::ProviderHandler>(
      *repo_, registryConfig(),
      handlers::AgentDefaults{.DefaultProvider = config_.Agent.DefaultProvider,
                              .DefaultModel = config_.Agent.DefaultModel,
                              .PermissionMode = config_.Agent.PermissionMode});
  // The other REST handlers are built here, in the route table's order, as they land.
  setupRemoteAccess();
  // remote_access_ is dereferenced here, so setupRemoteAccess has to have filled it. The tunnel
  // handler gets a plain pointer to the controller, which is therefore made first and must outlive
  // it.
  tunnel_controller_ = handlers::NewManagerController(*remote_access_);
  tunnel_handler_ = handlers::NewTunnelHandler(tunnel_controller_.get());
  wireVornSessions();
  // The proxy is published in the session manager, so setupAgents must have run; a proxy that
  // fails to start is logged and Setup goes on.
  setupProviderProxy();
}

// Reduces the provider catalogue to the ID, base URL and models that analytics takes. The fields
// are moved out of the catalogue entries, which relies on the returned list being this call's own.
std::vector<analytics::ProviderEntry> AnalyticsProviderEntries() {
  std::vector<analytics::ProviderEntry> out;
  for (providers::Provider& p : providers::GetAvailableProviders()) {
    out.push_back({.ID = std::move(p.ID), .BaseURL = std::move(p.BaseURL), .Models = std::move(p.Models)});
  }
  return out;
}

// Collects the handlers in one table and registers them on the router. The table takes the
// pointers as they are now, so a component built after this step would stay null in it. With
// Terminal.Enabled false, for example, terminal_socket is null while terminal still has its REST
// handler. The pointers are borrowed; Server keeps ownership.
void Server::setupRoutes() {
  routes::RouteTable table{
      .health = health_handler_.get(),
      .settings = settings_handler_.get(),
      .sandbox = sandbox_handler_.get(),
      .project = project_handler_.get(),
      .avatar = avatar_handler_.get(),
      .git = git_handler_.get(),
      .worktree = worktree_handler_.get(),
      .site = site_handler_.get(),
      .skills = skills_handler_.get(),
      .memory = memory_handler_.get(),
      .review = review_handler_.get(),
      .analytics = analytics_handler_.get(),
      .agent_runtimes = agent_runtimes_handler_.get(),
      .config = config_handler_.get(),
      .packs = packs_handler_.get(),
      .tunnel = tunnel_handler_.get(),
      .hooks = hooks_handler_.get(),
      .mcp_config = mcp_config_handler_.get(),
      .provider = provider_handler_.get(),
      .vorn = vorn_handler_.get(),
      .connector = connector_handler_.get(),
      .file_browser = file_browser_handler_.get(),
      .justfile = justfile_handler_.get(),
      .model_cache = model_cache_handler_.get(),
      .tts = tts_handler_.get(),
      .apps = apps_handler_.get(),
      .rtk = rtk_handler_.get(),
      .refero = refero_handler_.get(),
      .agent = agent_front_.get(),
      .agent_sessions = agent_session_handler_.get(),
      .terminal = terminal_rest_handler_.get(),
      .terminal_socket = terminal_handler_.get(),
      .validate_terminal_token = [this](std::string_view token) { return validateWebSocketToken(token); },
      .auth = auth_handler_.get(),
      .auth_options = {.user_auth_enabled = config_.Auth.UserAuthEnabled,
                       .oauth_enabled = config_.Auth.OAuth.has_value() && config_.Auth.OAuth->Enabled},
      .user_profile = user_profile_handler_.get(),
      .hub = ws_hub_.get(),
      .allowed_origins = config_.CORS.AllowedOrigins,
  };
  // The hook gets the table filled but not yet registered, the last point at which a change to it
  // can affect the routes.
  if (hooks_.route_table) hooks_.route_table(table);
  routes::RegisterRoutes(http_->router(), table);
}

// Separate from setupRoutes, so the caller decides when the static files join the router; both use
// the same one.
void Server::ServeStaticFiles() { routes::ServeStaticFiles(http_->router(), hooks_.ui_files); }

}  // namespace rezaza::server

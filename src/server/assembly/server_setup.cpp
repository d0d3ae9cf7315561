// The first half of Setup: configuration, logging, TLS, the database, authentication and
// the middleware chain.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/child_groups.h"
#include "base/files.h"
#include "base/try.h"
#include "database/database.h"
#include "database/repository.h"
#include "database/sealed_credentials.h"
#include "database/seeding.h"
#include "logging/logger.h"
#include "logging/plain_log.h"
#include "platform/http/cors.h"
#include "platform/http/request_logger.h"
#include "platform/http/server.h"
#include "remoteaccess/store.h"
#include "secretstore/secret_store.h"
#include "server/auth/access_control.h"
#include "server/auth/auth_middleware.h"
#include "server/auth/cross_site_guard.h"
#include "server/auth/mfa_manager.h"
#include "server/auth/oauth_state.h"
#include "server/certificates/certificates.h"
#include "server/securityheaders/csp.h"
#include "server/principal/principal.h"
#include "server/routes/apps_routes.h"
#include "server/securityheaders/security_headers.h"
#include "server/assembly/server.h"
#include "server/text.h"
#include "server/auth/user_store.h"

namespace rezaza::server {

namespace http = platform::http;

namespace {

constexpr std::string_view kLogsDirName = "logs";
// The records of live child process groups (agent CLIs and their tools), one file a group.
constexpr std::string_view kChildGroupsDirName = "child-groups";

// The providers seeded from an API key in the environment.
struct KnownProvider {
  // Views into string literals, so the entries own nothing; std::string copies are made when a
  // provider row is filled.
  std::string_view env_var, provider_id, name, base_url, default_model;
};
constexpr KnownProvider kKnownProviders[] = {
    {"REZAZA_DEEPSEEK_API_KEY", "deepseek", "DeepSeek", "https://api.deepseek.com/anthropic", "deepseek-v4-pro"},
    {"REZAZA_GLM_API_KEY", "glm", "GLM (Z.ai)", "https://api.z.ai/api/anthropic", "glm-5.3"},
    {"REZAZA_KIMI_API_KEY", "kimi", "Kimi", "https://api.moonshot.ai/anthropic", "kimi-k3"},
    {"REZAZA_CODEX_API_KEY", "codex", "OpenAI Codex", "", "gpt-6-astra"},
};

// The variable's value, or "" when it is unset.
std::string env(std::string_view name) {
  // getenv needs a terminated string and a string_view need not have one, so the name is copied
  // first. A variable set to nothing gives the same result as an unset one.
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

// Loads the configuration in layers, later ones winning: the file, then the environment, then the
// desktop overrides. The other setup steps read config_, so this one comes before them. The
// manager goes back to the caller because the authentication and hub steps get the API key from
// it.
base::Result<std::unique_ptr<ConfigManager>> Server::setupConfig() {
  auto manager = NewConfigManager(claude_dir_);
  auto loaded = manager->LoadOrCreateConfig();
  if (!loaded) return base::Wrap(std::move(loaded).error(), "failed to load configuration");
  config_ = std::move(*loaded);
  if (auto st = manager->LoadConfigFromEnvironment(config_); !st) {
    return base::Wrap(std::move(st).error(), "failed to load environment overrides");
  }
  config_loaded_ = true;
  if (desktop_) applyDesktopConfig();
  secretstore::Configure(claude_dir_, config_.Auth.SecretStore);
  // A port already given to the server wins, and 0 stands for none given: with Server.Port at
  // 8080, a port_ of 0 becomes 8080 while 9000 stays. In the same way the configuration can turn
  // verbose on but not off.
  if (port_ == 0) port_ = config_.Server.Port;
  if (config_.Server.Verbose) verbose_ = true;
  return manager;
}

// Runs after the file and the environment are loaded, so neither can undo these values. With
// TLS.Enabled false, setupTLS returns early and the emptied tls_config_ stays empty.
void Server::applyDesktopConfig() {
  // In memory only: the desktop application always serves plain HTTP on loopback.
  config_.TLS.Enabled = false;
  config_.Server.Host = "127.0.0.1";
  config_.Tunnel.Enabled = false;
  tls_config_ = TLSConfig{};
}

// Needs setupConfig first, as verbose_ is only final once the configuration has been merged.
// Failing to open the logs, or to redirect stderr in verbose mode, fails the step.
base::Status Server::setupLogging() {
  if (auto logger = logging::Initialize(base::JoinPath(config_dir(), kLogsDirName), verbose_); !logger) {
    return base::Wrap(std::move(logger).error(), "failed to initialize logging");
  }
  // Plain log lines keep their default output in one case, verbose and not quiet. Quiet together
  // with verbose still moves them to the standard log writer, as does a run with neither flag.
  if (!(verbose_ && !quiet_)) logging::SetPlainOutput(logging::StandardLogWriter());
  if (verbose_) {
    if (auto st = logging::RedirectStderr(); !st) return base::Wrap(std::move(st).error(), "failed to redirect stderr");
    say("📝 Verbose logging enabled");
    say(fmt::format("   Main log:  {}", logging::GetLogFilePath()));
    say(fmt::format("   Error log: {}", logging::GetErrorLogFilePath()));
    say(fmt::format("   SDK log:   {}", logging::GetStderrFilePath()));
    logging::Info("Server setup starting (verbose mode enabled)");
  }
  return base::OkStatus();
}

// Ends the groups recorded in the folder, then starts recording this run's groups there. In the
// reverse order the sweep could take this run's own records for leftovers. Both failures are only
// warnings, so Setup goes on without the records.
void Server::setupChildGroups() {
  const std::string dir = base::JoinPath(config_dir(), kChildGroupsDirName);
  // Before this run starts any child: what is left is an earlier run's, whose CLIs would
  // otherwise go on working in the same folders as the ones this run starts.
  if (auto ended = base::EndLeftChildGroups(dir); !ended) {
    logging::Warning("Could not end the processes an earlier run left: {}", ended.error().message());
  } else if (*ended > 0) {
    logging::Info("Ended {} processes an earlier run left behind", *ended);
  }
  if (auto st = base::RecordChildGroupsIn(dir); !st) {
    logging::Warning("Child process groups are not recorded: {}", st.error().message());
  }
}

// Puts the tunnel domain, with the https scheme in front, among the allowed origins. This comes
// before setupMiddleware, which passes the list to CORS and the cross-site guard. An empty domain
// adds nothing, since a bare scheme is no origin.
void Server::setupTunnel() {
  if (!config_.Tunnel.Domain.empty()) config_.CORS.AllowedOrigins.push_back("https://" + config_.Tunnel.Domain);
}

// With TLS off this succeeds and leaves tls_config_ untouched. The certificate manager lives only
// for this call; what it returns is moved into tls_config_.
base::Status Server::setupTLS() {
  if (!config_.TLS.Enabled) return base::OkStatus();
  CertificateManager certificates(claude_dir_);
  certificates.SetQuiet(quiet_);
  auto tls = certificates.EnsureCertificates();
  if (!tls) return base::Wrap(std::move(tls).error(), "failed to initialize TLS");
  tls_config_ = std::move(*tls);
  return base::OkStatus();
}

// Opens the database, then the connector key, then the repository, since each needs what came
// before it. The seeds follow: a failed avatar or project seed fails Setup, while a failed
// provider seed from the environment is only logged.
base::Status Server::setupDatabase() {
  auto db = database::Initialize(config_dir());
  if (!db) return base::Wrap(std::move(db).error(), "failed to initialize database");
  db_ = *db;
  // A missing connector key is never replaced while data sealed under it exists: the stored
  // credentials or the remote-access settings file. A check that fails counts as such data,
  // so the key is unavailable for the run rather than lost.
  const std::vector<std::string> sealed_files = {remoteaccess::SettingsPath(claude_dir_)};
  connector_key_ = connectors::ConnectorKey::Load(claude_dir_, [&] {
    auto sealed = database::ConnectorSealedDataExists(*db_, sealed_files);
    return !sealed.ok() || *sealed;
  });
  repo_ = database::NewRepository(*db_, *connector_key_);

  const database::SeedPrint print = [this](std::string_view text) {
    if (quiet_) return;
    fmt::print("{}", text);
    std::fflush(stdout);
  };
  if (auto st = database::SeedAvatarThemes(*db_, print); !st) {
    return base::Wrap(std::move(st).error(), "failed to seed avatar themes");
  }
  if (auto st = database::SeedDefaultProject(*db_, print); !st) {
    return base::Wrap(std::move(st).error(), "failed to seed default project");
  }
  seedCustomProviderFromEnv();
  seedKnownProvidersFromEnv();
  // The one model-registry sync runs on a task of its own; it never holds up or fails Setup.
  registry_sync_ = base::Task([repo = repo_.get(), registry = registryConfig()] {
    // Runs on the task with a plain pointer to the repository, so repo_ must outlive
    // registry_sync_. The registry settings were captured when the task was made, so the task does
    // not read config_ itself.
    const providers::RegistrySyncResult result = providers::SyncModelsFromRegistry(repo->Provider, registry);
    if (result.Error) {
      logging::PlainLogf("Model registry sync (source: {}): {}", result.Source, result.Error->message());
    } else if (result.Source != "disabled") {
      logging::PlainLogf("Model registry sync complete (source: {}, providers: {}, updated: {})", result.Source,
                         result.ProvidersCount, result.ModelsUpdated);
    }
  });
  return base::OkStatus();
}

providers::RegistryConfig Server::registryConfig() const {
  return {.URL = config_.Agent.ModelRegistryURL, .CacheDir = config_dir(), .Enabled = true};
}

// Saves a provider row with the ID custom from the environment. URL and key are both required:
// with one missing nothing is saved, while a missing model or name falls back to "default" or
// "Custom".
void Server::seedCustomProviderFromEnv() {
  const std::string url = env("REZAZA_CUSTOM_PROVIDER_URL");
  const std::string key = env("REZAZA_CUSTOM_PROVIDER_KEY");
  if (url.empty() || key.empty()) return;
  std::string model = env("REZAZA_CUSTOM_PROVIDER_MODEL");
  if (model.empty()) model = "default";
  std::string name = env("REZAZA_CUSTOM_PROVIDER_NAME");
  if (name.empty()) name = "Custom";
  // A row already configured wins over the environment, so settings changed later in the database
  // survive a restart. A lookup that fails or finds an unconfigured row goes on to the save.
  if (auto existing = repo_->GetProvider("custom"); existing && existing->IsConfigured) return;

  database::ProviderConfig provider;
  provider.ProviderID = "custom";
  provider.Name = name;
  provider.APIKey = key;
  provider.CustomURL = url;
  provider.ModelName = model;
  // Current only when REZAZA_AGENT_DEFAULT_PROVIDER names it; the value is lowered first, so
  // Custom and CUSTOM match as well.
  provider.IsCurrent = AsciiLower(env("REZAZA_AGENT_DEFAULT_PROVIDER")) == "custom";
  if (auto st = repo_->SaveProvider(provider); !st) {
    logging::PlainLogf("Failed to seed custom provider from env: {}", st.error().message());
    return;
  }
  logging::PlainLogf("Custom provider auto-configured from environment (url: {}, model: {})", url, model);
}

// Handles each table entry by itself: a missing key, a row already configured or a failed save
// moves on to the next entry, so one provider does not hold back the rest. A provider seeded here
// is not made the current one.
void Server::seedKnownProvidersFromEnv() {
  for (const KnownProvider& known : kKnownProviders) {
    const std::string key = env(known.env_var);
    if (key.empty()) continue;
    if (auto existing = repo_->GetProvider(known.provider_id); existing && existing->IsConfigured) continue;
    database::ProviderConfig provider;
    provider.ProviderID = std::string(known.provider_id);
    provider.Name = std::string(known.name);
    provider.APIKey = key;
    provider.CustomURL = std::string(known.base_url);
    provider.ModelName = std::string(known.default_model);
    provider.IsCurrent = false;
    if (auto st = repo_->SaveProvider(provider); !st) {
      logging::PlainLogf("Failed to seed {} provider from env: {}", known.name, st.error().message());
      continue;
    }
    logging::PlainLogf("{} provider auto-configured from environment (model: {})", known.name, known.default_model);
  }
}

// Returns the API key, or an empty string when Auth.Enabled is off. The user store is opened even
// with user authentication off, as setupAgents and setupHandlers use it whenever it exists. The
// policy step comes last because it looks at session_auth_middleware_.
base::Result<std::string> Server::setupAuthentication(const ConfigManager& config_manager) {
  std::string api_key;
  if (config_.Auth.Enabled) {
    auto key = config_manager.EnsureAPIKey();
    if (!key) return base::Wrap(std::move(key).error(), "failed to initialize API key");
    api_key = std::move(*key);
    auth_middleware_ = std::make_unique<AuthMiddleware>(api_key, true);
  }
  if (auto st = initializeUserStore(); !st) return base::Wrap(std::move(st).error(), "failed to initialize user store");
  if (config_.Auth.UserAuthEnabled) RZ_TRY(setupUserAuthentication(config_manager));
  configurePrivilegedActionPolicy();
  return api_key;
}

// Can be called again: an existing store ends it at once. user_store_ is set only after Initialize
// succeeds, so other steps see either an initialized store or null.
base::Status Server::initializeUserStore() {
  if (user_store_) return base::OkStatus();
  auto store = std::make_unique<UserStore>(config_dir(), db_);
  RZ_TRY(store->Initialize());
  user_store_ = std::move(store);
  return base::OkStatus();
}

base::Status Server::setupUserAuthentication(const ConfigManager&) {
  if (auto st = initializeUserStore(); !st) return base::Wrap(std::move(st).error(), "failed to initialize user store");
  session_auth_middleware_ = std::make_unique<SessionAuthMiddleware>(*user_store_, true, config_.Auth.RequireLogin);
  if (user_store_->HasUsers()) {
    logging::Info("User authentication enabled ({} users)", user_store_->ListUsers().size());
  } else {
    say("⚠️  User authentication enabled but no users configured");
    say("   Use the TUI or API to create an admin user");
    logging::Warning("User authentication enabled but no users configured");
  }
  // An MFA failure ends the step with its error, whereas having no users, above, is only a
  // warning, since an admin can still be created once the server runs.
  mfa_manager_ = RZ_TRY(InitializeMFAManager(config_dir()));
  oauth_state_manager_ = std::make_unique<OAuthStateManager>(*db_);
  if (config_.Auth.OAuth && config_.Auth.OAuth->Enabled) {
    std::vector<std::string> names;
    for (const auto& [name, provider] : config_.Auth.OAuth->Providers) {
      if (provider.Enabled) names.push_back(name);
    }
    if (!names.empty()) logging::Info("OAuth enabled with {} provider(s): [{}]", names.size(), fmt::join(names, " "));
  }
  if (config_.Auth.AccessControl && config_.Auth.AccessControl->Enabled) {
    access_control_ = std::make_unique<AccessValidator>(config_.Auth.AccessControl, db_);
    logging::Info("Access control enabled");
  }
  return base::OkStatus();
}

// Turns enforcement on exactly when the session middleware exists. Run before
// setupUserAuthentication, it would find the middleware null and switch enforcement off, so it has
// to come after.
void Server::configurePrivilegedActionPolicy() {
  principal::SetEnforced(session_auth_middleware_ != nullptr);
  if (session_auth_middleware_) return;
  constexpr std::string_view kWarning =
      "User authentication is disabled: agents that read the API key (~/.claude/rezaza/.secret) can approve their "
      "own permissions, enable YOLO mode and change providers. Enable user auth (user_auth_enabled) to protect "
      "privileged actions against prompt injection.";
  logging::Warning("{}", kWarning);
  say(fmt::format("⚠️  {}", kWarning));
}

void Server::registerDesktopRoutes() {
  if (desktop_ && desktop_->Routes) desktop_->Routes(http_->router());
}

// The order of the Use calls is the order of the chain. Security headers and CORS come ahead of
// sign-in, so they also cover requests that sign-in refuses, and a browser's preflight, which
// carries no credentials, meets CORS first. The cross-site guard comes after sign-in.
void Server::setupMiddleware() {
  http::Router& app = http_->router();
  csp_ = SetupContentSecurityPolicy();
  app.Use(SecurityHeadersMiddleware(config_.TLS.Enabled, csp_));
  app.Use(http::Cors({.allow_origins = config_.CORS.AllowedOrigins,
                      .allow_methods = "GET,POST,PUT,DELETE,OPTIONS",
                      .allow_headers = "Origin,Content-Type,Accept,Authorization"}));
  if (verbose_ && !quiet_) app.Use(http::RequestLogger());
  // The published-apps handler (NewAppsHandler with REZAZA_SUBDOMAIN, SetDatabase) is built
  // here once it exists; its "/internal/apps" routes come ahead of authentication.
  if (hooks_.apps != nullptr) routes::RegisterAppsPreAuth(app, *hooks_.apps);
  // The vorn OAuth callback: the browser returns there without the server's credentials.
  mountVornCallback(app);
  // The published-apps proxy follows here once it exists.
  // Sign-in is decided from the request head: a caller it turns away has no body read.
  if (session_auth_middleware_) {
    const SessionAuthMiddleware* gate = session_auth_middleware_.get();
    // The gate is the same object whose handler is in the chain, so the early decision on the body
    // and the later one on the request are made in one place. The plain pointer needs the
    // middleware to live as long as the router uses it. With both middlewares present, only the
    // session one is installed.
    app.Use(session_auth_middleware_->Handler()).AdmitBody([gate](const http::Request& h) { return gate->AdmitsBody(h); });
  } else if (auth_middleware_) {
    const AuthMiddleware* gate = auth_middleware_.get();
    app.Use(auth_middleware_->Handler()).AdmitBody([gate](const http::Request& h) { return gate->AdmitsBody(h); });
  }
  cross_site_guard_ = std::make_unique<CrossSiteGuard>(config_.CORS.AllowedOrigins);
  app.Use(cross_site_guard_->Handler());
}

}  // namespace rezaza::server

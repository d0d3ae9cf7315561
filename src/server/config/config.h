// Configuration (src/server/config): the server's config.json, its REZAZA_ overrides and the
// .secret API key file.
//
// The server's configuration: the file `config.json` and the API key file `.secret` in
// the configuration directory (`rezaza` inside the agent configuration directory,
// $HOME/.claude), and the `REZAZA_` environment overrides applied on top in memory.
// Set-up makes one ConfigManager, loads (or creates) the file, applies the overrides and
// hands the settings to the parts that read them.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace rezaza::server {

inline constexpr std::string_view kConfigDirName = "rezaza";
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kSecretFileName = ".secret";
inline constexpr mode_t kConfigDirMode = 0700;
inline constexpr mode_t kConfigFileMode = 0600;
inline constexpr int kDefaultPort = 3333;

struct TLSSettings {
  static constexpr std::string_view kJsonTypeName = "server.TLSSettings";
  bool Enabled = false;  // `enabled`
  std::string CertPath;  // `cert_path`, left out when empty; not used for listening
  std::string KeyPath;   // `key_path`, left out when empty; not used for listening
};

struct OAuthProvider {
  static constexpr std::string_view kJsonTypeName = "server.OAuthProvider";
  bool Enabled = false;
  std::string ClientID;
  std::string ClientSecret;  // left out when empty; may come from the environment
  std::string RedirectURI;
  std::vector<std::string> Scopes;
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
  bool AutoCreateUser = false;
  bool AutoEnableMFA = false;
};

struct OAuthSettings {
  static constexpr std::string_view kJsonTypeName = "server.OAuthSettings";
  bool Enabled = false;
  std::map<std::string, OAuthProvider> Providers;  // by provider name
};

struct AccessControlConfig {
  static constexpr std::string_view kJsonTypeName = "server.AccessControlConfig";
  bool Enabled = false;
  std::vector<std::string> AllowedUsers;
  std::vector<std::string> AllowedDomains;
  bool AllowFirstUser = false;
  std::string DenyMessage;  // left out when empty
};

struct AuthSettings {
  static constexpr std::string_view kJsonTypeName = "server.AuthSettings";
  bool Enabled = false;
  std::string APIKeyPath;  // `api_key_path`, left out when empty; informational
  bool UserAuthEnabled = false;
  bool RequireLogin = false;
  int SessionTimeout = 0;  // `session_timeout_hours`; informational
  std::optional<OAuthSettings> OAuth;
  std::optional<AccessControlConfig> AccessControl;
  std::vector<std::string> AdminUsers;  // left out when empty
  std::string SecretStore;              // left out when empty
};

struct ServerSettings {
  static constexpr std::string_view kJsonTypeName = "server.ServerSettings";
  int Port = 0;
  std::string Host;
  bool Quiet = false;
  bool Verbose = false;
};

struct CORSSettings {
  static constexpr std::string_view kJsonTypeName = "server.CORSSettings";
  std::vector<std::string> AllowedOrigins;
};

struct WorktreeSettings {
  static constexpr std::string_view kJsonTypeName = "server.WorktreeSettings";
  bool Enabled = false;
  std::string BaseDirectory;
  int MaxWorktreesPerProject = 0;
  bool AutoCleanupOnEnd = false;
  int CleanupOrphanedHours = 0;
};

struct AgentSettings {
  static constexpr std::string_view kJsonTypeName = "server.AgentSettings";
  std::string Model;
  int MaxConcurrentSessions = 0;
  int SessionRetentionDays = 0;
  bool CleanupEnabled = false;
  int CleanupIntervalHours = 0;
  WorktreeSettings Worktree;
  std::string DefaultProvider;  // left out when empty
  std::string DefaultModel;     // left out when empty
  std::string PermissionMode;   // left out when empty
  // Agent CLIs running at once over all sessions; 0 (left out): kDefaultMaxLiveCLIs.
  int MaxLiveCLIs = 0;
  // Seconds an idle session keeps its agent CLI; 0 (left out): kDefaultCLIIdleSeconds.
  int CLIIdleSeconds = 0;
  // `model_registry_url`: where the model lists are refreshed from; empty (left out): the
  // built-in registry.
  std::string ModelRegistryURL;
};

// The bound of agent CLIs running at once (each holds a few hundred MB) and how long an
// idle session keeps its CLI, when the configuration names neither.
inline constexpr int kDefaultMaxLiveCLIs = 16;
inline constexpr int kDefaultCLIIdleSeconds = 30 * 60;

struct TerminalSettings {
  static constexpr std::string_view kJsonTypeName = "server.TerminalSettings";
  bool Enabled = false;
  std::string DefaultShell;
  int MaxConcurrentTerminals = 0;
  int IdleTimeoutMinutes = 0;
  int MaxOutputBufferKB = 0;
};

struct TunnelSettings {
  static constexpr std::string_view kJsonTypeName = "server.TunnelSettings";
  bool Enabled = false;
  std::string Provider;
  std::string Domain;     // left out when empty
  std::string AuthToken;  // from the environment only: never written to or read from the file
};

// The whole file, sections in file order.
struct Config {
  static constexpr std::string_view kJsonTypeName = "server.Config";
  TLSSettings TLS;
  AuthSettings Auth;
  ServerSettings Server;
  CORSSettings CORS;
  AgentSettings Agent;
  TerminalSettings Terminal;
  TunnelSettings Tunnel;
};

// JSON of the file (config_json.cpp): Go's field order and omitempty rules; decoding
// leaves keys the file lacks at their empty value and ignores unknown keys.
void to_json(nlohmann::ordered_json& j, const Config& config);
base::Result<Config> DecodeConfigText(std::string_view text);

// The configuration written on first start; `secret_path` is recorded as `api_key_path`.
Config DefaultConfig(std::string_view secret_path);

// Gives out the API key that API-key authentication checks (the configuration handler
// receives the ConfigManager through this).
class APIKeyProvider {
 public:
  virtual ~APIKeyProvider() = default;
  virtual base::Result<std::string> EnsureAPIKey() const = 0;
};

// The one way `.secret` is read, wherever it is read (the API-key check, the user store,
// the broadcast hub): the file's content with surrounding white space removed, so a key
// file that an editor ended with a line feed still matches the key a client sends.
// Errors: Go's open/read texts.
base::Result<std::string> ReadAPIKeyFile(std::string_view path);

// Owns `config.json` and `.secret`; holds no loaded configuration, so every call reads or
// writes the files anew. No lock: set-up runs on one thread, and nothing else writes the
// file while the server runs.
class ConfigManager : public APIKeyProvider {
 public:
  // `claude_dir` is the agent configuration directory ($HOME/.claude). Touches no file.
  explicit ConfigManager(std::string_view claude_dir);

  // The configuration from the file, or, when it does not exist, the first-start
  // configuration written to a new file (mode 0600, folder 0700) with the console line
  // "Created default rezaza configuration". Errors: "failed to create rezaza directory: %w",
  // "failed to save default config: %w", "failed to read config file: %w",
  // "failed to parse config file: %w".
  base::Result<Config> LoadOrCreateConfig() const;
  // Writes the whole configuration, indented by two spaces, without a final line feed; a
  // new file gets mode 0600, an existing one keeps its mode. Errors:
  // "failed to marshal config: %w", "failed to write config file: %w".
  base::Status SaveConfig(const Config& config) const;
  // Applies the REZAZA_ overrides to `config` in memory, then LoadOAuthSecretsFromEnv.
  // Never fails.
  base::Status LoadConfigFromEnvironment(Config& config) const;
  // Fills client secrets of enabled OAuth providers from REZAZA_OAUTH_<NAME>_CLIENT_SECRET.
  base::Status LoadOAuthSecretsFromEnv(Config& config) const;
  // The OAuth provider checks; the first failure found.
  base::Status ValidateConfig(const Config& config) const;

  // The key from `.secret` (ReadAPIKeyFile); when the file is missing, unreadable or
  // holds no key, a new one is made and written first (mode 0600, no line end). Errors:
  // "failed to generate API key: %w", "failed to write API key: %w".
  base::Result<std::string> EnsureAPIKey() const override;
  // The key from `.secret` (ReadAPIKeyFile). Error: "failed to read API key: %w".
  base::Result<std::string> GetAPIKey() const;

  const std::string& GetConfigDir() const { return config_dir_; }
  const std::string& GetConfigPath() const { return config_file_; }
  const std::string& GetSecretPath() const { return secret_file_; }

  // Rewrite the file from its own content with user authentication on (and
  // `require_login` as given) or off. Errors: "failed to load config: %w",
  // "failed to save config: %w".
  base::Status EnableUserAuth(bool require_login) const;
  base::Status DisableUserAuth() const;

 private:
  std::string config_dir_;
  std::string config_file_;
  std::string secret_file_;
};

std::unique_ptr<ConfigManager> NewConfigManager(std::string_view claude_dir);

namespace internal {
// True when `text`, trimmed and lower-cased, is "true", "1", "yes" or "on".
bool parseBool(std::string_view text);
// 32 bytes from the secure random source as 64 lower-case hex digits.
base::Result<std::string> generateAPIKey();
// "REZAZA_OAUTH_<NAME>_CLIENT_SECRET" with the provider name in upper case.
std::string oauthSecretEnvName(std::string_view provider);
}  // namespace internal

}  // namespace rezaza::server

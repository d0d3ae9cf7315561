/*
 * Creates, reads and rewrites the server's settings file and keeps the API key in a second file
 * beside it. When there is no settings file, the built-in defaults are saved and returned;
 * otherwise the file's text is decoded. The user-authentication switches go through the same load
 * and save, so each rewrites the whole file. The methods share only the three paths fixed at
 * construction. Loading is the step that creates the directory, so on a fresh installation it
 * belongs before the API key is ensured.
 */
#include "server/config/config.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/try.h"
#include "server/console.h"
#include "server/text.h"

namespace rezaza::server {

Config DefaultConfig(std::string_view secret_path) {
  Config c;
  c.TLS.Enabled = true;
  c.Auth.Enabled = true;
  c.Auth.APIKeyPath = std::string(secret_path);
  c.Auth.UserAuthEnabled = true;
  c.Auth.RequireLogin = false;
  c.Auth.SessionTimeout = 24;
  c.Server = {.Port = kDefaultPort, .Host = "127.0.0.1", .Quiet = false, .Verbose = false};
  for (std::string_view scheme : {"http", "https"}) {
    for (std::string_view host : {"localhost", "127.0.0.1"}) {
      c.CORS.AllowedOrigins.push_back(fmt::format("{}://{}:{}", scheme, host, kDefaultPort));
    }
  }
  c.Agent.Model = "sonnet";
  c.Agent.MaxConcurrentSessions = 10;
  c.Agent.SessionRetentionDays = 30;
  c.Agent.CleanupEnabled = true;
  c.Agent.CleanupIntervalHours = 24;
  c.Agent.Worktree = {.Enabled = true,
                      .BaseDirectory = ".worktrees",
                      .MaxWorktreesPerProject = 10,
                      .AutoCleanupOnEnd = true,
                      .CleanupOrphanedHours = 24};
  c.Terminal = {.Enabled = true,
                .DefaultShell = "/bin/zsh",
                .MaxConcurrentTerminals = 5,
                .IdleTimeoutMinutes = 30,
                .MaxOutputBufferKB = 1024};
  c.Tunnel.Enabled = false;
  c.Tunnel.Provider = "ngrok";
  return c;
}

base::Result<std::string> ReadAPIKeyFile(std::string_view path) {
  std::string content = RZ_TRY(base::ReadFile(path));
  return std::string(TrimSpace(content));
}

// Members are initialised in the order the class declares them; `config_dir_` has to stay declared
// first because the other two paths are built from it.
ConfigManager::ConfigManager(std::string_view claude_dir)
    : config_dir_(base::JoinPath(claude_dir, kConfigDirName)),
      config_file_(base::JoinPath(config_dir_, kConfigFileName)),
      secret_file_(base::JoinPath(config_dir_, kSecretFileName)) {}

std::unique_ptr<ConfigManager> NewConfigManager(std::string_view claude_dir) {
  return std::make_unique<ConfigManager>(claude_dir);
}

base::Result<Config> ConfigManager::LoadOrCreateConfig() const {
  RZ_TRY_WRAP(base::MkdirAll(config_dir_, kConfigDirMode), "failed to create rezaza directory");
  struct stat st {};
  // Only a file that certainly does not exist is created; one that cannot be examined
  // counts as existing, so that the read below reports why.
  if (::stat(config_file_.c_str(), &st) != 0 && errno == ENOENT) {
    Config config = DefaultConfig(secret_file_);
    RZ_TRY_WRAP(SaveConfig(config), "failed to save default config");
    ConsolePrint(ConsoleLabel::kInfo, "Created default rezaza configuration");
    return config;
  }
  std::string text = RZ_TRY_WRAP(base::ReadFile(config_file_), "failed to read config file");
  Config config = RZ_TRY_WRAP(DecodeConfigText(text), "failed to parse config file");
  // The only default filled into a loaded file, and only in memory; other missing keys keep their
  // empty values rather than those of DefaultConfig.
  if (config.Tunnel.Provider.empty()) config.Tunnel.Provider = "ngrok";
  return config;
}

base::Status ConfigManager::SaveConfig(const Config& config) const {
  nlohmann::ordered_json j = config;
  std::string data = RZ_TRY_WRAP(base::json::Marshal(j, {.indent = "  "}), "failed to marshal config");
  // An existing file's permissions are read before the write and handed on to it. The mask drops
  // the file-type bits: 0100644 becomes 0644.
  mode_t mode = kConfigFileMode;
  struct stat st {};
  if (::stat(config_file_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  RZ_TRY_WRAP(base::WriteFileAtomic(config_file_, data, mode), "failed to write config file");
  return base::OkStatus();
}

base::Result<std::string> ConfigManager::EnsureAPIKey() const {
  auto existing = ReadAPIKeyFile(secret_file_);
  // A read error and a file of nothing but white space are treated alike: both fall through to a
  // new key, which replaces the file's content.
  if (existing.ok() && !existing->empty()) return *existing;
  std::string key = RZ_TRY_WRAP(internal::generateAPIKey(), "failed to generate API key");
  // The key is stored before it is returned, so a caller never gets one that the next start could
  // not read back.
  RZ_TRY_WRAP(base::WriteFileAtomic(secret_file_, key, kConfigFileMode), "failed to write API key");
  ConsolePrint(ConsoleLabel::kSuccess, "Generated new API key for authentication");
  ConsolePrint(ConsoleLabel::kInfo, fmt::format("API key saved to: {}\n", secret_file_));
  return key;
}

base::Result<std::string> ConfigManager::GetAPIKey() const {
  return RZ_TRY_WRAP(ReadAPIKeyFile(secret_file_), "failed to read API key");
}

// Works on the file's content without the environment overrides, so those are not made permanent
// here. If the file is missing, loading creates it first. Keys the decoder does not know are lost
// in the rewrite.
base::Status ConfigManager::EnableUserAuth(bool require_login) const {
  Config config = RZ_TRY_WRAP(LoadOrCreateConfig(), "failed to load config");
  config.Auth.UserAuthEnabled = true;
  config.Auth.RequireLogin = require_login;
  RZ_TRY_WRAP(SaveConfig(config), "failed to save config");
  return base::OkStatus();
}

base::Status ConfigManager::DisableUserAuth() const {
  Config config = RZ_TRY_WRAP(LoadOrCreateConfig(), "failed to load config");
  config.Auth.UserAuthEnabled = false;
  // Cleared together with user authentication, so that no login is demanded while user accounts
  // are off.
  config.Auth.RequireLogin = false;
  RZ_TRY_WRAP(SaveConfig(config), "failed to save config");
  return base::OkStatus();
}

namespace internal {

base::Result<std::string> generateAPIKey() { return base::RandomHex(32); }

}  // namespace internal

}  // namespace rezaza::server

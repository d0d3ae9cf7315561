// The agent CLI options of a session: the shared steps (setting sources by trust, connector
// credentials, the command-rewriting hook, the git safety environment) and the complete
// option assembly of the reload road.
#include "engine/cli_options.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "capability/capability.h"
#include "connectors/env_vars.h"
#include "database/repository.h"
#include "engine/agent_session.h"
#include "git/git_runner.h"
#include "logging/logger.h"
#include "sdk/claude/middleware/rtk/hook.h"
#include "git/session_git.h"
#include "engine/session_manager.h"
#include "engine/vorn_binding.h"
#include "credproxy/server.h"
#include "vorn/loopback.h"

extern char** environ;

namespace rezaza::server::agents {

namespace {

namespace types = sdk::claude::types;

// The variables whose values carry the model credentials of a session.
bool isModelCredentialName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
                                                "CLAUDE_API_KEY", "_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

constexpr std::string_view kRTKProject = "https://github.com/rtk-ai/rtk";

constexpr std::string_view kBareRepositoryKey = "safe.bareRepository";

std::optional<std::string> envValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Whether the user's own git config (global or system) names the setting.
bool gitConfigSets(std::string_view key) {
  auto run = git::RunGit({.dir = "/", .args = {"config", "--get", std::string(key)}});
  return run.status.ok() && !run.out.empty();
}

}  // namespace

void ApplySettingSourcesByTrust(types::ClaudeAgentOptions& options, workspacetrust::Status trust) {
  if (trust == workspacetrust::Status::kNoConfig || trust == workspacetrust::Status::kTrusted) {
    options.SettingSources = {"local", "project"};
    return;
  }
  options.SettingSources = {""};
  options.StrictMcpConfig = true;
}

void ApplyGitSafetyEnv(types::ClaudeAgentOptions& options, const std::vector<std::string>& env_in) {
  std::vector<std::string> env = env_in;
  for (const auto& [name, value] : options.Env) env.push_back(name + "=" + value);
  // Later entries win, as they do for the child.
  std::reverse(env.begin(), env.end());
  long count = 0;
  if (auto text = envValue(env, "GIT_CONFIG_COUNT")) {
    char* end = nullptr;
    count = std::strtol(text->c_str(), &end, 10);
    if (end == text->c_str() || *end != '\0' || count < 0) count = 0;
  }
  for (long i = 0; i < count; ++i) {
    auto key = envValue(env, fmt::format("GIT_CONFIG_KEY_{}", i));
    if (key && base::AsciiLower(*key) == base::AsciiLower(kBareRepositoryKey)) return;
  }
  if (gitConfigSets(kBareRepositoryKey)) return;
  options.Env["GIT_CONFIG_COUNT"] = std::to_string(count + 1);
  options.Env[fmt::format("GIT_CONFIG_KEY_{}", count)] = std::string(kBareRepositoryKey);
  options.Env[fmt::format("GIT_CONFIG_VALUE_{}", count)] = "explicit";
}

std::string findRezazaBinaryPath() {
  // Every search-path entry counts, a relative one too (made absolute): the path is only
  // recognised as the program's own, never run from here.
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "";
  for (;;) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = base::JoinPath(dir, "rezaza");
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
      std::error_code ec;
      auto abs = std::filesystem::absolute(candidate, ec);
      return ec ? candidate : abs.lexically_normal().string();
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  std::vector<std::string> candidates = {"/usr/local/bin/rezaza"};
  if (auto home = base::HomeDir(); home.ok()) {
    candidates.push_back(base::JoinPath(*home, ".local/bin/rezaza"));
    candidates.push_back(base::JoinPath(*home, "go/bin/rezaza"));
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(c, ec)) return c;
  }
  return "";
}

std::string OwnExecutablePath() {
  base::Result<std::string> own = base::ExecutablePath();
  return own.ok() ? *own : std::string("rezaza");
}

std::shared_ptr<VornBinding> SessionManager::vornBinding() const { return vorn_.load(); }

void SessionManager::SetVornBinding(std::shared_ptr<VornBinding> binding) { vorn_.store(std::move(binding)); }

void SessionManager::SetControlURL(std::string url) {
  control_url_.store(std::make_shared<const std::string>(std::move(url)));
}

std::string SessionManager::withVornHint(std::string prompt, const std::string& session_id) {
  if (auto vorn = vornBinding()) return vorn->WithHint(std::move(prompt), session_id);
  return prompt;
}

std::optional<std::map<std::string, std::string>> SessionManager::rezazaToolsEnv(const std::string& session_id) {
  if (session_id.empty() || session_id == kNilSessionID) return std::nullopt;
  std::map<std::string, std::string> vars = {{std::string(vorn::kSessionIDEnv), session_id},
                                             {"REZAZA_APPS_TOKEN", capability::Token(capability::kAppsScope, session_id)}};
  if (auto vorn = vornBinding()) {
    for (auto& [k, v] : vorn->ProxyEnv(session_id)) vars[k] = v;
  }
  // The control endpoints run on a loopback server of their own; the tool server reaches
  // them with the session's proxy token unless the vorn proxy already handed out both.
  if (auto control = control_url_.load(); control && !control->empty()) {
    vars.try_emplace(std::string(vorn::kControlURLEnv), *control);
    vars.try_emplace(std::string(vorn::kProxyTokenEnv), vorn::ProxyToken(session_id));
  }
  return vars;
}

base::json::Value SessionManager::rezazaToolsMCPConfig(const std::string& session_id) {
  // Keys in byte order, as a map is written.
  base::json::Value server = base::json::Value::object();
  if (tool_server_command_.empty()) {
    server["args"] = base::json::Value::array({"mcp-server"});
    server["command"] = OwnExecutablePath();
  } else {
    server["args"] = tool_server_args_;
    server["command"] = tool_server_command_;
  }
  if (auto vars = rezazaToolsEnv(session_id); vars && !vars->empty()) {
    base::json::Value env = base::json::Value::object();
    for (const auto& [k, v] : *vars) env[k] = v;
    server["env"] = std::move(env);
  }
  base::json::Value servers = base::json::Value::object();
  servers["rezaza-tools"] = std::move(server);
  base::json::Value config = base::json::Value::object();
  config["mcpServers"] = std::move(servers);
  return config;
}

base::json::Value SessionManager::codexRezazaToolsConfig(const AgentSession& session) {
  base::json::Value server = base::json::Value::object();
  server["command"] = OwnExecutablePath();
  server["args"] = base::json::Value::array({"mcp-server"});
  if (auto vars = rezazaToolsEnv(session.ID); vars && !vars->empty()) {
    base::json::Value env = base::json::Value::object();
    for (const auto& [k, v] : *vars) env[k] = v;
    server["env"] = std::move(env);
  }
  base::json::Value servers = base::json::Value::object();
  servers["rezaza-tools"] = std::move(server);
  base::json::Value config = base::json::Value::object();
  config["mcp_servers"] = std::move(servers);
  return config;
}

void SessionManager::injectConnectorCredentials(types::ClaudeAgentOptions& options, const std::string& session_id,
                                                const SessionOptions& session_options) {
  const auto key = connectorKey();
  if (!key || key->bytes().empty() || repo_ == nullptr) return;
  // Carried: the session's model traffic goes through the running proxy, so a connector key
  // under a model-credential name would only replace the capability token.
  (void)session_options;
  const auto proxy = providerProxy();
  const std::string proxy_url = credproxy::BaseURLOf(proxy.get(), credproxy::Kind::kAnthropic);
  const bool proxy_carried = !proxy_url.empty() && options.BaseURL && *options.BaseURL == proxy_url;
  auto connections = repo_->Connector.GetSessionConnections(session_id);
  if (!connections) {
    logging::Warning("Failed to get session connectors for {}: {}", session_id, connections.error().message());
    return;
  }
  for (const auto& c : *connections) {
    if (!c.APIKey || c.APIKey->empty()) continue;
    if (skipLegacyVornEnv(c.ConnectorSlug)) continue;
    auto plain = key->Decrypt(*c.APIKey);
    if (!plain) {
      logging::Warning("Failed to decrypt connector {} API key for session {}: {}", c.ConnectorSlug, session_id,
                       plain.error().message());
      continue;
    }
    if (plain->empty()) continue;
    const std::string name = connectors::GetEnvVarName(c.ConnectorSlug);
    if (proxy_carried && isModelCredentialName(name)) {
      logging::Info(
          "🔌 Skipped connector {} → {}: the session's model credentials go through the provider proxy (session {})",
          c.ConnectorSlug, name, session_id);
      continue;
    }
    options.Env[name] = *plain;
    logging::Info("🔌 Injected connector credential: {} → {} (session {})", c.ConnectorSlug, name, session_id);
    const auto& aliases = connectors::EnvVarAliases();
    if (auto it = aliases.find(c.ConnectorSlug); it != aliases.end()) {
      for (const auto& alias : it->second) options.Env[alias] = *plain;
    }
    if (c.ExtraConfig && !c.ExtraConfig->empty()) {
      // Stored sealed like the key (rows from before pass through Decrypt unchanged).
      auto extra = key->Decrypt(*c.ExtraConfig);
      if (!extra) {
        logging::Warning("Failed to decrypt connector {} extra config for session {}: {}", c.ConnectorSlug, session_id,
                         extra.error().message());
        continue;
      }
      for (const auto& [var, value] : connectors::GetExtraEnvVars(c.ConnectorSlug, *extra)) {
        options.Env[var] = value;
        logging::Info("🔌 Injected connector extra config: {} → {} (session {})", c.ConnectorSlug, var, session_id);
      }
    }
  }
}

void SessionManager::applyRTKHook(types::ClaudeAgentOptions& options, std::optional<bool> enable) {
  if (!enable.value_or(false)) return;
  if (base::LookPath("rtk").ok()) {
    logging::Info("RTK enabled for session — Bash output will be compressed by rtk");
  } else {
    logging::Info(
        "RTK enabled for session but 'rtk' binary not found on PATH — hook will no-op. Install from {}", kRTKProject);
  }
  namespace rtk = sdk::claude::middleware::rtk;
  options.Hooks["PreToolUse"].push_back(rtk::Hook({rtk::WithUltraCompact(true), rtk::OnlyIfInstalled(true)}));
}

bool SessionManager::isYOLOMode(std::string_view mode) {
  const auto first = mode.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return false;
  const auto last = mode.find_last_not_of(" \t\r\n\v\f");
  const std::string m = base::AsciiLower(mode.substr(first, last - first + 1));
  return m == "yolo" || m == "bypasspermissions";
}

std::shared_ptr<types::ClaudeAgentOptions> SessionManager::buildSDKOptions(const SessionOptions& o,
                                                                           const std::optional<std::string>& session_id,
                                                                           std::string_view model_name) {
  auto options = types::NewClaudeAgentOptions();
  const std::string model = o.Model && !o.Model->empty() ? *o.Model : config_.Model;
  if (!model.empty()) {
    options->Model = model;
    options->Env["ANTHROPIC_SMALL_FAST_MODEL"] = model;
  }
  if (o.SystemPrompt) {
    options->SystemPrompt = session_id ? withVornHint(*o.SystemPrompt, *session_id) : *o.SystemPrompt;
  }
  if (o.WorkingDirectory && !o.WorkingDirectory->empty()) options->CWD = *o.WorkingDirectory;

  if (o.DangerouslySkipPermissions.value_or(false)) {
    logging::Info("YOLO Mode active - setting permission mode to bypass with skip flags");
    options->PermissionMode = "bypassPermissions";
    options->DangerouslySkipPermissions = true;
    options->AllowDangerouslySkipPermissions = true;
  } else if (o.AllowDangerouslySkipPermissions.value_or(false)) {
    logging::Info("YOLO Mode safety switch enabled (but not active)");
    options->AllowDangerouslySkipPermissions = true;
  } else if (o.PermissionMode && isYOLOMode(*o.PermissionMode)) {
    options->PermissionMode = "bypassPermissions";
    options->DangerouslySkipPermissions = true;
    options->AllowDangerouslySkipPermissions = true;
  } else if (o.PermissionMode) {
    options->PermissionMode = *o.PermissionMode == "allow-all" ? "bypassPermissions" : "default";
  }

  const std::string id = session_id.value_or(std::string(kNilSessionID));
  applyClaudeProviderAuth(*options, o, model_name, id);
  if (session_id) injectConnectorCredentials(*options, *session_id, o);
  options->McpServers = rezazaToolsMCPConfig(id);
  if (o.EffortLevel && !o.EffortLevel->empty()) options->Effort = *o.EffortLevel;
  applyRTKHook(*options, o.EnableRTK);
  return options;
}

}  // namespace rezaza::server::agents

// The REZAZA_ environment overrides of the configuration, applied in memory only.
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/core.h>

#include "base/error.h"
#include "server/config/config.h"
#include "server/console.h"
#include "server/text.h"

namespace rezaza::server {
namespace {

// The variable's value; nullopt when it is unset or empty (which changes nothing).
std::optional<std::string> EnvValue(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so the environment can replace a setting but not blank it.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Go's strconv.Atoi: an optional sign and decimal digits, nothing else.
std::optional<int> ParseDecimalInt(std::string_view text) {
  // from_chars accepts a leading minus but no plus, so one plus is taken off here: "+3333" gives
  // 3333.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be consumed: for "3333x" parsing stops at the "x" and the value is
  // refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Parsing into the wider type lets this check refuse 2147483648, one above the largest 32-bit
  // int, instead of narrowing it.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

// The value trimmed, then split at every ","; items are kept as they are, empty ones too.
std::vector<std::string> ParseEnvList(std::string_view value) {
  std::vector<std::string> items;
  // Only the outer ends are trimmed: " a, b " gives "a" and " b", with the inner space kept.
  std::string_view rest = TrimSpace(value);
  for (;;) {
    size_t comma = rest.find(',');
    // Without a further comma, substr takes all that remains, so the last item is added before the
    // loop ends and the list has at least one item.
    items.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

// Text that is not a valid int leaves the field as it was, without a message.
void SetInt(const char* name, int& field) {
  if (auto v = EnvValue(name)) {
    if (auto n = ParseDecimalInt(*v)) field = *n;
  }
}
// Unlike SetInt, a non-empty value always changes the field: a word parseBool does not know
// switches it off.
void SetBool(const char* name, bool& field) {
  if (auto v = EnvValue(name)) field = internal::parseBool(*v);
}
void SetText(const char* name, std::string& field) {
  if (auto v = EnvValue(name)) field = *v;
}
// Replaces the configured list as a whole; nothing is appended to it.
void SetList(const char* name, std::vector<std::string>& field) {
  if (auto v = EnvValue(name)) field = ParseEnvList(*v);
}

// The access-control section, made empty first when the file has none.
AccessControlConfig& AccessControlOf(Config& c) {
  // A section created here starts disabled, so setting only the deny message, for instance, does
  // not turn access control on.
  if (!c.Auth.AccessControl) c.Auth.AccessControl.emplace();
  return *c.Auth.AccessControl;
}

}  // namespace

// Variables that are unset leave the file's values standing. The changes land in the caller's `c`,
// so saving that object afterwards would write overrides into the file.
base::Status ConfigManager::LoadConfigFromEnvironment(Config& c) const {
  SetInt("REZAZA_SERVER_PORT", c.Server.Port);
  SetText("REZAZA_SERVER_HOST", c.Server.Host);
  SetBool("REZAZA_AUTH_ENABLED", c.Auth.Enabled);
  SetBool("REZAZA_AUTH_USER_AUTH_ENABLED", c.Auth.UserAuthEnabled);
  SetBool("REZAZA_AUTH_REQUIRE_LOGIN", c.Auth.RequireLogin);
  SetInt("REZAZA_AUTH_SESSION_TIMEOUT_HOURS", c.Auth.SessionTimeout);
  if (auto v = EnvValue("REZAZA_AUTH_OAUTH_ENABLED")) {
    // A section created here has no providers, since those come only from the file.
    if (!c.Auth.OAuth) c.Auth.OAuth.emplace();
    c.Auth.OAuth->Enabled = internal::parseBool(*v);
  }
  if (auto v = EnvValue("REZAZA_AUTH_ACCESS_CONTROL_ENABLED")) AccessControlOf(c).Enabled = internal::parseBool(*v);
  if (auto v = EnvValue("REZAZA_AUTH_ACCESS_CONTROL_ALLOW_FIRST_USER")) {
    AccessControlOf(c).AllowFirstUser = internal::parseBool(*v);
  }
  if (auto v = EnvValue("REZAZA_AUTH_ACCESS_CONTROL_DENY_MESSAGE")) AccessControlOf(c).DenyMessage = *v;
  if (auto v = EnvValue("REZAZA_AUTH_ACCESS_CONTROL_ALLOWED_USERS")) AccessControlOf(c).AllowedUsers = ParseEnvList(*v);
  if (auto v = EnvValue("REZAZA_AUTH_ACCESS_CONTROL_ALLOWED_DOMAINS")) {
    AccessControlOf(c).AllowedDomains = ParseEnvList(*v);
  }
  SetList("REZAZA_AUTH_ADMIN_USERS", c.Auth.AdminUsers);
  SetBool("REZAZA_TUNNEL_ENABLED", c.Tunnel.Enabled);
  SetText("REZAZA_TUNNEL_DOMAIN", c.Tunnel.Domain);
  // The server's own variable wins over the general NGROK_AUTHTOKEN, which is looked at only when
  // the first is unset or empty.
  if (auto v = EnvValue("REZAZA_NGROK_AUTHTOKEN")) {
    c.Tunnel.AuthToken = *v;
  } else {
    SetText("NGROK_AUTHTOKEN", c.Tunnel.AuthToken);
  }
  SetText("REZAZA_AGENT_DEFAULT_PROVIDER", c.Agent.DefaultProvider);
  SetText("REZAZA_AGENT_DEFAULT_MODEL", c.Agent.DefaultModel);
  SetText("REZAZA_AGENT_PERMISSION_MODE", c.Agent.PermissionMode);
  SetText("REZAZA_AGENT_MODEL_REGISTRY_URL", c.Agent.ModelRegistryURL);
  // Has to come last: it does nothing unless OAuth is enabled, and the override above may just
  // have changed that.
  return LoadOAuthSecretsFromEnv(c);
}

base::Status ConfigManager::LoadOAuthSecretsFromEnv(Config& c) const {
  if (!c.Auth.OAuth || !c.Auth.OAuth->Enabled) return base::OkStatus();
  for (auto& [name, provider] : c.Auth.OAuth->Providers) {
    if (!provider.Enabled) continue;
    const std::string var = internal::oauthSecretEnvName(name);
    if (auto v = EnvValue(var.c_str())) {
      // The environment's secret replaces the file's. The console line gives only its length,
      // never the secret itself.
      provider.ClientSecret = std::string(TrimSpace(*v));
      ConsolePrint(ConsoleLabel::kInfo, fmt::format("Loaded OAuth secret for {} from {} ({} chars)\n", name, var,
                                                    provider.ClientSecret.size()));
    }
    // Only a warning, so loading goes on; ValidateConfig is what turns a missing secret into an
    // error.
    if (provider.ClientSecret.empty()) {
      ConsolePrint(ConsoleLabel::kWarning,
                   fmt::format("OAuth provider {}: client_secret not found in config.json or {} env var\n", name, var));
    }
  }
  return base::OkStatus();
}

base::Status ConfigManager::ValidateConfig(const Config& c) const {
  if (!c.Auth.OAuth || !c.Auth.OAuth->Enabled) return base::OkStatus();
  // The map is ordered by provider name, so with several faulty providers the same one is reported
  // each time. Disabled providers may stay incomplete.
  for (const auto& [name, p] : c.Auth.OAuth->Providers) {
    if (!p.Enabled) continue;
    if (p.ClientID.empty()) return base::Errorf("OAuth provider {}: client_id is required", name);
    if (p.RedirectURI.empty()) return base::Errorf("OAuth provider {}: redirect_uri is required", name);
    if (p.AuthURL.empty()) return base::Errorf("OAuth provider {}: auth_url is required", name);
    if (p.TokenURL.empty()) return base::Errorf("OAuth provider {}: token_url is required", name);
    if (p.UserInfoURL.empty()) return base::Errorf("OAuth provider {}: user_info_url is required", name);
    const std::string var = internal::oauthSecretEnvName(name);
    // The variable is consulted here as well, so the check also passes for a configuration whose
    // secrets have not been loaded from the environment yet.
    if (p.ClientSecret.empty() && !EnvValue(var.c_str())) {
      return base::Errorf("OAuth provider {}: client_secret not found in config or {} env var", name, var);
    }
  }
  return base::OkStatus();
}

namespace internal {

bool parseBool(std::string_view text) {
  // " Yes " becomes "yes" and is true; everything outside the four words, such as "enabled" or
  // "2", is false.
  const std::string v = AsciiLower(TrimSpace(text));
  return v == "true" || v == "1" || v == "yes" || v == "on";
}

std::string oauthSecretEnvName(std::string_view provider) {
  // Only the case changes: "my-idp" gives REZAZA_OAUTH_MY-IDP_CLIENT_SECRET with the hyphen kept,
  // and names that differ only in case share one variable.
  return fmt::format("REZAZA_OAUTH_{}_CLIENT_SECRET", AsciiUpper(provider));
}

}  // namespace internal

}  // namespace rezaza::server

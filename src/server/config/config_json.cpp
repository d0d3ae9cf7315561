// The JSON form of config.json, with the field order and omitempty rules of the file.
#include "base/json_codec.h"
#include "server/config/config.h"

namespace rezaza::server {
namespace {

namespace json = base::json;

// A list without omitempty: Go writes a nil slice as null.
void PutConfigList(json::Value& j, std::string_view key, const std::vector<std::string>& items) {
  // The vector cannot tell a nil list from an empty one, so both take this branch. With no items
  // under "scopes" the text holds "scopes": null, and with one item "a" it holds "scopes": ["a"].
  if (items.empty()) {
    j[std::string(key)] = nullptr;
  } else {
    json::Put(j, key, items);
  }
}

// The two paths go through PutOmitEmpty while the switch goes through Put, so settings with TLS
// off and no paths come out as {"enabled": false}.
json::Value EncodeTLS(const TLSSettings& s) {
  json::Value j = json::Value::object();
  json::Put(j, "enabled", s.Enabled);
  json::PutOmitEmpty(j, "cert_path", s.CertPath);
  json::PutOmitEmpty(j, "key_path", s.KeyPath);
  return j;
}

// Provider names are not part of this object; EncodeAuth uses them as the keys that hold it.
// client_secret is the single key that can be missing, whereas an empty scopes list still shows up
// as null.
json::Value EncodeOAuthProvider(const OAuthProvider& p) {
  json::Value j = json::Value::object();
  json::Put(j, "enabled", p.Enabled);
  json::Put(j, "client_id", p.ClientID);
  json::PutOmitEmpty(j, "client_secret", p.ClientSecret);
  json::Put(j, "redirect_uri", p.RedirectURI);
  PutConfigList(j, "scopes", p.Scopes);
  json::Put(j, "auth_url", p.AuthURL);
  json::Put(j, "token_url", p.TokenURL);
  json::Put(j, "user_info_url", p.UserInfoURL);
  json::Put(j, "auto_create_user", p.AutoCreateUser);
  json::Put(j, "auto_enable_mfa", p.AutoEnableMFA);
  return j;
}

// Three kinds of "nothing" are kept apart here. An unset optional block leaves its key out, an
// empty list written by PutConfigList becomes null, and an empty value given to PutOmitEmpty drops
// its key. Moving a field from one helper to another changes the file for readers that tell null
// from a missing key.
json::Value EncodeAuth(const AuthSettings& s) {
  json::Value j = json::Value::object();
  json::Put(j, "enabled", s.Enabled);
  json::PutOmitEmpty(j, "api_key_path", s.APIKeyPath);
  json::Put(j, "user_auth_enabled", s.UserAuthEnabled);
  json::Put(j, "require_login", s.RequireLogin);
  json::Put(j, "session_timeout_hours", s.SessionTimeout);
  // An unset OAuth gives no "oauth" key at all, while a set one without providers gives
  // {"enabled": ..., "providers": null}.
  if (s.OAuth) {
    json::Value oauth = json::Value::object();
    json::Put(oauth, "enabled", s.OAuth->Enabled);
    // An empty map follows the same null rule as an empty list, but PutConfigList takes only
    // vectors, so the case is spelled out here.
    if (s.OAuth->Providers.empty()) {
      oauth["providers"] = nullptr;
    } else {
      json::Value providers = json::Value::object();
      // Entries appear in the iteration order of Providers, since the ordered object keeps keys as
      // they are inserted.
      for (const auto& [name, provider] : s.OAuth->Providers) providers[name] = EncodeOAuthProvider(provider);
      oauth["providers"] = std::move(providers);
    }
    j["oauth"] = std::move(oauth);
  }
  // Once the block is set, its two lists are present even when empty, as null; only deny_message
  // may be absent.
  if (s.AccessControl) {
    const AccessControlConfig& ac = *s.AccessControl;
    json::Value access = json::Value::object();
    json::Put(access, "enabled", ac.Enabled);
    PutConfigList(access, "allowed_users", ac.AllowedUsers);
    PutConfigList(access, "allowed_domains", ac.AllowedDomains);
    json::Put(access, "allow_first_user", ac.AllowFirstUser);
    json::PutOmitEmpty(access, "deny_message", ac.DenyMessage);
    j["access_control"] = std::move(access);
  }
  // Unlike allowed_users above, an empty admin list leaves its key out instead of writing null.
  json::PutOmitEmpty(j, "admin_users", s.AdminUsers);
  json::PutOmitEmpty(j, "secret_store", s.SecretStore);
  return j;
}

json::Value EncodeAgent(const AgentSettings& s) {
  json::Value j = json::Value::object();
  json::Put(j, "model", s.Model);
  json::Put(j, "max_concurrent_sessions", s.MaxConcurrentSessions);
  json::Put(j, "session_retention_days", s.SessionRetentionDays);
  json::Put(j, "cleanup_enabled", s.CleanupEnabled);
  json::Put(j, "cleanup_interval_hours", s.CleanupIntervalHours);
  // The nested object is written whatever its values are, and it is attached before
  // default_provider because the place of this assignment fixes the place of the key.
  json::Value w = json::Value::object();
  json::Put(w, "enabled", s.Worktree.Enabled);
  json::Put(w, "base_directory", s.Worktree.BaseDirectory);
  json::Put(w, "max_worktrees_per_project", s.Worktree.MaxWorktreesPerProject);
  json::Put(w, "auto_cleanup_on_end", s.Worktree.AutoCleanupOnEnd);
  json::Put(w, "cleanup_orphaned_hours", s.Worktree.CleanupOrphanedHours);
  j["worktree"] = std::move(w);
  // From here to the end an empty value drops its key, so adding one of these settings to the
  // struct does not change the text of a config that leaves it empty.
  json::PutOmitEmpty(j, "default_provider", s.DefaultProvider);
  json::PutOmitEmpty(j, "default_model", s.DefaultModel);
  json::PutOmitEmpty(j, "permission_mode", s.PermissionMode);
  json::PutOmitEmpty(j, "max_live_clis", s.MaxLiveCLIs);
  json::PutOmitEmpty(j, "cli_idle_seconds", s.CLIIdleSeconds);
  json::PutOmitEmpty(j, "model_registry_url", s.ModelRegistryURL);
  return j;
}

}  // namespace

// nlohmann's library finds this function by argument-dependent lookup when a Config is turned into
// JSON, so its name, signature and namespace must stay as they are. Insertion order is output
// order in ordered_json, so moving a block moves it in the file. All seven sections are written,
// even when they hold nothing but defaults.
void to_json(nlohmann::ordered_json& j, const Config& c) {
  // Assigning a fresh object first drops whatever the caller's value held, so no old keys survive.
  j = json::Value::object();
  j["tls"] = EncodeTLS(c.TLS);
  j["auth"] = EncodeAuth(c.Auth);
  json::Value server = json::Value::object();
  json::Put(server, "port", c.Server.Port);
  json::Put(server, "host", c.Server.Host);
  json::Put(server, "quiet", c.Server.Quiet);
  json::Put(server, "verbose", c.Server.Verbose);
  j["server"] = std::move(server);
  json::Value cors = json::Value::object();
  PutConfigList(cors, "allowed_origins", c.CORS.AllowedOrigins);
  j["cors"] = std::move(cors);
  j["agent"] = EncodeAgent(c.Agent);
  json::Value terminal = json::Value::object();
  json::Put(terminal, "enabled", c.Terminal.Enabled);
  json::Put(terminal, "default_shell", c.Terminal.DefaultShell);
  json::Put(terminal, "max_concurrent_terminals", c.Terminal.MaxConcurrentTerminals);
  json::Put(terminal, "idle_timeout_minutes", c.Terminal.IdleTimeoutMinutes);
  json::Put(terminal, "max_output_buffer_kb", c.Terminal.MaxOutputBufferKB);
  j["terminal"] = std::move(terminal);
  json::Value tunnel = json::Value::object();
  json::Put(tunnel, "enabled", c.Tunnel.Enabled);
  json::Put(tunnel, "provider", c.Tunnel.Provider);
  json::PutOmitEmpty(tunnel, "domain", c.Tunnel.Domain);
  j["tunnel"] = std::move(tunnel);
}

// The DecodeJson overloads are chosen by the type of the struct being filled. Each key literal
// must match the one on the encoding side, as nothing but the spelling links the two: a key
// renamed in one place would be written under one name and looked for under another.
void DecodeJson(json::ObjectDecoder& d, TLSSettings& s) {
  d.Field("enabled", s.Enabled).Field("cert_path", s.CertPath).Field("key_path", s.KeyPath);
}

void DecodeJson(json::ObjectDecoder& d, OAuthProvider& p) {
  d.Field("enabled", p.Enabled)
      .Field("client_id", p.ClientID)
      .Field("client_secret", p.ClientSecret)
      .Field("redirect_uri", p.RedirectURI)
      .Field("scopes", p.Scopes)
      .Field("auth_url", p.AuthURL)
      .Field("token_url", p.TokenURL)
      .Field("user_info_url", p.UserInfoURL)
      .Field("auto_create_user", p.AutoCreateUser)
      .Field("auto_enable_mfa", p.AutoEnableMFA);
}

// Each value under "providers" is an OAuthProvider, whose keys are listed in the overload above.
void DecodeJson(json::ObjectDecoder& d, OAuthSettings& s) {
  d.Field("enabled", s.Enabled).Field("providers", s.Providers);
}

void DecodeJson(json::ObjectDecoder& d, AccessControlConfig& s) {
  d.Field("enabled", s.Enabled)
      .Field("allowed_users", s.AllowedUsers)
      .Field("allowed_domains", s.AllowedDomains)
      .Field("allow_first_user", s.AllowFirstUser)
      .Field("deny_message", s.DenyMessage);
}

// OAuth and AccessControl are optional in the struct, matching the encoder, which leaves out their
// keys when they are unset.
void DecodeJson(json::ObjectDecoder& d, AuthSettings& s) {
  d.Field("enabled", s.Enabled)
      .Field("api_key_path", s.APIKeyPath)
      .Field("user_auth_enabled", s.UserAuthEnabled)
      .Field("require_login", s.RequireLogin)
      .Field("session_timeout_hours", s.SessionTimeout)
      .Field("oauth", s.OAuth)
      .Field("access_control", s.AccessControl)
      .Field("admin_users", s.AdminUsers)
      .Field("secret_store", s.SecretStore);
}

void DecodeJson(json::ObjectDecoder& d, ServerSettings& s) {
  d.Field("port", s.Port).Field("host", s.Host).Field("quiet", s.Quiet).Field("verbose", s.Verbose);
}

void DecodeJson(json::ObjectDecoder& d, CORSSettings& s) { d.Field("allowed_origins", s.AllowedOrigins); }

void DecodeJson(json::ObjectDecoder& d, WorktreeSettings& s) {
  d.Field("enabled", s.Enabled)
      .Field("base_directory", s.BaseDirectory)
      .Field("max_worktrees_per_project", s.MaxWorktreesPerProject)
      .Field("auto_cleanup_on_end", s.AutoCleanupOnEnd)
      .Field("cleanup_orphaned_hours", s.CleanupOrphanedHours);
}

// The worktree object is a struct of its own with its own overload, so a new worktree setting
// belongs there and in the nested block of EncodeAgent, not in this chain.
void DecodeJson(json::ObjectDecoder& d, AgentSettings& s) {
  d.Field("model", s.Model)
      .Field("max_concurrent_sessions", s.MaxConcurrentSessions)
      .Field("session_retention_days", s.SessionRetentionDays)
      .Field("cleanup_enabled", s.CleanupEnabled)
      .Field("cleanup_interval_hours", s.CleanupIntervalHours)
      .Field("worktree", s.Worktree)
      .Field("default_provider", s.DefaultProvider)
      .Field("default_model", s.DefaultModel)
      .Field("permission_mode", s.PermissionMode)
      .Field("max_live_clis", s.MaxLiveCLIs)
      .Field("cli_idle_seconds", s.CLIIdleSeconds)
      .Field("model_registry_url", s.ModelRegistryURL);
}

void DecodeJson(json::ObjectDecoder& d, TerminalSettings& s) {
  d.Field("enabled", s.Enabled)
      .Field("default_shell", s.DefaultShell)
      .Field("max_concurrent_terminals", s.MaxConcurrentTerminals)
      .Field("idle_timeout_minutes", s.IdleTimeoutMinutes)
      .Field("max_output_buffer_kb", s.MaxOutputBufferKB);
}

// The auth token is never read from the file.
void DecodeJson(json::ObjectDecoder& d, TunnelSettings& s) {
  // The encoder writes these same three keys, so a token held in memory is not saved to the file
  // either.
  d.Field("enabled", s.Enabled).Field("provider", s.Provider).Field("domain", s.Domain);
}

// A new section needs a line here and a block in to_json; with only one of them it would be lost
// on either load or save.
void DecodeJson(json::ObjectDecoder& d, Config& c) {
  d.Field("tls", c.TLS)
      .Field("auth", c.Auth)
      .Field("server", c.Server)
      .Field("cors", c.CORS)
      .Field("agent", c.Agent)
      .Field("terminal", c.Terminal)
      .Field("tunnel", c.Tunnel);
}

// The codec's Result is handed on unchanged, so the caller must check it before using the Config.
base::Result<Config> DecodeConfigText(std::string_view text) { return json::DecodeText<Config>(text); }

}  // namespace rezaza::server

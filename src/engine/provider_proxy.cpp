/*
 * Picks the upstream address and API key for an agent CLI's launch and, where the credential proxy
 * can serve the session, hands the CLI the proxy's address and a minted token instead. Without a
 * usable proxy, the launch falls back to the key itself in the agent's environment.
 * ResolveProviderUpstream is the other half: from a session id and a kind it works out the real
 * address and key again, using the session's current options. Both halves of the Claude path go
 * through resolveClaudeCredentials, so launch and proxy follow the same order of sources.
 */
#include "engine/provider_proxy.h"

#include <cstdlib>
#include <shared_mutex>

#include "base/text.h"
#include "base/uuid.h"
#include "credproxy/server.h"
#include "credproxy/token.h"
#include "database/provider_repository.h"
#include "database/repository.h"
#include "engine/agent_session.h"
#include "engine/codex_provider.h"
#include "engine/direct_provider.h"
#include "engine/direct_tools.h"
#include "engine/session_manager.h"
#include "logging/logger.h"
#include "platform/http/url.h"

extern char** environ;

namespace rezaza::server::agents {
namespace {

// Unset and empty variables both come back as "", so callers need only one test; building a string
// from the null that getenv returns would be undefined.
std::string envVar(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The launch's own family: credentials the Part of each launch handles itself.
bool ownFamily(std::string_view name, bool openai) {
  // Names match exactly, case included. With openai false, "OPENAI_API_KEY" is not in this list,
  // so it counts as foreign to a Claude launch.
  static constexpr std::string_view kClaude[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_API_KEY",
                                                 "CLAUDE_CODE_OAUTH_TOKEN"};
  static constexpr std::string_view kCodex[] = {"OPENAI_API_KEY", "CODEX_API_KEY"};
  if (openai) {
    for (auto n : kCodex) {
      if (n == name) return true;
    }
    return false;
  }
  for (auto n : kClaude) {
    if (n == name) return true;
  }
  return false;
}

// The session id as a token names it; "" when it is not a UUID or is the nil UUID.
std::string tokenSessionID(std::string_view session_id) {
  auto canonical = base::ParseUUID(session_id);
  // The "" returned here makes proxyAvailableFor answer false, so no token is ever minted for such
  // a session.
  if (!canonical || *canonical == kNilSessionID) return "";
  return std::move(*canonical);
}

// `host` must already be in lower case, since only `domain` is lowered. For the domain
// "example.com" (11 characters), "api.example.com" (15) has '.' at index 3 and matches, while
// "badexample.com" (14) has 'd' at index 2 and does not.
bool hostWithin(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  const std::string d = base::AsciiLower(domain);
  return host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.');
}

}  // namespace

// A provider named in the options wins unchanged. Otherwise the model name decides,
// case-sensitively and in this order: "glm-" and "claude-" must start it, "gpt-" and "deepseek"
// may stand anywhere. With "" the caller skips the provider's row and its stored key.
std::string inferClaudeProviderID(const SessionOptions& options, std::string_view model_name) {
  if (options.Provider && !options.Provider->empty()) return *options.Provider;
  if (model_name.starts_with("glm-")) return "glm";
  if (model_name.starts_with("claude-")) return "claude";
  if (model_name.find("gpt-") != std::string_view::npos) return "openai";
  if (model_name.find("deepseek") != std::string_view::npos) return "deepseek";
  return "";
}

// An unparsable URL gives "", which callers must not take for a real host. The lower case is what
// hostWithin relies on.
std::string hostOf(std::string_view url) {
  auto parsed = platform::http::ParseURL(url);
  if (!parsed) return "";
  return base::AsciiLower(parsed->hostname());
}

// The address comes from the provider's row first, then from the session. The key comes from the
// session, then the stored one, the server's, and last ANTHROPIC_AUTH_TOKEN. For example, a
// session URL with no row and no session key ends with an empty APIKey, even if a stored key
// exists.
ClaudeCredentials resolveClaudeCredentials(const ProviderSources& sources, const SessionOptions& options,
                                           std::string_view model_name) {
  ClaudeCredentials out;
  out.ProviderID = inferClaudeProviderID(options, model_name);
  const std::string session_key = options.APIKey.value_or("");
  const std::string session_url = options.BaseURL.value_or("");
  std::string row_url;
  if (sources.repo != nullptr && !out.ProviderID.empty()) row_url = providerRowURL(*sources.repo, out.ProviderID);
  out.BaseURL = !row_url.empty() ? row_url : session_url;
  out.APIKey = session_key;
  // A URL the session named itself gets only the key the session brought: a stored, the
  // program's or an inherited key must never follow a URL that the session's creator sets.
  out.SessionNamedURL = row_url.empty() && !session_url.empty();
  if (!out.SessionNamedURL) {
    if (out.APIKey.empty() && sources.repo != nullptr && !out.ProviderID.empty()) {
      // A failed lookup and a missing key are treated alike: the search goes on to the next source
      // and no error is reported.
      if (auto key = sources.repo->GetProviderAPIKey(out.ProviderID); key && *key) out.APIKey = **key;
    }
    if (out.APIKey.empty()) out.APIKey = sources.server_api_key;
    if (out.APIKey.empty()) {
      // The token came from the bearer variable, so it is marked to be sent that way;
      // FromEnvironment tells a launch without the proxy that the CLI inherits it already.
      if (std::string token = envVar("ANTHROPIC_AUTH_TOKEN"); !token.empty()) {
        out.APIKey = std::move(token);
        out.Bearer = true;
        out.FromEnvironment = true;
      }
    }
  }
  // Provider defaults are filled in after SessionNamedURL is settled, so a default address does
  // not block the stored or server key. Other providers keep an empty BaseURL here.
  if (out.BaseURL.empty()) {
    if (out.ProviderID == "openai") out.BaseURL = sources.endpoints.OpenAI;
    if (out.ProviderID == "deepseek") out.BaseURL = sources.endpoints.DeepSeek;
    if (out.ProviderID == "glm") out.BaseURL = sources.endpoints.GLM;
  }
  // The test uses the effective upstream rather than out.BaseURL, so an address that comes only
  // from ANTHROPIC_BASE_URL is checked too.
  if (hostWithin(hostOf(effectiveClaudeUpstream(out, sources.endpoints)), sources.endpoints.OpenRouterDomain)) {
    out.Bearer = true;
  }
  return out;
}

// The environment's address applies only when the credentials carry none, and the configured
// Anthropic endpoint is the last resort.
std::string effectiveClaudeUpstream(const ClaudeCredentials& credentials, const LaunchEndpoints& endpoints) {
  if (!credentials.BaseURL.empty()) return credentials.BaseURL;
  if (std::string env = envVar("ANTHROPIC_BASE_URL"); !env.empty()) return env;
  return endpoints.Anthropic;
}

// A proxy that has no address for the requested kind counts as unavailable, just like a null one.
bool proxyAvailableFor(const credproxy::Server* proxy, std::string_view session_id, bool openai) {
  if (proxy == nullptr || tokenSessionID(session_id).empty()) return false;
  return !proxy->BaseURL(openai ? credproxy::Kind::kOpenAI : credproxy::Kind::kAnthropic).empty();
}

// Collects names only, never values. The launch's own family is left out because each launch path
// decides about those variables itself.
std::vector<std::string> foreignCredentialVariables(bool openai) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (isProviderCredentialVariable(name) && !ownFamily(name, openai)) out.emplace_back(name);
  }
  return out;
}

// Changes `options` in place with one of three outcomes: no key, where the CLI relies on its own
// login unless the session named the URL; a key but no usable proxy, where the key goes into the
// environment; or the proxy's address with a token.
void applyClaudeProviderAuth(const ProviderSources& sources, const credproxy::Server* proxy,
                             sdk::claude::types::ClaudeAgentOptions& options, const SessionOptions& session_options,
                             std::string_view model_name, const std::string& session_id) {
  const ClaudeCredentials creds = resolveClaudeCredentials(sources, session_options, model_name);
  // The names are set to empty rather than skipped, because a skipped variable would reach the CLI
  // with its inherited value.
  for (std::string& name : foreignCredentialVariables(/*openai=*/false)) options.Env[std::move(name)] = "";
  if (creds.APIKey.empty()) {
    if (!creds.BaseURL.empty()) options.BaseURL = creds.BaseURL;
    if (creds.SessionNamedURL) {
      // The session's own URL and no key of its own: nothing the program inherited may
      // follow it, the CLI's own login included.
      for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"}) {
        options.Env[name] = "";
      }
    }
    logging::Debug("No API key for session {} (provider={}) - the Claude CLI uses its own login", session_id,
                   creds.ProviderID);
    return;
  }
  if (!proxyAvailableFor(proxy, session_id, /*openai=*/false)) {
    logging::Warning("Provider proxy unavailable - session {} gets its API key in the agent environment", session_id);
    // A key from ANTHROPIC_AUTH_TOKEN reaches the CLI as that variable, inherited.
    if (!creds.FromEnvironment) options.Env["ANTHROPIC_API_KEY"] = creds.APIKey;
    if (!creds.BaseURL.empty()) options.BaseURL = creds.BaseURL;
    return;
  }
  // The real upstream serves only the first-party check and the log line here; the CLI is given
  // the proxy's address.
  const std::string upstream = effectiveClaudeUpstream(creds, sources.endpoints);
  options.BaseURL = proxy->BaseURL(credproxy::Kind::kAnthropic);
  options.Env["ANTHROPIC_API_KEY"] = credproxy::MintToken(tokenSessionID(session_id), credproxy::Kind::kAnthropic);
  // No inherited credential may reach the CLI beside the token; its own login would be sent
  // to the proxy in place of the token.
  options.Env["ANTHROPIC_AUTH_TOKEN"] = "";
  options.Env["CLAUDE_API_KEY"] = "";
  options.Env["CLAUDE_CODE_OAUTH_TOKEN"] = "";
  const std::string host = hostOf(upstream);
  // The proxy's address hides the real host from the CLI, so this flag carries the answer. The
  // check for an empty host keeps two unparsable URLs, both "", from comparing equal.
  options.Env["_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL"] =
      !host.empty() && host == hostOf(sources.endpoints.Anthropic) ? "1" : "";
  logging::Debug("Session {} (provider={}) reaches {} through the provider proxy", session_id, creds.ProviderID, host);
}

// Entries are "NAME=value" strings, and "NAME=" empties an inherited variable. With no key, the
// caller's base URL is kept and no key variable is added.
CodexLaunchCredentials codexProviderEnv(const credproxy::Server* proxy, const std::string& api_key,
                                        const std::string& base_url, const std::string& session_id) {
  CodexLaunchCredentials out;
  for (const std::string& name : foreignCredentialVariables(/*openai=*/true)) out.Env.push_back(name + "=");
  out.BaseURL = base_url;
  if (api_key.empty()) return out;
  if (!proxyAvailableFor(proxy, session_id, /*openai=*/true)) {
    logging::Warning("Provider proxy unavailable - Codex session {} gets its API key in the agent environment",
                     session_id);
    out.Env.push_back("REZAZA_CODEX_API_KEY=" + api_key);
    return out;
  }
  // The token travels in the same variable as the real key does without the proxy, so only the
  // value and BaseURL differ between the two cases.
  out.Env.push_back("REZAZA_CODEX_API_KEY=" +
                    credproxy::MintToken(tokenSessionID(session_id), credproxy::Kind::kOpenAI));
  // foreignCredentialVariables leaves these two out as the launch's own family, so they are
  // emptied here; otherwise an inherited key would sit beside the token.
  out.Env.push_back("CODEX_API_KEY=");
  out.Env.push_back("OPENAI_API_KEY=");
  out.BaseURL = proxy->BaseURL(credproxy::Kind::kOpenAI);
  return out;
}

// ---- The session manager's side ----

ProviderSources SessionManager::providerSources() const {
  // The repository pointer is borrowed from repo_, and null makes resolveClaudeCredentials skip
  // the row and the stored key.
  return {.repo = repo_ != nullptr ? &repo_->Provider : nullptr,
          .server_api_key = config_.APIKey,
          .endpoints = config_.Launch};
}

std::string SessionManager::providerAPIKey(std::string_view provider_id) {
  if (repo_ == nullptr || provider_id.empty()) return "";
  auto key = repo_->Provider.GetProviderAPIKey(provider_id);
  // A failed lookup and a provider without a key both give "".
  return key && *key ? **key : "";
}

std::string SessionManager::providerBaseURL(std::string_view provider_id) {
  if (repo_ == nullptr || provider_id.empty()) return "";
  return providerRowURL(repo_->Provider, provider_id);
}

void SessionManager::SetProviderProxy(std::shared_ptr<credproxy::Server> proxy) {
  provider_proxy_.store(std::move(proxy));
}

std::shared_ptr<credproxy::Server> SessionManager::providerProxy() const { return provider_proxy_.load(); }

void SessionManager::applyClaudeProviderAuth(sdk::claude::types::ClaudeAgentOptions& options,
                                             const SessionOptions& session_options, std::string_view model_name,
                                             const std::string& session_id) {
  // The local shared pointer keeps this proxy alive for the whole call, even if SetProviderProxy
  // replaces it meanwhile.
  const auto proxy = providerProxy();
  agents::applyClaudeProviderAuth(providerSources(), proxy.get(), options, session_options, model_name, session_id);
}

CodexLaunchCredentials SessionManager::codexProviderEnv(const std::string& api_key, const std::string& base_url,
                                                        const std::string& session_id) {
  const auto proxy = providerProxy();
  return agents::codexProviderEnv(proxy.get(), api_key, base_url, session_id);
}

// Each refusal returns the same error, so the caller cannot tell an unknown session from one
// without a key.
base::Result<credproxy::Upstream> SessionManager::ResolveProviderUpstream(const base::ContextPtr& /*ctx*/,
                                                                          std::string_view session_id,
                                                                          credproxy::Kind kind) {
  const base::Error refused("no provider credentials for this session");
  auto id = base::ParseUUID(session_id);
  if (!id) return refused;
  SessionOptions options;
  std::string model_name;
  {
    // Options and model name are copied under the shared lock, which is released before the
    // credential lookups, so those never hold up the session map.
    std::shared_lock lock(mu_);
    auto it = sessions_.find(*id);
    if (it == sessions_.end() || !it->second) return refused;
    options = it->second->Options;
    model_name = it->second->ModelName;
  }
  // The kind must fit the session: an OpenAI request for a Claude session, or the reverse, matches
  // neither branch and is refused.
  const bool codex = isCodexProvider(options.Provider.value_or(""), model_name);
  if (kind == credproxy::Kind::kOpenAI && codex) {
    const CodexConfig config = agents::resolveCodexConfig(repo_ != nullptr ? &repo_->Provider : nullptr, options);
    if (config.APIKey.empty()) return refused;
    return credproxy::Upstream{.BaseURL = config.BaseURL.empty() ? config_.Launch.OpenAI : config.BaseURL,
                               .APIKey = config.APIKey,
                               .Auth = credproxy::AuthStyle::kBearer};
  }
  if (kind == credproxy::Kind::kAnthropic && !codex) {
    const ProviderSources sources = providerSources();
    const ClaudeCredentials creds = resolveClaudeCredentials(sources, options, model_name);
    if (creds.APIKey.empty()) return refused;
    // Resolving at request time means a changed key or address is picked up without a new token.
    // The Bearer flag selects the header style that suits where the key came from or which host
    // receives it.
    return credproxy::Upstream{.BaseURL = effectiveClaudeUpstream(creds, sources.endpoints),
                               .APIKey = creds.APIKey,
                               .Auth = creds.Bearer ? credproxy::AuthStyle::kBearer : credproxy::AuthStyle::kXAPIKey};
  }
  return refused;
}

}  // namespace rezaza::server::agents

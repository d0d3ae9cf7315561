// The provider credentials of agent launches: which provider, key and base URL a Claude
// Code CLI session uses and how its launch options carry them, the extra environment and
// base URL of a Codex launch, and the credential proxy's resolver that turns a launch's
// capability token back into the session's real upstream.
//
// With a key and a running proxy a launch gets the proxy's URL and a capability token in
// place of the key; without a proxy it gets the real key in its environment; without a key
// the CLI uses its own login. Every launch blanks the inherited provider credentials of the
// other API family and the variables that seed provider rows, so that no key meant for
// another CLI reaches it.
//
// Threads: free of shared state apart from database reads and the process environment; any
// thread may call them. Every call resolves afresh, so a key saved through the providers
// API counts from the next launch or proxied request on.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session_records.h"
#include "sdk/claude/types/options.h"

namespace rezaza::database {
class ProviderRepository;
}
namespace rezaza::credproxy {
class Server;
}

namespace rezaza::server::agents {

// The provider id of a Claude-path session: its option `provider`, else from the stored
// model name (case-sensitive): "glm-" prefix → "glm", "claude-" prefix → "claude",
// containing "gpt-" → "openai", containing "deepseek" → "deepseek", else "".
std::string inferClaudeProviderID(const SessionOptions& options, std::string_view model_name);

// The host of `url` in lower case, without port; "" when it does not parse as a URL.
std::string hostOf(std::string_view url);

// Where the keys of a launch come from besides the session itself.
struct ProviderSources {
  database::ProviderRepository* repo = nullptr;  // may be null: no rows are read
  std::string server_api_key;                    // Config::APIKey
  LaunchEndpoints endpoints;
};

struct ClaudeCredentials {
  std::string ProviderID;
  std::string APIKey;   // empty: the CLI uses its own login
  std::string BaseURL;  // the configured URL, possibly empty (not the effective upstream)
  bool Bearer = false;  // the key travels as Authorization: Bearer
  bool FromEnvironment = false;  // the key is the inherited ANTHROPIC_AUTH_TOKEN
  bool SessionNamedURL = false;  // the URL is the session's own `base_url`
};

// The Claude credentials of a session. Key: the session's own, else the opened key of the
// provider id's row, else the server-wide key, else a non-empty $ANTHROPIC_AUTH_TOKEN
// (bearer, from the environment). URL: the row's provider URL, else the session's
// `base_url`, else the built-in endpoint of "openai", "deepseek" or "glm". A URL the session
// set itself goes with the session's own key only: without one there is no key. Bearer also
// when the effective upstream is OpenRouter's domain or below it.
ClaudeCredentials resolveClaudeCredentials(const ProviderSources& sources, const SessionOptions& options,
                                           std::string_view model_name);

// The URL a Claude session's requests reach: the credentials' base URL, else a non-empty
// $ANTHROPIC_BASE_URL, else the public Anthropic API root.
std::string effectiveClaudeUpstream(const ClaudeCredentials& credentials, const LaunchEndpoints& endpoints);

// Whether a launch of `session_id` may go through `proxy`: a proxy, a session id that is not
// the nil UUID, and a non-empty proxy URL for the family.
bool proxyAvailableFor(const credproxy::Server* proxy, std::string_view session_id, bool openai);

// The inherited provider credentials a launch of the Claude CLI (`openai` false) or of the
// Codex CLI (`openai` true) must not see: every provider credential variable set in this
// process's environment (direct_tools.h) outside the launch's own family. The own family
// of a Claude launch: ANTHROPIC_API_KEY, ANTHROPIC_AUTH_TOKEN, CLAUDE_API_KEY,
// CLAUDE_CODE_OAUTH_TOKEN; of a Codex launch: OPENAI_API_KEY, CODEX_API_KEY.
std::vector<std::string> foreignCredentialVariables(bool openai);

// The Claude CLI's launch options of a session, edited for its credentials (see the file
// comment); `session_id` is the session's canonical id (kNilSessionID for none). Lines:
// DEBUG "No API key for session %s (provider=%s) - the Claude CLI uses its own login",
// WARNING "Provider proxy unavailable - session %s gets its API key in the agent
// environment", DEBUG "Session %s (provider=%s) reaches %s through the provider proxy".
void applyClaudeProviderAuth(const ProviderSources& sources, const credproxy::Server* proxy,
                             sdk::claude::types::ClaudeAgentOptions& options, const SessionOptions& session_options,
                             std::string_view model_name, const std::string& session_id);

// What a Codex launch adds to its environment and which base URL its thread configuration
// names.
struct CodexLaunchCredentials {
  // "NAME=value" entries to append after the process environment (a later entry wins):
  // the blanked foreign credentials first, then the launch's own key entries.
  std::vector<std::string> Env;
  std::string BaseURL;
};

// The Codex launch of `api_key` and `base_url` (resolveCodexConfig). No key: nothing of its
// own, the base URL unchanged. A key without the proxy: WARNING "Provider proxy unavailable
// - Codex session %s gets its API key in the agent environment", "REZAZA_CODEX_API_KEY=" +
// the key, the base URL unchanged. A key and the proxy: "REZAZA_CODEX_API_KEY=" + the
// session's "openai" capability token, "CODEX_API_KEY=", "OPENAI_API_KEY=", and the proxy's
// OpenAI URL as base URL.
CodexLaunchCredentials codexProviderEnv(const credproxy::Server* proxy, const std::string& api_key,
                                        const std::string& base_url, const std::string& session_id);

}  // namespace rezaza::server::agents

// The user's sandbox defaults for agent sessions (whether new sessions are sandboxed and the
// egress allowlist), and the decision on web tools that a sandboxed session's allowlist
// settles without asking the user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace rezaza::database {
class Repository;
}  // namespace rezaza::database

namespace rezaza::server::agents {

struct SandboxPreferences {
  bool DefaultEnabled = false;
  std::vector<std::string> AllowedDomains;  // host names and "*."-prefixed patterns
};

// The allowlist used whenever no valid one is stored.
const std::vector<std::string>& DefaultSandboxAllowedDomains();

// From the user settings "sandbox.default_enabled" ("true" in any case, blanks around it
// ignored) and "sandbox.allowed_domains" (a JSON list of host names, lower-cased and
// trimmed; the default list, with a warning, when it is missing or unreadable). Without a
// repository: off and the default list.
SandboxPreferences LoadSandboxPreferences(database::Repository* repo);

// True when `key`, with blanks around it removed and lower-cased, begins with "sandbox.": the
// keys of these preferences, which only their own page may change.
bool IsReservedSettingKey(std::string_view key);

// Each entry trimmed and lower-cased with one trailing "." dropped; empty entries skipped;
// duplicates removed; sorted. Every entry must be a host name or "*." and a host name, else
// `invalid domain "<entry>": ...` with a hint.
base::Result<std::vector<std::string>> NormalizeSandboxDomains(const std::vector<std::string>& domains);

// Normalises `domains` and stores both preferences ("sandbox.allowed_domains" as a JSON list,
// "sandbox.default_enabled" as "true" or "false"). Returns what was stored. Errors: those of
// NormalizeSandboxDomains (nothing is stored), "database not available" without a
// repository, the repository's write error.
base::Result<SandboxPreferences> SaveSandboxPreferences(database::Repository* repo, bool default_enabled,
                                                        const std::vector<std::string>& domains);

struct SandboxWebDecision {
  bool applies = false;  // the tool is "WebFetch" or "WebSearch" in a sandboxed session
  bool allow = false;    // a "WebFetch" of an http(s) URL whose host the allowlist names
};

// Nothing applies when not sandboxed or for another tool; "WebSearch" applies without
// allowing; "WebFetch" allows when the input's `url` has the scheme http or https and a
// host that equals an entry, or, for an entry "*.x", ends with ".x".
SandboxWebDecision SandboxWebToolDecision(bool sandboxed, std::string_view tool_name, const base::json::Value& input,
                                          const std::vector<std::string>& allowlist);

}  // namespace rezaza::server::agents

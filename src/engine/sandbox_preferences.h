// The user's sandbox defaults for agent sessions (whether new sessions are sandboxed and the
// egress allowlist), and the decision on web tools that a sandboxed session's allowlist
// settles without asking the user.
//
// Nothing is kept in memory: every call reads the settings store, so a saved change applies
// to the next session, prompt and tool question. Safe from any thread.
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

struct SessionOptions;

// The two user settings, reserved for the sandbox: the generic settings API neither updates
// nor deletes a key that IsReservedSettingKey names.
inline constexpr std::string_view kSandboxDefaultEnabledKey = "sandbox.default_enabled";
inline constexpr std::string_view kSandboxAllowedDomainsKey = "sandbox.allowed_domains";

// The privileged action a session that opts out of a default-on sandbox amounts to.
inline constexpr std::string_view kUnsandboxedSessionAction = "Starting an unsandboxed session";

struct SandboxPreferences {
  bool DefaultEnabled = false;
  std::vector<std::string> AllowedDomains;  // host names and "*."-prefixed patterns
};

// The allowlist used whenever no valid one is stored.
const std::vector<std::string>& DefaultSandboxAllowedDomains();

// Whether `key`, trimmed and lower-cased, begins with "sandbox.".
bool IsReservedSettingKey(std::string_view key);

// Whether the options ask for the sandbox (set and true).
bool IsSandboxed(const SessionOptions& options);

// Each entry trimmed, lower-cased and stripped of one trailing dot; empty entries skipped;
// duplicates dropped; sorted. An entry that is no host name (or "*." and a host name of at
// least two labels) fails the whole list with
// `invalid domain "<entry as given>": use a host name like example.com or *.example.com`.
base::Result<std::vector<std::string>> NormalizeSandboxDomains(const std::vector<std::string>& domains);

// From "sandbox.default_enabled" ("true" in any case, blanks around it ignored; off when
// absent or unreadable) and "sandbox.allowed_domains" (a JSON list, normalised; the default
// list with a warning when it is not such a list or holds an invalid entry; a stored empty
// list allows no host). Without a repository: off and the default list.
SandboxPreferences LoadSandboxPreferences(database::Repository* repo);

// Normalises and stores the allowlist, then the default flag; returns what was stored.
// Errors: "database not available" without a repository; the invalid-domain error (nothing
// stored); a store failure (a failure on the flag leaves the new allowlist stored).
base::Result<SandboxPreferences> SaveSandboxPreferences(database::Repository* repo, bool default_enabled,
                                                        const std::vector<std::string>& domains);

// kUnsandboxedSessionAction when the options set `sandboxed` to false explicitly while the
// stored default is on; "" otherwise (options without `sandboxed` take the default later).
std::string SandboxOptOutAction(const SessionOptions& options, database::Repository* repo);

struct SandboxWebDecision {
  bool applies = false;  // the tool is "WebFetch" or "WebSearch" in a sandboxed session
  bool allow = false;    // a "WebFetch" of an http(s) URL whose host the allowlist covers
};

// Nothing applies when not sandboxed or for another tool; "WebSearch" applies without
// allowing; "WebFetch" allows when the input's `url` parses with the scheme http or https
// and a host (without port, lower-cased) that equals an entry, or lies below the domain of
// a "*." entry (at any depth, not the domain itself).
SandboxWebDecision SandboxWebToolDecision(bool sandboxed, std::string_view tool_name, const base::json::Value& input,
                                          const std::vector<std::string>& allowlist);

}  // namespace rezaza::server::agents

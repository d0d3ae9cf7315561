/*
 * Stores the network preferences of sandboxed sessions as two user settings, an on/off default and
 * a JSON list of allowed hosts, and judges web tool calls against such a list. Saving and loading
 * pass the list through the same normalisation, while the built-in list is handed out as written.
 * Loading falls back to built-in values where a setting cannot be used; saving reports an error
 * instead. The web decision reads no settings: its caller supplies the list, and hosts are
 * compared as plain lower-case text, so entries need to be in normalised form.
 */
#include "engine/sandbox_preferences.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/go_format.h"
#include "base/json_codec.h"
#include "base/try.h"
#include "database/repository.h"
#include "logging/logger.h"
#include "engine/session_records.h"

namespace rezaza::server::agents {

namespace {

// Compared with a lower-cased key, so it has to be lower case itself.
constexpr std::string_view kReservedPrefix = "sandbox.";
constexpr std::string_view kExampleHost = "example.com";
constexpr std::size_t kMaxLabel = 63;

// The result is a view into `s` and lives no longer than its text. The early return for blank
// input matters, since substr would throw on a start of npos.
std::string_view trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

std::string lowerTrim(std::string_view s) {
  std::string out(trimBlanks(s));
  // The unsigned char parameter keeps bytes above 0x7f from reaching tolower as negative values,
  // which would be undefined behaviour.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One label followed by a dot in the pattern: 1 to 63 of a-z, 0-9 and "-", not beginning or
// ending with "-".
bool isInnerLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return isLowerAlnum(c) || c == '-'; });
}

// The last label: a letter and up to 62 of a-z, 0-9 and "-". A letter first is what keeps
// addresses made of digits out.
bool isLastLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (label.front() < 'a' || label.front() > 'z') return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return isLowerAlnum(c) || c == '-'; });
}

// An optional "*." and then at least two labels.
bool isAllowlistHost(std::string_view entry) {
  // Strips one wildcard only: in "*.*.com" the second "*" then fails the label check, and "*.com"
  // leaves "com", which has no dot and is refused.
  if (entry.starts_with("*.")) entry.remove_prefix(2);
  const auto last_dot = entry.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  if (!isLastLabel(entry.substr(last_dot + 1))) return false;
  std::string_view inner = entry.substr(0, last_dot);
  while (true) {
    const auto dot = inner.find('.');
    // Without a further dot, substr(0, npos) is the whole remainder, so the leftmost-to-rightmost
    // walk also checks the final inner label. For "a..b.com" the second round sees an empty label
    // and refuses the entry.
    if (!isInnerLabel(inner.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    inner.remove_prefix(dot + 1);
  }
}

// The lower-cased host name (no port, no brackets) of an http or https URL; none when the
// text does not parse as such a URL or names no host.
std::optional<std::string> webHost(std::string_view text) {
  text = trimBlanks(text);
  // Blanks at the ends are already gone, so this rejects a space or control character inside the
  // URL.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = lowerTrim(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port;
  // An IPv6 address has colons of its own, so its brackets are what separate it from the port:
  // "[::1]:8080" gives host "::1" and port "8080".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const auto port_colon = authority.rfind(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (host.empty()) return std::nullopt;
  return lowerTrim(host);
}

// A setting that cannot be read counts as false; " True " counts as true.
bool settingIsTrue(database::Repository& repo, std::string_view key) {
  auto setting = repo.Settings.GetUserSetting(key);
  return setting.ok() && lowerTrim(setting->Value) == "true";
}

}  // namespace

const std::vector<std::string>& DefaultSandboxAllowedDomains() {
  static const std::vector<std::string> kDomains = {
      "registry.npmjs.org", "registry.yarnpkg.com",     "proxy.golang.org", "sum.golang.org",
      "pypi.org",           "files.pythonhosted.org",   "github.com",       "api.github.com",
      "codeload.github.com", "objects.githubusercontent.com"};
  return kDomains;
}

bool IsReservedSettingKey(std::string_view key) { return lowerTrim(key).starts_with(kReservedPrefix); }

// An unset option counts as not sandboxed here, whereas SandboxOptOutAction tells unset from an
// explicit false.
bool IsSandboxed(const SessionOptions& options) { return options.Sandboxed.value_or(false); }

// All or nothing: one invalid entry fails the whole list, while blank entries are skipped. For
// example, " GitHub.com. ", "" and "github.com" together become the single entry "github.com".
base::Result<std::vector<std::string>> NormalizeSandboxDomains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  out.reserve(domains.size());
  for (const auto& given : domains) {
    std::string entry = lowerTrim(given);
    // Removes one trailing dot, the root of a fully qualified name. With two, the remaining one
    // leaves an empty last label and the entry is refused.
    if (entry.ends_with('.')) entry.pop_back();
    if (entry.empty()) continue;
    if (!isAllowlistHost(entry)) {
      return base::Error(fmt::format("invalid domain {}: use a host name like {} or *.{}", base::Quote(given),
                                     kExampleHost, kExampleHost));
    }
    out.push_back(std::move(entry));
  }
  // unique drops adjacent equals only, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

SandboxPreferences LoadSandboxPreferences(database::Repository* repo) {
  SandboxPreferences prefs{.DefaultEnabled = false, .AllowedDomains = DefaultSandboxAllowedDomains()};
  if (repo == nullptr) return prefs;
  // Read before the list, so the stored flag survives each of the early returns below, which keep
  // the built-in domains.
  prefs.DefaultEnabled = settingIsTrue(*repo, kSandboxDefaultEnabledKey);
  auto stored = repo->Settings.GetUserSetting(kSandboxAllowedDomainsKey);
  if (!stored.ok()) return prefs;
  auto list = base::json::DecodeText<std::vector<std::string>>(stored->Value);
  if (!list.ok()) {
    logging::Warning("sandbox: ignoring unreadable allowlist setting: {}", list.error().message());
    return prefs;
  }
  auto normalized = NormalizeSandboxDomains(*list);
  if (!normalized.ok()) {
    logging::Warning("sandbox: ignoring invalid allowlist setting: {}", normalized.error().message());
    return prefs;
  }
  // A stored empty list replaces the built-in domains too, leaving no host allowed.
  prefs.AllowedDomains = std::move(*normalized);
  return prefs;
}

base::Result<SandboxPreferences> SaveSandboxPreferences(database::Repository* repo, bool default_enabled,
                                                        const std::vector<std::string>& domains) {
  if (repo == nullptr) return base::Error("database not available");
  // Normalising precedes both writes, so an invalid domain leaves the stored settings untouched.
  auto normalized = RZ_TRY(NormalizeSandboxDomains(domains));
  base::json::Value list = base::json::Value::array();
  for (const auto& d : normalized) list.push_back(d);
  RZ_TRY(repo->Settings.SetUserSetting({.Key = std::string(kSandboxAllowedDomainsKey),
                                        .Value = base::json::Dump(list),
                                        .ValueType = "json",
                                        .Description = "Egress allowlist for sandboxed agent sessions"}));
  RZ_TRY(repo->Settings.SetUserSetting({.Key = std::string(kSandboxDefaultEnabledKey),
                                        .Value = default_enabled ? "true" : "false",
                                        .ValueType = "boolean",
                                        .Description = "New agent sessions are sandboxed by default"}));
  return SandboxPreferences{.DefaultEnabled = default_enabled, .AllowedDomains = std::move(normalized)};
}

// Yields the action name only when the session explicitly turns the sandbox off while the stored
// default is on. The option is tested first, so other sessions cost no settings read; a null
// `repo` means default off and gives "".
std::string SandboxOptOutAction(const SessionOptions& options, database::Repository* repo) {
  if (!options.Sandboxed || *options.Sandboxed) return "";
  if (!LoadSandboxPreferences(repo).DefaultEnabled) return "";
  return std::string(kUnsandboxedSessionAction);
}

SandboxWebDecision SandboxWebToolDecision(bool sandboxed, std::string_view tool_name, const base::json::Value& input,
                                          const std::vector<std::string>& allowlist) {
  if (!sandboxed) return {};
  if (tool_name == "WebSearch") return {.applies = true, .allow = false};
  if (tool_name != "WebFetch") return {};
  std::optional<std::string> host;
  if (input.is_object()) {
    // The is_string test guards get_ref, which throws on a value of another type.
    if (auto it = input.find("url"); it != input.end() && it->is_string()) host = webHost(it->get_ref<const std::string&>());
  }
  // A missing, non-string or unparsable URL is refused, since there is no host to compare.
  if (!host) return {.applies = true, .allow = false};
  // The wildcard comparison keeps the dot: "*.example.com" is matched as the suffix
  // ".example.com", so "api.example.com" passes and "badexample.com" does not.
  for (const auto& entry : allowlist) {
    if (entry.starts_with("*.")) {
      // "*.example.com" covers every name below example.com, not example.com itself.
      if (host->ends_with(std::string_view(entry).substr(1))) return {.applies = true, .allow = true};
    } else if (*host == entry) {
      return {.applies = true, .allow = true};
    }
  }
  // Refusal is the default, which an empty allowlist reaches directly.
  return {.applies = true, .allow = false};
}

}  // namespace rezaza::server::agents

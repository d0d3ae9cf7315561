#include "server/agents/sandbox_preferences.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/go_format.h"
#include "base/json_codec.h"
#include "base/try.h"
#include "database/repository.h"
#include "logging/logger.h"

namespace rezaza::server::agents {

namespace {

std::string lowerTrim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  std::string out(s.substr(first, last - first + 1));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The host of an http or https URL, lower-cased; empty for anything else.
std::string webHost(std::string_view url_text) {
  std::string url = lowerTrim(url_text);
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = std::string_view(url).substr(8);
  } else if (url.starts_with("http://")) {
    rest = std::string_view(url).substr(7);
  } else {
    return "";
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

constexpr std::size_t kMaxHostNameBytes = 253;
constexpr std::size_t kMaxHostLabelBytes = 63;

// Letters, digits and inner hyphens in dot-separated labels of 1 to 63 bytes.
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostNameBytes) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kMaxHostLabelBytes || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool IsReservedSettingKey(std::string_view key) { return lowerTrim(key).starts_with("sandbox."); }

base::Result<std::vector<std::string>> NormalizeSandboxDomains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  out.reserve(domains.size());
  for (const std::string& entry : domains) {
    std::string host = lowerTrim(entry);
    if (host.ends_with('.')) host.pop_back();
    if (host.empty()) continue;
    const std::string_view name = host.starts_with("*.") ? std::string_view(host).substr(2) : std::string_view(host);
    if (!isHostName(name)) {
      return base::Errorf(
          "invalid domain {}: use a host name such as \"example.com\" or a wildcard such as \"*.example.com\"",
          base::Quote(entry));
    }
    out.push_back(std::move(host));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<SandboxPreferences> SaveSandboxPreferences(database::Repository* repo, bool default_enabled,
                                                        const std::vector<std::string>& domains) {
  if (repo == nullptr) return base::Error("database not available");
  SandboxPreferences saved{.DefaultEnabled = default_enabled, .AllowedDomains = RZ_TRY(NormalizeSandboxDomains(domains))};
  base::json::Value list = base::json::Value::array();
  for (const std::string& host : saved.AllowedDomains) list.push_back(host);
  RZ_TRY(repo->Settings.SetUserSetting({.Key = "sandbox.allowed_domains",
                                        .Value = base::json::Dump(list),
                                        .ValueType = "json",
                                        .Description = "Egress allowlist for sandboxed agent sessions"}));
  RZ_TRY(repo->Settings.SetUserSetting({.Key = "sandbox.default_enabled",
                                        .Value = default_enabled ? "true" : "false",
                                        .ValueType = "boolean",
                                        .Description = "New agent sessions are sandboxed by default"}));
  return saved;
}

const std::vector<std::string>& DefaultSandboxAllowedDomains() {
  static const std::vector<std::string> kDomains = {
      "registry.npmjs.org", "registry.yarnpkg.com",     "proxy.golang.org", "sum.golang.org",
      "pypi.org",           "files.pythonhosted.org",   "github.com",       "api.github.com",
      "codeload.github.com", "objects.githubusercontent.com"};
  return kDomains;
}

SandboxPreferences LoadSandboxPreferences(database::Repository* repo) {
  SandboxPreferences prefs{.DefaultEnabled = false, .AllowedDomains = DefaultSandboxAllowedDomains()};
  if (repo == nullptr) return prefs;
  if (auto enabled = repo->Settings.GetUserSetting("sandbox.default_enabled"); enabled.ok()) {
    prefs.DefaultEnabled = lowerTrim(enabled->Value) == "true";
  }
  auto stored = repo->Settings.GetUserSetting("sandbox.allowed_domains");
  if (!stored.ok()) return prefs;
  auto list = base::json::DecodeText<std::vector<std::string>>(stored->Value);
  if (!list.ok()) {
    logging::Warning("sandbox: ignoring unreadable allowlist setting: {}", list.error().message());
    return prefs;
  }
  prefs.AllowedDomains.clear();
  for (const auto& entry : *list) {
    std::string host = lowerTrim(entry);
    if (!host.empty()) prefs.AllowedDomains.push_back(std::move(host));
  }
  return prefs;
}

SandboxWebDecision SandboxWebToolDecision(bool sandboxed, std::string_view tool_name, const base::json::Value& input,
                                          const std::vector<std::string>& allowlist) {
  if (!sandboxed) return {};
  if (tool_name == "WebSearch") return {.applies = true, .allow = false};
  if (tool_name != "WebFetch") return {};
  std::string host;
  if (input.is_object()) {
    if (auto it = input.find("url"); it != input.end() && it->is_string()) host = webHost(it->get<std::string>());
  }
  if (host.empty()) return {.applies = true, .allow = false};
  for (const auto& entry : allowlist) {
    if (entry.starts_with("*.")) {
      if (host.ends_with(std::string_view(entry).substr(1))) return {.applies = true, .allow = true};
    } else if (host == entry) {
      return {.applies = true, .allow = true};
    }
  }
  return {.applies = true, .allow = false};
}

}  // namespace rezaza::server::agents

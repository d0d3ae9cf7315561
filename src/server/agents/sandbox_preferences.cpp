#include "server/agents/sandbox_preferences.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/json_codec.h"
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

}  // namespace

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

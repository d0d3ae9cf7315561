#include "engine/direct_provider.h"

#include <initializer_list>
#include <optional>

#include "base/go_format.h"
#include "base/text.h"
#include "database/provider_repository.h"
#include "logging/logger.h"

namespace rezaza::server::agents {
namespace {

std::string optionText(const std::optional<std::string>& value) { return value.value_or(""); }

std::string_view withoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace

std::string providerRowURL(database::ProviderRepository& repo, std::string_view provider_id) {
  auto row = repo.GetProvider(provider_id);
  if (!row) return "";
  if (row->CustomURL && !row->CustomURL->empty()) return *row->CustomURL;
  return optionText(row->BaseURL);
}

std::map<std::string, std::string> DefaultDirectEndpoints() {
  return {
      {"glm", "https://api.z.ai/api/paas/v4"},
      {"qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1"},
      {"ollama", "http://127.0.0.1:11434/v1"},
      {"openai", "https://api.openai.com/v1"},
      {"deepseek", "https://api.deepseek.com/v1"},
  };
}

bool isClaudeModel(std::string_view model) {
  const std::string m = base::AsciiLower(model);
  for (std::string_view word : {"claude", "opus", "sonnet", "haiku", "fable"}) {
    if (m.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string inferDirectProviderID(std::string_view model) {
  const std::string m = base::AsciiLower(model);
  if (m.starts_with("glm-")) return "glm";
  struct Rule {
    std::string_view needle, id;
  };
  for (const Rule& rule : {Rule{"gpt-", "openai"}, Rule{"deepseek", "deepseek"}, Rule{"qwen", "qwen"},
                           Rule{"llama", "ollama"}, Rule{"mistral", "mistral"}}) {
    if (m.find(rule.needle) != std::string::npos) return std::string(rule.id);
  }
  return "custom";
}

std::string normalizeBaseURLForOpenAI(std::string_view url) {
  if (url.empty()) return "";
  url = withoutTrailingSlashes(url);
  for (std::string_view suffix : {"/v1/messages", "/anthropic"}) {
    if (!url.ends_with(suffix)) continue;
    std::string_view rest = url.substr(0, url.size() - suffix.size());
    if (rest.ends_with("/v1")) return std::string(rest);
    return std::string(rest) + "/v1";
  }
  if (url.find("/v1") != std::string_view::npos || url.find("/v2") != std::string_view::npos) return std::string(url);
  return std::string(url) + "/v1";
}

std::string sessionProviderID(const SessionOptions& options, std::string_view stored_model) {
  std::string provider = optionText(options.Provider);
  return provider.empty() ? inferDirectProviderID(stored_model) : provider;
}

bool shouldUseDirectProvider(database::ProviderRepository* repo, const SessionOptions& options,
                             std::string_view stored_model) {
  std::string url = optionText(options.BaseURL);
  if (!url.empty()) logging::Info("shouldUseDirectProvider: got URL from session options: {}", url);
  logging::Info("shouldUseDirectProvider: db={}, rawBaseURL={}", repo != nullptr, base::Quote(url));
  if (url.empty() && repo != nullptr) {
    for (const std::string& id : {sessionProviderID(options, stored_model), std::string("custom")}) {
      url = providerRowURL(*repo, id);
      if (!url.empty()) break;
    }
  }
  if (withoutTrailingSlashes(url).ends_with("/anthropic")) {
    logging::Info("Direct provider: provider URL {} is Anthropic-compatible, using Claude SDK path", base::Quote(url));
    return false;
  }
  return true;
}

DirectProviderConfig resolveDirectProviderConfig(database::ProviderRepository* repo, const SessionOptions& options,
                                                 std::string_view stored_model, std::string_view server_api_key,
                                                 const std::map<std::string, std::string>& endpoints) {
  DirectProviderConfig out{.APIKey = optionText(options.APIKey), .BaseURL = optionText(options.BaseURL)};
  // A host the session named itself gets only the key the session brought: a stored or
  // server-wide key must never follow a URL that any caller may set.
  if (!out.BaseURL.empty()) {
    out.BaseURL = normalizeBaseURLForOpenAI(out.BaseURL);
    return out;
  }
  const std::string provider = sessionProviderID(options, stored_model);
  if (repo != nullptr) {
    for (const std::string& id : {provider, std::string("custom")}) {
      if (id.empty()) continue;
      if (!out.APIKey.empty() && !out.BaseURL.empty()) break;
      if (out.APIKey.empty()) {
        if (auto key = repo->GetProviderAPIKey(id); key && *key && !(*key)->empty()) {
          out.APIKey = **key;
          logging::Debug("Direct provider: resolved API key from provider {}", base::Quote(id));
        }
      }
      if (out.BaseURL.empty()) {
        if (std::string url = providerRowURL(*repo, id); !url.empty()) {
          out.BaseURL = normalizeBaseURLForOpenAI(url);
          logging::Debug("Direct provider: resolved base URL from provider {}: {}", base::Quote(id), url);
        }
      }
    }
  }
  if (out.APIKey.empty()) out.APIKey = std::string(server_api_key);
  if (out.BaseURL.empty()) {
    if (auto it = endpoints.find(provider); it != endpoints.end()) out.BaseURL = it->second;
  }
  return out;
}

}  // namespace rezaza::server::agents

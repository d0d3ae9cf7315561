// The model named by the environment and the provider id of a model or base URL, for the
// command-history routes and the conversation records.
//
// Threads: safe from any thread; the lookup is immutable after construction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rezaza::analytics {

struct ModelInfo {
  std::string Provider;
  std::string Name;
};

// Read once per process from ANTHROPIC_MODEL: {"Anthropic", value} when set and not empty,
// else {"Unknown", "Unknown"}. Later changes of the environment are not seen.
const ModelInfo& GetModelInfo();

// Of a provider: its id, base URL and model names.
struct ProviderEntry {
  std::string ID;
  std::string BaseURL;
  std::vector<std::string> Models;
};

// The public base URL of the Anthropic API, which maps to "claude".
inline constexpr std::string_view kAnthropicBaseURL = "https://api.anthropic.com";

class ModelProviderLookup {
 public:
  explicit ModelProviderLookup(std::vector<ProviderEntry> providers) : providers_(std::move(providers)) {}

  // "claude", a provider id (exact base URL, then prefix), "custom (<host>)" or "custom".
  std::string GetProviderName(std::string_view base_url) const;
  // The provider text itself (or its base-URL provider when it begins with "http"), else
  // the provider listing the model, "unknown" without a model, else "anthropic".
  std::string GetProviderNameFromModelInfo(std::string_view provider, std::string_view model_name) const;

 private:
  std::vector<ProviderEntry> providers_;
};

}  // namespace rezaza::analytics

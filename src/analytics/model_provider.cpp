/*
 * Tells which model the process is set to use and which provider a base URL or model name belongs
 * to. The environment is read once, on first use, and the answer is kept. Lookup by model info
 * hands a provider text that starts with "http" to the base-URL lookup, and searches the model
 * lists only when no usable provider is given.
 */
#include "analytics/model_provider.h"

#include <cctype>
#include <cstdlib>

namespace rezaza::analytics {

namespace {

std::string_view TrimOneSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsUnknown(std::string_view s) { return s == "Unknown" || s == "unknown"; }

}  // namespace

const ModelInfo& GetModelInfo() {
  static const ModelInfo info = [] {
    const char* model = std::getenv("ANTHROPIC_MODEL");
    if (model != nullptr && *model != '\0') return ModelInfo{"Anthropic", model};
    return ModelInfo{"Unknown", "Unknown"};
  }();
  return info;
}

std::string ModelProviderLookup::GetProviderName(std::string_view base_url) const {
  if (base_url.empty() || base_url == kAnthropicBaseURL) return "claude";
  const std::string_view u = TrimOneSlash(base_url);
  for (const ProviderEntry& p : providers_) {
    // Exact matches are tried over the whole list before prefixes, so an earlier, shorter entry
    // cannot take a URL that a later one names in full.
    if (!p.BaseURL.empty() && TrimOneSlash(p.BaseURL) == u) return p.ID;
  }
  for (const ProviderEntry& p : providers_) {
    // An empty base URL is skipped because it would be a prefix of every URL. Among several
    // matches the first in the list wins.
    if (!p.BaseURL.empty() && u.starts_with(TrimOneSlash(p.BaseURL))) return p.ID;
  }
  if (base_url.starts_with("http")) {
    if (std::size_t slashes = base_url.find("//"); slashes != std::string_view::npos) {
      // Path and port are cut in turn: "localhost:8080/v1" becomes "localhost:8080", then
      // "localhost".
      std::string_view host = base_url.substr(slashes + 2);
      host = host.substr(0, host.find('/'));
      host = host.substr(0, host.find(':'));
      return "custom (" + std::string(host) + ")";
    }
  }
  return "custom";
}

std::string ModelProviderLookup::GetProviderNameFromModelInfo(std::string_view provider,
                                                              std::string_view model_name) const {
  if (!provider.empty() && !IsUnknown(provider)) {
    if (provider.starts_with("http")) return GetProviderName(provider);
    return std::string(provider);
  }
  if (model_name.empty() || IsUnknown(model_name)) return "unknown";
  const std::string model = Lower(model_name);
  for (const ProviderEntry& p : providers_) {
    for (const std::string& m : p.Models) {
      if (Lower(m) == model) return p.ID;
    }
  }
  return "anthropic";
}

}  // namespace rezaza::analytics

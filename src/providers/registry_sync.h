// The model-registry sync: fetches a newer provider list from the remote registry file (one
// GET, bounded in time and size), keeps it in a local cache that is fresh for an hour, and
// merges the model lists into the `providers` table. Every failure of the fetch falls back to
// the cache, then to the catalogue; nothing is merged from a list that did not parse whole.
//
// Threads: free functions without state; two syncs at once race only on the same cache file
// and rows, the last writer winning.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time_value.h"
#include "providers/catalogue.h"

namespace rezaza::database {
class ProviderRepository;
}

namespace rezaza::providers {

// The registry read when the configuration names none.
inline constexpr std::string_view kDefaultRegistryURL = "https://models.rezaza.dev/rezaza/models-registry.json";
inline constexpr std::string_view kRegistryCacheName = "models-registry.json";
// The bounds of one registry fetch: the whole exchange, and the body read (a longer one is
// cut there and then fails to parse).
inline constexpr std::chrono::milliseconds kRegistryFetchTimeout{5000};
inline constexpr std::size_t kRegistryMaxBodyBytes = 1 << 20;
// A cache younger than this is used without asking the registry.
inline constexpr std::chrono::seconds kRegistryCacheTTL{3600};

struct RegistryConfig {
  std::string URL;       // empty: kDefaultRegistryURL
  std::string CacheDir;  // folder of the cache file; empty: no cache
  bool Enabled = false;
  // The fetch's bound; tests shorten it.
  std::chrono::milliseconds FetchTimeout = kRegistryFetchTimeout;
};

struct RegistrySyncResult {
  std::string Source;  // "disabled", "cache", "remote" or "embedded"
  int ProvidersCount = 0;
  int ModelsUpdated = 0;
  base::Time LastFetched;  // when the sync began
  std::optional<base::Error> Error;
};

// Runs one sync (never fails: the outcome is in the result): disabled → "disabled"; a fresh
// cache that loads → merged, "cache"; else the fetch → cached, merged, "remote"; a failed
// fetch sets `Error` to "remote fetch failed: <cause>" and falls back to any cache that still
// loads ("cache", merged) or to the catalogue ("embedded", nothing merged).
RegistrySyncResult SyncModelsFromRegistry(database::ProviderRepository& repo, const RegistryConfig& config);

// One GET of `url`. "failed to fetch registry from <url>: <cause>", "registry returned status
// <n> from <url>", "failed to read registry response: <cause>", or parseProvidersJSON's errors.
base::Result<std::vector<Provider>> fetchRemoteRegistry(std::string_view url,
                                                        std::chrono::milliseconds timeout = kRegistryFetchTimeout);
// Writes `list` to `path` (0644) in the document form; failures are ignored.
void saveToCache(const std::string& path, const std::vector<Provider>& list);
// The file's modification time lies less than kRegistryCacheTTL in the past.
bool isCacheFresh(const std::string& path);
// Stores the model lists of `list` (after withEmbeddedModels against the catalogue) through
// UpdateProviderModels, every provider but "custom"; the number of providers written.
int mergeProvidersIntoDB(database::ProviderRepository& repo, const std::vector<Provider>& list);
// `registry` with each entry that lacks a model of its catalogue entry given the catalogue's
// models in catalogue order, then the registry's models the catalogue lacks in registry order.
std::vector<Provider> withEmbeddedModels(const std::vector<Provider>& registry, const std::vector<Provider>& catalogue);

}  // namespace rezaza::providers

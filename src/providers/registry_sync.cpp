/*
 * Decides which provider list a sync uses and writes its model lists to the database.
 * SyncModelsFromRegistry tries a fresh cache, then the network, then a cache of whatever age, and
 * stops at the first that loads. Cached and fetched lists take the same path: parsed, completed
 * with the catalogue's models, then stored provider by provider. The cache keeps the list as
 * parsed, before that completion, so a later run completes it again from the catalogue of its own
 * executable.
 */
#include "providers/registry_sync.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/try.h"
#include "database/provider_repository.h"
#include "platform/httpclient/client.h"

namespace rezaza::providers {
namespace {

namespace fs = std::filesystem;

// The sentinel with which the body reader stops the transfer at the size bound.
constexpr std::string_view kBodyFullKind = "providers.BodyFull";

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// The handlers collect the status and the body, and may end the transfer on purpose with an error
// of kind kBodyFullKind. That kind is therefore not treated as a failure afterwards: the status
// check and the parser decide what the answer was worth.
base::Result<std::vector<Provider>> fetchRemoteRegistry(std::string_view url, std::chrono::milliseconds timeout) {
  platform::httpclient::Client client;
  platform::httpclient::Request req{.method = "GET", .url = std::string(url)};
  req.timeout = timeout;
  int status = 0;
  std::string body;
  platform::httpclient::StreamHandlers handlers{
      .on_response = [&status](const platform::httpclient::Response& head) -> base::Status {
        status = head.status;
        return base::OkStatus();
      },
      .on_data = [&body, &status](std::string_view data) -> base::Status {
        // A failed status's body is not needed.
        if (status != 200) return base::Error::OfKind(kBodyFullKind, "unwanted body");
        // Cannot wrap below zero, because the transfer is stopped as soon as the body reaches the
        // bound. With 1,048,000 bytes held, room is 576: a chunk of 1,000 adds its first 576 bytes
        // and ends the transfer.
        const std::size_t room = kRegistryMaxBodyBytes - body.size();
        body.append(data.substr(0, room));
        if (data.size() >= room) return base::Error::OfKind(kBodyFullKind, "registry body at its bound");
        return base::OkStatus();
      }};
  auto res = client.Stream(base::Background(), req, std::move(handlers));
  if (res) status = res->status;  // an answer without a body never reached the handlers
  // Only a genuine transfer error is returned here. `status` is still 0 if no head arrived, which
  // tells a failed fetch from a broken read.
  if (!res && !base::HasKind(res.error(), kBodyFullKind)) {
    // A transfer that broke after a good head is a read failure; before it, a fetch failure.
    if (status == 200) return base::Wrap(std::move(res).error(), "failed to read registry response");
    return base::Wrap(std::move(res).error(), fmt::format("failed to fetch registry from {}", url));
  }
  if (status != 200) return base::Errorf("registry returned status {} from {}", status, url);
  return parseProvidersJSON(body);
}

void saveToCache(const std::string& path, const std::vector<Provider>& list) {
  (void)base::WriteFileAtomic(path, encodeProvidersJSON(list), 0644);
}

// A missing or unreadable file sets `ec` and counts as stale, so the caller goes on to the
// network.
bool isCacheFresh(const std::string& path) {
  std::error_code ec;
  const fs::file_time_type modified = fs::last_write_time(path, ec);
  if (ec) return false;
  return fs::file_time_type::clock::now() - modified < kRegistryCacheTTL;
}

// Catalogue [a, b] and registry [b, x] give [a, b, x], since a is missing. Registry [x, b, a]
// lacks nothing and keeps its own order. Entries the catalogue does not know pass through
// unchanged, and catalogue providers absent from the registry are not added.
std::vector<Provider> withEmbeddedModels(const std::vector<Provider>& registry,
                                         const std::vector<Provider>& catalogue) {
  std::vector<Provider> out;
  out.reserve(registry.size());
  for (const Provider& entry : registry) {
    Provider copy = entry;
    auto known = std::find_if(catalogue.begin(), catalogue.end(), [&](const Provider& c) { return c.ID == entry.ID; });
    if (known != catalogue.end()) {
      const bool lacks_one = std::any_of(known->Models.begin(), known->Models.end(),
                                         [&](const std::string& m) { return !contains(entry.Models, m); });
      if (lacks_one) {
        copy.Models = known->Models;
        for (const std::string& m : entry.Models) {
          if (!contains(known->Models, m)) copy.Models.push_back(m);
        }
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// Each provider is written on its own: a failed update is left out of the count and the loop goes
// on, so the result can be smaller than the list.
int mergeProvidersIntoDB(database::ProviderRepository& repo, const std::vector<Provider>& list) {
  int updated = 0;
  for (const Provider& p : withEmbeddedModels(list, GetAvailableProviders())) {
    // The custom provider is the user's own; the registry never writes it.
    if (p.ID == "custom") continue;
    const std::string models = base::json::Dump(base::json::Value(p.Models));
    if (repo.UpdateProviderModels(p.ID, models, p.DefaultModel, p.Name, p.Description)) ++updated;
  }
  return updated;
}

RegistrySyncResult SyncModelsFromRegistry(database::ProviderRepository& repo, const RegistryConfig& config) {
  RegistrySyncResult result;
  result.LastFetched = base::Time::Now();
  // Returns before any folder is created, cache read or row written.
  if (!config.Enabled) {
    result.Source = "disabled";
    return result;
  }
  std::string cache_path;
  if (!config.CacheDir.empty()) {
    (void)base::MkdirAll(config.CacheDir, 0755);
    cache_path = base::JoinPath(config.CacheDir, kRegistryCacheName);
  }
  // Shared by the fresh and the fallback path. It leaves `result.Error` alone, so a "cache" result
  // with an error set means that the fetch was tried and failed.
  auto useCache = [&](const std::vector<Provider>& list) {
    result.Source = "cache";
    result.ProvidersCount = static_cast<int>(list.size());
    result.ModelsUpdated = mergeProvidersIntoDB(repo, list);
  };
  if (!cache_path.empty() && isCacheFresh(cache_path)) {
    // A fresh file that does not parse falls through to the fetch, which replaces it on success.
    if (auto cached = loadFromFile(cache_path)) {
      useCache(*cached);
      return result;
    }
  }
  const std::string_view url = config.URL.empty() ? kDefaultRegistryURL : std::string_view(config.URL);
  auto fetched = fetchRemoteRegistry(url, config.FetchTimeout);
  if (fetched) {
    if (!cache_path.empty()) saveToCache(cache_path, *fetched);
    result.Source = "remote";
    result.ProvidersCount = static_cast<int>(fetched->size());
    result.ModelsUpdated = mergeProvidersIntoDB(repo, *fetched);
    return result;
  }
  // Set before the fallbacks, so the cause of the failed fetch survives whichever source is used
  // next.
  result.Error = base::Wrap(std::move(fetched).error(), "remote fetch failed");
  // Age is not checked here: an old list is preferred to none.
  if (!cache_path.empty()) {
    if (auto cached = loadFromFile(cache_path)) {
      useCache(*cached);
      return result;
    }
  }
  result.Source = "embedded";
  result.ProvidersCount = static_cast<int>(GetAvailableProviders().size());
  return result;
}

}  // namespace rezaza::providers

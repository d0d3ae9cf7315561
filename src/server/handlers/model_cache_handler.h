// The "/api/model-cache" routes: a pull-through cache of speech-model files on disk. A file
// is asked for by model version and file name; it is served from <cache dir>/<version>/<file>
// or first downloaded from the model hub. One download per file runs at a time (a second
// request for it waits and is then served from disk); an interrupted download is continued
// from its partial ".tmp" file; a finished download is checked against the digest that the
// hub announced before it is renamed into place; the cache has a size cap and the free space
// is checked before a byte is written.
//
// Threads: any number of requests may run at once. mu_ guards the table of running
// downloads; it is never held while the hub is asked or a body is copied. A download runs on
// the thread of the request that started it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"
#include "platform/httpclient/client.h"

namespace rezaza::server::handlers {

inline constexpr std::string_view kModelHubURL = "https://huggingface.co";
inline constexpr std::int64_t kModelCacheDefaultCap = std::int64_t{8} << 30;  // 8 GiB
// A download that receives no byte for this long ends.
inline constexpr std::chrono::milliseconds kModelDownloadIdleTimeout{std::chrono::seconds(60)};
// Redirects followed by one download.
inline constexpr int kModelDownloadMaxRedirects = 10;
// How often a request waiting on another's download looks at its own context.
inline constexpr std::chrono::milliseconds kModelFlightPoll{100};
// Walks of a version's folder by a delete that races a cancelled download's own clean-up.
inline constexpr int kModelDeleteWalks = 8;
// The hub's answer to the first (redirect-free) request is read whole only up to this.
inline constexpr std::size_t kModelProbeBodyBytes = 64 << 10;

// The known model versions and the hub repository of each.
std::map<std::string, std::string> DefaultModelRepos();

struct ModelCacheOptions {
  std::string cache_dir;  // the cache root ("<config dir>/models")
  std::string hub_url = std::string(kModelHubURL);
  std::map<std::string, std::string> repos = DefaultModelRepos();
  std::int64_t cap_bytes = kModelCacheDefaultCap;
  std::chrono::milliseconds idle_timeout = kModelDownloadIdleTimeout;
};

// True for one or more of [A-Za-z0-9._-] that is neither "." nor "..".
bool ValidModelCacheName(std::string_view name);

class ModelCacheHandler {
 public:
  explicit ModelCacheHandler(ModelCacheOptions options);
  ~ModelCacheHandler();
  ModelCacheHandler(const ModelCacheHandler&) = delete;
  ModelCacheHandler& operator=(const ModelCacheHandler&) = delete;

  // GET /:version: { files: [{name, size}] by name, dir }.
  base::Status HandleCheckCache(platform::http::Ctx& c);
  // GET /:version/:filename: the file, X-Cache HIT or MISS.
  base::Status HandleGetOrFetchFile(platform::http::Ctx& c);
  // DELETE /:version: cancels its running downloads and removes its folder.
  base::Status HandleDeleteCache(platform::http::Ctx& c);

  const std::string& cache_dir() const { return options_.cache_dir; }

 private:
  struct Flight;
  struct Outcome {
    int status = 200;
    std::string error;
  };
  struct Probe;

  Outcome fetch(const std::string& version, const std::string& file, Flight& flight);
  Outcome probe(const base::ContextPtr& ctx, const std::string& url, const std::string& file, Probe& out);
  Outcome copyBody(const base::ContextPtr& ctx, const std::string& url, const std::string& file,
                   const std::string& tmp, const Probe& probe, Flight& flight);
  base::Status sendCached(platform::http::Ctx& c, const std::string& path, const std::string& file,
                          std::string_view cache_state);
  std::string versionDir(std::string_view version) const;

  const ModelCacheOptions options_;
  platform::httpclient::Client client_;

  std::mutex mu_;  // Guards flights_ and the state of every flight.
  std::condition_variable flight_done_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // by "<version>/<file>"
};

void RegisterModelCache(platform::http::RouteGroup& api, ModelCacheHandler& handler);

}  // namespace rezaza::server::handlers

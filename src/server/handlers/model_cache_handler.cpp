/*
 * Serves model files from a folder per version and lets the first request for a missing file
 * download it while later ones wait. Each request looks at the disk first; on a miss it either
 * enters a flight in flights_ and runs fetch itself, or waits for the flight that is already
 * there. Flights and their state change under mu_, which a delete also takes to mark them
 * cancelled before it removes the folder. Names from the path are validated before they become
 * part of a file path.
 */
#include "server/handlers/model_cache_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "platform/http/file_sender.h"
#include "server/handlers/model_cache_internal.h"
#include "server/handlers/replies.h"

namespace rezaza::server::handlers {

namespace fs = std::filesystem;
namespace http = platform::http;

// The keys are also the list of versions that may be downloaded: a version not found here is
// refused when its file is not on disk.
std::map<std::string, std::string> DefaultModelRepos() {
  return {{"parakeet-tdt-0.6b-v2", "istupakov/parakeet-tdt-0.6b-v2-onnx"},
          {"parakeet-tdt-0.6b-v3", "istupakov/parakeet-tdt-0.6b-v3-onnx"}};
}

// With no slash allowed and "." and ".." excluded, a name remains a single path component, so
// joining it to the cache directory cannot lead out of it: "v2.onnx" passes, "a/b" does not.
bool ValidModelCacheName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
           ch == '_' || ch == '-';
  });
}

ModelCacheHandler::ModelCacheHandler(ModelCacheOptions options)
    : options_(std::move(options)), client_(platform::httpclient::ClientOptions{}) {}

ModelCacheHandler::~ModelCacheHandler() = default;

// Made absolute and normalized without touching the disk, so the folder need not exist: "models"
// and "v2" under /srv give /srv/models/v2. The version must already be validated, since an
// absolute one would replace the cache directory in the join.
std::string ModelCacheHandler::versionDir(std::string_view version) const {
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(options_.cache_dir) / version, ec);
  return ec ? (fs::path(options_.cache_dir) / version).string() : dir.lexically_normal().string();
}

base::Status ModelCacheHandler::HandleCheckCache(http::Ctx& c) {
  std::string version(c.Param("version"));
  if (!ValidModelCacheName(version)) return ReplyError(c, 400, "invalid model version");
  const std::string dir = versionDir(version);
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  std::error_code ec;
  std::vector<std::pair<std::string, std::uintmax_t>> found;
  // A version with no folder sets `ec` at once, so the answer is an empty list and not an error.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".tmp")) continue;
    std::error_code sec;
    auto st = it->status(sec);
    // Files may be renamed or removed during the walk; an entry that can no longer be examined is
    // left out.
    if (sec || fs::is_directory(st)) continue;
    auto size = it->file_size(sec);
    if (sec) continue;
    found.emplace_back(std::move(name), size);
  }
  // Directory order is unspecified; sorting the pairs orders them by name, which is unique within
  // a folder.
  std::sort(found.begin(), found.end());
  for (const auto& [name, size] : found) {
    files.push_back(nlohmann::ordered_json{{"name", name}, {"size", static_cast<std::int64_t>(size)}});
  }
  return c.JSON(nlohmann::ordered_json{{"files", std::move(files)}, {"dir", dir}});
}

// Type and size are taken from the open descriptor, not from the path, so they belong to the very
// file that is sent. A delete after the open does no harm, as an unlinked file stays readable
// through its descriptor.
base::Status ModelCacheHandler::sendCached(http::Ctx& c, const std::string& path, const std::string& file,
                                           std::string_view cache_state) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return ReplyError(c, 500, fmt::format("failed to open cached file {}", file));
  }
  c.Set("Content-Type", file.ends_with(".txt") ? "text/plain" : "application/octet-stream");
  c.Set("X-Cache", cache_state);
  // Clients may reuse their copy for 365 days without asking again, so deleting the cache here
  // does not reach copies they already hold.
  c.Set("Cache-Control", "public, max-age=31536000, immutable");
  return http::SendFile(c, std::move(fd), static_cast<std::uint64_t>(st.st_size), file);
}

base::Status ModelCacheHandler::HandleGetOrFetchFile(http::Ctx& c) {
  std::string version(c.Param("version"));
  std::string file(c.Param("filename"));
  if (!ValidModelCacheName(version) || !ValidModelCacheName(file)) {
    return ReplyError(c, 400, "invalid version or filename");
  }
  const std::string path = versionDir(version) + "/" + file;
  const std::string key = version + "/" + file;
  // A finished download of another request is served from disk; a DELETE between the
  // download and the look gives one more turn.
  for (int turn = 0; turn < 3; ++turn) {
    struct stat st {};
    // An empty file does not count as cached and leads to a new download.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      return sendCached(c, path, file, "HIT");
    }
    // Tested after the disk, so a file already present is served even if its version is not in the
    // table.
    if (!options_.repos.contains(version)) return ReplyError(c, 400, "unknown model version: " + version);

    std::shared_ptr<Flight> flight;
    bool lead = false;
    {
      // Looking up the flight and entering a new one happen under one lock, so two requests cannot
      // both become the leader for a key.
      std::unique_lock lock(mu_);
      auto it = flights_.find(key);
      if (it == flights_.end()) {
        // The download's context derives from the leading request's own, and `cancel` lets a
        // delete end it separately.
        auto [ctx, cancel] = base::WithCancel(c.Context());
        flight = std::make_shared<Flight>();
        flight->version = version;
        flight->ctx = ctx;
        flight->cancel = cancel;
        flights_.emplace(key, flight);
        lead = true;
      } else {
        // The shared pointer keeps the flight alive for this waiter after the leader has erased it
        // from the table.
        flight = it->second;
        while (!flight->done) {
          if (c.Context()->Done()) return ReplyError(c, 503, "server is shutting down");
          // The wait releases mu_ while it sleeps. It is timed because the end of this request's
          // own context does not signal the condition variable.
          flight_done_.wait_for(lock, kModelFlightPoll);
        }
      }
    }
    if (!lead) {
      // Waiters share the leader's failure and do not retry. Reading without the lock works
      // because the outcome is set before `done` and not changed afterwards.
      if (flight->outcome.status != 200) return ReplyError(c, flight->outcome.status, flight->outcome.error);
      continue;
    }
    Outcome outcome = fetch(version, file, *flight);
    {
      // Outcome, `done` and the erase form one step: a request arriving later finds no flight and
      // can start afresh after a failure.
      std::lock_guard lock(mu_);
      flight->outcome = outcome;
      flight->done = true;
      flights_.erase(key);
    }
    flight_done_.notify_all();
    flight->cancel();
    if (outcome.status != 200) return ReplyError(c, outcome.status, outcome.error);
    return sendCached(c, path, file, "MISS");
  }
  return ReplyError(c, 409, fmt::format("model cache of {} changed during the request", version));
}

base::Status ModelCacheHandler::HandleDeleteCache(http::Ctx& c) {
  std::string version(c.Param("version"));
  if (!ValidModelCacheName(version)) return ReplyError(c, 400, "invalid model version");
  std::error_code ec;
  {
    // Under the lock, so that no running download of the version can rename its file into
    // the folder after it is gone.
    std::lock_guard lock(mu_);
    // Flights are only marked here; each is erased by the request that runs it, which sees the
    // flag at its next check.
    for (auto& [key, flight] : flights_) {
      if (flight->version != version) continue;
      flight->cancelled = true;
      flight->cancel();
    }
    // A cancelled download removes its partial file on its own thread, perhaps while this
    // walk runs: an entry that vanished under the walk is no failure, so walk again.
    const fs::path dir = versionDir(version);
    for (int walk = 0; walk < kModelDeleteWalks; ++walk) {
      ec.clear();
      fs::remove_all(dir, ec);
      // Leaves the loop on success and on any other error; only a vanished entry is worth another
      // walk.
      if (ec != std::errc::no_such_file_or_directory) break;
    }
    // If the last walk still hit a vanished entry but the folder is gone, the delete has reached
    // its goal and counts as a success.
    if (ec == std::errc::no_such_file_or_directory && !fs::exists(dir)) ec.clear();
  }
  if (ec) return ReplyError(c, 500, ec.message());
  return c.JSON(nlohmann::ordered_json{{"status", "deleted"}, {"version", version}});
}

// The lambdas hold the handler by reference, so it must outlive the router.
void RegisterModelCache(http::RouteGroup& api, ModelCacheHandler& h) {
  auto g = api.Group("/model-cache");
  g.Get("/:version", [&h](http::Ctx& c) { return h.HandleCheckCache(c); });
  g.Get("/:version/:filename", [&h](http::Ctx& c) { return h.HandleGetOrFetchFile(c); });
  g.Delete("/:version", [&h](http::Ctx& c) { return h.HandleDeleteCache(c); });
}

}  // namespace rezaza::server::handlers

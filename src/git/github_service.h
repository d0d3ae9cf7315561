// Finding repositories on GitHub and cloning one into a local folder. Search runs the `gh`
// tool first (it carries the user's own GitHub login, so private repositories are found too)
// and falls back to an unauthenticated request to GitHub's REST search; trending
// repositories are a fixed REST search whose answers are kept for an hour; a clone runs
// `git clone`. Nothing here touches the database.
//
// Threads: a Service is safe from any thread. The trending cache is read under a shared
// lock and written under the exclusive one; no lock is held during a search or a clone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "base/time_value.h"
#include "base/rw_mutex.h"

namespace rezaza::platform::httpclient {
class Client;
}

namespace rezaza::git::github {

// GitHub's public REST API; the search path "/search/repositories" is appended to it.
inline constexpr std::string_view kDefaultAPIBaseURL = "https://api.github.com";
// The gh tool's web page, named in the fall-back notice.
inline constexpr std::string_view kDefaultGHPageURL = "https://cli.github.com";

// How long the gh search may take before its process group is killed.
inline constexpr std::chrono::milliseconds kGHSearchTimeout{30'000};
// The REST search: the TCP connection, the TLS handshake, and the whole exchange.
inline constexpr std::chrono::milliseconds kRESTConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kRESTTLSHandshakeTimeout{10'000};
inline constexpr std::chrono::milliseconds kRESTRequestTimeout{30'000};
// Most bytes of a GitHub answer read (a larger one fails the search).
inline constexpr std::size_t kMaxGitHubBodyBytes = 8u << 20;
// Most bytes of a GitHub error body quoted in the error text.
inline constexpr std::size_t kMaxQuotedErrorBytes = 4u << 10;
// How long a trending answer serves, and how many answers are kept at most.
inline constexpr std::chrono::hours kTrendingCacheTTL{1};
inline constexpr std::size_t kTrendingCacheMaxEntries = 256;
// How long one clone may take before git's process group is killed.
inline constexpr std::chrono::minutes kCloneTimeout{15};

// A repository's owner as GitHub sends it.
struct GitHubOwner {
  static constexpr std::string_view kJsonTypeName = "git.Owner";
  std::string Login;  // "login"
  std::string Type;   // "type"
};

// One repository as GitHub sends it; members beyond these are ignored, missing ones (and
// nulls) stay empty.
struct GitHubRepository {
  static constexpr std::string_view kJsonTypeName = "git.GitHubRepository";
  std::int64_t ID = 0;              // "id"
  std::string Name;                 // "name"
  std::string FullName;             // "full_name"
  std::string Description;          // "description"
  std::string URL;                  // "html_url"
  std::string CloneURL;             // "clone_url"
  std::int64_t StargazersCount = 0;  // "stargazers_count"
  std::string Language;             // "language"
  std::vector<std::string> Topics;  // "topics"
  GitHubOwner Owner;                // "owner"
  bool Private = false;             // "private"
};

// The search answer as GitHub sends it.
struct GitHubSearchResponse {
  static constexpr std::string_view kJsonTypeName = "git.GitHubSearchResponse";
  std::int64_t TotalCount = 0;          // "total_count"
  std::vector<GitHubRepository> Items;  // "items"
};

// One repository as this program sends it to the UI.
struct SearchResult {
  std::int64_t ID = 0;
  std::string Name;
  std::string FullName;
  std::string Description;
  std::string URL;
  std::string CloneURL;
  std::int64_t Stars = 0;
  std::string Language;
  std::vector<std::string> Topics;
  std::string Owner;  // the owner's login
  bool IsPrivate = false;
};

SearchResult ToSearchResult(const GitHubRepository& repo);

// Decodes a search answer (GitHub's JSON); errors in Go's decoding words.
base::Result<GitHubSearchResponse> DecodeSearchResponse(std::string_view text);

// {"id", "name", "full_name", "description", "url", "clone_url", "stars", "language",
// "topics", "owner", "is_private"} in that order (topics [] when there are none).
void to_json(nlohmann::ordered_json& j, const SearchResult& result);

// The search parameters form-encoded with the keys in byte order (order, page, per_page, q,
// sort); `q` is trimmed of white space at both ends. With `omit_empty_sort_order`, an empty
// sort or order is left out.
std::string EncodeSearchParams(std::string_view query, int page, int per_page, std::string_view sort,
                               std::string_view order, bool omit_empty_sort_order);

// The trending query for the local date `days` days before `now`: "created:>YYYY-MM-DD
// stars:>10", then " language:<language>" when the language is not empty.
std::string TrendingQuery(std::string_view language, int days, const base::Time& now);

struct ServiceOptions {
  // The folder under which clones are placed (joined with owner and repository name).
  std::string projects_base_dir;
  // The REST API's base address (settings; tests point it at a loopback stand-in).
  std::string api_base_url = std::string(kDefaultAPIBaseURL);
  std::string gh_page_url = std::string(kDefaultGHPageURL);
  // Where the fall-back notice goes; empty: standard output.
  std::function<void(std::string_view line)> print;
  // The clock of the trending query and cache; empty: base::Time::Now.
  std::function<base::Time()> now;
  std::chrono::milliseconds gh_timeout = kGHSearchTimeout;
  std::chrono::milliseconds rest_timeout = kRESTRequestTimeout;
  std::chrono::milliseconds clone_timeout = kCloneTimeout;
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& ProjectsBaseDir() const { return options_.projects_base_dir; }

  // Sort "stars" and order "desc" when empty; a page below 1 is 1; a page size outside 1 to
  // 100 is 30. The gh search first; on any failure of it the notice "ℹ️  gh CLI not
  // available (<why>), using REST API for public repo search. Install gh CLI for private
  // repos: <gh page>" is printed and the REST search answers. Errors are those of the REST
  // search: "failed to create request: %w", "failed to search GitHub: %w", "failed to decode
  // GitHub response: %w", "GitHub API error: <body, at most 4 KiB> (status N)".
  base::Result<GitHubSearchResponse> SearchGitHubRepositories(std::string_view query, int page, int per_page,
                                                              std::optional<std::string> sort,
                                                              std::optional<std::string> order);

  // Days below 1 are 7; page and page size as for the search. An answer of the same
  // (language, days, page, page size) younger than an hour is returned without a request;
  // otherwise the REST search (never gh), sorted by stars, descending, whose answer is kept
  // for an hour. "failed to fetch trending repositories: %w"; a failure keeps nothing.
  base::Result<GitHubSearchResponse> TrendingRepositories(std::string_view language, int days, int page,
                                                          int per_page);

  // `git clone [--depth N] -- <url> <base>/<owner>/<repository>` (depth only when above 0)
  // into a target folder this call makes itself: one that exists already (even empty, or
  // made by a concurrent clone) fails with "repository already cloned at <target>" and runs
  // no git. Returns the target. Errors: "clone URL is required", "owner is required",
  // "repository name is required", "failed to create directories: %w", "git clone timed out
  // after 15 minutes (repository may be too large)", "git clone failed: %w\nOutput: %s"; on
  // a failure of git the target folder is removed (its parents stay).
  base::Result<std::string> CloneRepository(std::string_view clone_url, std::string_view owner,
                                            std::string_view repo_name, std::optional<int> depth);

  // How many trending answers are kept.
  std::size_t TrendingCacheSizeForTesting();

 private:
  struct CachedTrendingResult {
    GitHubSearchResponse Data;
    base::Time ExpiresAt;
    std::uint64_t Stored = 0;  // the store's sequence number: lower is older
  };

  base::Result<GitHubSearchResponse> searchWithGHCLI(std::string_view query, int page, int per_page,
                                                     std::string_view sort, std::string_view order);
  base::Result<GitHubSearchResponse> searchWithRESTAPI(std::string_view query, int page, int per_page,
                                                       std::string_view sort, std::string_view order);
  base::Time now() const;
  void print(std::string_view line) const;
  void storeTrending(const std::string& key, const GitHubSearchResponse& data);

  ServiceOptions options_;
  std::unique_ptr<platform::httpclient::Client> client_;

  base::RWMutex cache_mutex_;  // Guards trending_cache_.
  std::map<std::string, CachedTrendingResult> trending_cache_;
  std::uint64_t stores_ = 0;
};

}  // namespace rezaza::git::github

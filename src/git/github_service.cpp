/*
 * Searches GitHub by two routes, the gh tool and a direct REST request, which share the parameter
 * encoding and the response decoder. A normal search tries gh and falls back to REST, while
 * trending goes straight to REST behind a cache keyed by its normalised parameters. The public
 * methods fill in defaults before either route runs, so the private search methods take their
 * arguments as final. The cache and its store counter change only in storeTrending, under the
 * exclusive lock.
 */
#include "git/github_service.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "git/git_runner.h"
#include "platform/http/url.h"
#include "platform/httpclient/client.h"
#include "policy/policy_text.h"

namespace rezaza::git::github {
namespace {

namespace httpclient = platform::httpclient;

constexpr int kDefaultPerPage = 30;
constexpr int kMaxPerPage = 100;
constexpr int kDefaultTrendingDays = 7;
constexpr std::string_view kSearchPath = "/search/repositories";

int fixPage(int page) { return page <= 0 ? 1 : page; }
// A size above the cap falls back to the default, not to the cap: 101 gives 30, while 100 stays
// 100.
int fixPerPage(int per_page) { return per_page <= 0 || per_page > kMaxPerPage ? kDefaultPerPage : per_page; }

// At most `max` bytes of `text`, not ending inside a UTF-8 sequence.
std::string_view headOf(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte left out. If it is a continuation byte, the cut lies inside a
  // character, so end moves back to that character's lead byte, which is dropped too. With "aé"
  // (three bytes) and a max of 2, end goes from 2 to 1 and "a" remains.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

// With query " cli ", page 1, size 30 and empty sort and order, the result is
// "page=1&per_page=30&q=cli" when empties are omitted, and "order=&page=1&per_page=30&q=cli&sort="
// when they are not.
std::string EncodeSearchParams(std::string_view query, int page, int per_page, std::string_view sort,
                               std::string_view order, bool omit_empty_sort_order) {
  using platform::http::QueryEscape;
  std::string out;
  auto add = [&out](std::string_view key, std::string_view value) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += QueryEscape(value);
  };
  // Keys in byte order, as a form encoder writes them.
  if (!(omit_empty_sort_order && order.empty())) add("order", order);
  add("page", std::to_string(page));
  add("per_page", std::to_string(per_page));
  add("q", server::agents::internal::TrimSpace(query));
  if (!(omit_empty_sort_order && sort.empty())) add("sort", sort);
  return out;
}

std::string TrendingQuery(std::string_view language, int days, const base::Time& now) {
  // The day may drop to zero or below and base::Date carries it over: 3 March 2024 less 7 days is
  // day -4 of March, which is 25 February. Noon keeps the result away from midnight, where a clock
  // change could tip it into a neighbouring date.
  const base::CivilTime today = now.Local().Civil();
  // The calendar date `days` before today, normalised across months and years.
  const base::CivilTime since =
      base::Date(today.year, today.month, today.day - days, 12, 0, 0, 0, base::Location::Local()).Civil();
  std::string query = fmt::format("created:>{:04d}-{:02d}-{:02d} stars:>10", since.year, since.month, since.day);
  if (!language.empty()) {
    query += " language:";
    query += language;
  }
  return query;
}

// The client's timeout is read from options_, not from the moved-from parameter. This relies on
// options_ being declared before client_ in the class, since members are initialised in that
// order.
Service::Service(ServiceOptions options)
    : options_(std::move(options)),
      // A client of its own: no proxy, and the connect phase bounded (curl counts the TLS
      // handshake within it, so the two limits add up).
      client_(std::make_unique<httpclient::Client>(httpclient::ClientOptions{
          .timeout = options_.rest_timeout,
          .connect_timeout = kRESTConnectTimeout + kRESTTLSHandshakeTimeout,
      })) {}

// Defined here because the header only forward-declares Client, and unique_ptr needs the complete
// type to delete it.
Service::~Service() = default;

base::Time Service::now() const { return options_.now ? options_.now() : base::Time::Now(); }

// Adds no newline, so the caller's line must bring its own. The flush makes the notice appear at
// once even when standard output is buffered.
void Service::print(std::string_view line) const {
  if (options_.print) {
    options_.print(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

base::Result<GitHubSearchResponse> Service::SearchGitHubRepositories(std::string_view query, int page, int per_page,
                                                                     std::optional<std::string> sort,
                                                                     std::optional<std::string> order) {
  const std::string sort_by = sort && !sort->empty() ? *sort : "stars";
  const std::string order_by = order && !order->empty() ? *order : "desc";
  // Normalised once, before the first attempt, so that the fallback asks for the same page as gh
  // did.
  page = fixPage(page);
  per_page = fixPerPage(per_page);
  auto via_gh = searchWithGHCLI(query, page, per_page, sort_by, order_by);
  if (via_gh.ok()) return via_gh;
  print(fmt::format("ℹ️  gh CLI not available ({}), using REST API for public repo search. Install gh CLI for "
                    "private repos: {}\n",
                    via_gh.error().message(), options_.gh_page_url));
  return searchWithRESTAPI(query, page, per_page, sort_by, order_by);
}

base::Result<GitHubSearchResponse> Service::searchWithGHCLI(std::string_view query, int page, int per_page,
                                                            std::string_view sort, std::string_view order) {
  // Checked first so that a missing tool gets its own message and no process is started.
  if (auto found = base::LookPath("gh"); !found.ok()) return base::Wrap(found.error(), "gh CLI not available");
  RunResult run = RunGH({
      .args = {"api", "search/repositories?" + EncodeSearchParams(query, page, per_page, sort, order, true)},
      .timeout = options_.gh_timeout,
      .streams = Streams::kCombined,
  });
  if (!run.status.ok()) {
    // The output goes into a console line: only its head is quoted.
    return base::Errorf("gh api search failed: {} (output: {})", run.status.error().message(),
                        headOf(run.out, kMaxQuotedErrorBytes));
  }
  auto decoded = DecodeSearchResponse(run.out);
  // Output that does not parse counts as a failure of this route, so SearchGitHubRepositories goes
  // on to REST.
  if (!decoded.ok()) return base::Wrap(decoded.error(), "failed to parse gh api output");
  return decoded;
}

base::Result<GitHubSearchResponse> Service::searchWithRESTAPI(std::string_view query, int page, int per_page,
                                                              std::string_view sort, std::string_view order) {
  httpclient::Request req{
      .method = "GET",
      .url = options_.api_base_url + std::string(kSearchPath) + "?" +
             EncodeSearchParams(query, page, per_page, sort, order, false),
      .timeout = options_.rest_timeout,
      .max_body = kMaxGitHubBodyBytes,
      .proxy = std::string(),
  };
  // The same limit is given to the client, to the request and to this context. The response
  // already holds its body when Do returns, so the context can be cancelled before the body is
  // looked at.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), options_.rest_timeout);
  auto res = client_->Do(ctx, req);
  cancel();
  if (!res.ok()) return base::Wrap(res.error(), "failed to search GitHub");
  // Only 200 counts as an answer; any other status, even another 2xx, becomes an error quoting the
  // start of the body.
  if (res->status != 200) {
    return base::Errorf("GitHub API error: {} (status {})", headOf(res->body, kMaxQuotedErrorBytes), res->status);
  }
  auto decoded = DecodeSearchResponse(res->body);
  if (!decoded.ok()) return base::Wrap(decoded.error(), "failed to decode GitHub response");
  return decoded;
}

base::Result<GitHubSearchResponse> Service::TrendingRepositories(std::string_view language, int days, int page,
                                                                 int per_page) {
  if (days <= 0) days = kDefaultTrendingDays;
  page = fixPage(page);
  per_page = fixPerPage(per_page);
  // Built after the defaults are applied, so equivalent requests share an entry: language "go"
  // with days 0, page 0 and size 0 gives "trending:go:7:1:30", just as 7, 1 and 30 do.
  const std::string key = fmt::format("trending:{}:{}:{}:{}", language, days, page, per_page);
  const base::Time at = now();
  {
    std::shared_lock lock(cache_mutex_);
    // An entry whose expiry equals the current time is already stale; storeTrending uses the same
    // test when it erases. The answer is copied out while the shared lock is held.
    if (auto it = trending_cache_.find(key); it != trending_cache_.end() && it->second.ExpiresAt.After(at)) {
      return it->second.Data;
    }
  }
  // No lock during the search: two requests that miss at once both search, the later
  // store wins.
  auto res = searchWithRESTAPI(TrendingQuery(language, days, at), page, per_page, "stars", "desc");
  if (!res.ok()) return base::Wrap(res.error(), "failed to fetch trending repositories");
  storeTrending(key, *res);
  return res;
}

std::size_t Service::TrendingCacheSizeForTesting() {
  std::shared_lock lock(cache_mutex_);
  return trending_cache_.size();
}

void Service::storeTrending(const std::string& key, const GitHubSearchResponse& data) {
  // The clock is read again because the search took time: the hour runs from the arrival of the
  // answer, not from the request.
  const base::Time at = now();
  std::unique_lock lock(cache_mutex_);
  // The key holds the caller's free text (the language): expired answers go at every
  // store, and past the cap the oldest ones, so the map cannot grow without end.
  std::erase_if(trending_cache_, [&at](const auto& entry) { return !entry.second.ExpiresAt.After(at); });
  // Replaces any entry under the same key. The counter is raised under the exclusive lock, so the
  // new entry has the highest number and is never the one evicted below.
  trending_cache_[key] = CachedTrendingResult{
      .Data = data, .ExpiresAt = at.Add(base::Duration(kTrendingCacheTTL)), .Stored = ++stores_};
  // The map is ordered by key, not by age, so the oldest entry is found by a full scan for the
  // lowest Stored. A store adds at most one entry, so 256 live answers plus a new key make 257 and
  // a single pass brings the map back to the cap.
  while (trending_cache_.size() > kTrendingCacheMaxEntries) {
    auto oldest = trending_cache_.begin();
    for (auto it = trending_cache_.begin(); it != trending_cache_.end(); ++it) {
      if (it->second.Stored < oldest->second.Stored) oldest = it;
    }
    trending_cache_.erase(oldest);
  }
}

}  // namespace rezaza::git::github

// The GitHub origin of a repository and the pull request of a branch, with the 120 s cache
// of gh's answers.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/json_codec.h"
#include "git/git_runner.h"
#include "git/github_host.h"
#include "git/session_git.h"
#include "git/session_git_run.h"

namespace rezaza::server::agents {

void DecodeJson(base::json::ObjectDecoder& d, GitHubPRInfo& pr) {
  d.Field("number", pr.Number).Field("title", pr.Title).Field("url", pr.URL).Field("state", pr.State);
}

namespace internal {

namespace {

struct PRCacheEntry {
  std::optional<GitHubPRInfo> info;  // none: gh showed no pull request for the branch
  std::chrono::steady_clock::time_point fetched_at;
};

struct PRCache {
  std::mutex mu;  // Guards everything below; never held while gh runs.
  std::map<std::string, PRCacheEntry> entries;
  // One lock per key, held across its fetch so that concurrent lookups share one gh run.
  std::map<std::string, std::shared_ptr<std::mutex>> key_locks;
  PRClock clock;      // empty: the steady clock
  PRFetchFor fetch;   // empty: fetchGitHubPRForBranch
};

PRCache& prCache() {
  static PRCache* cache = new PRCache();  // process-wide, never destroyed
  return *cache;
}

std::chrono::steady_clock::time_point nowLocked(const PRCache& cache) {
  return cache.clock ? cache.clock() : std::chrono::steady_clock::now();
}

// The cached answer (possibly none) and whether a fresh entry exists.
std::pair<std::optional<GitHubPRInfo>, bool> lookupGitHubPR(const std::string& key) {
  PRCache& cache = prCache();
  std::lock_guard lock(cache.mu);
  auto it = cache.entries.find(key);
  if (it == cache.entries.end() || nowLocked(cache) - it->second.fetched_at >= kGitHubPRCacheTTL) return {{}, false};
  return {it->second.info, true};
}

void storeGitHubPR(const std::string& key, std::optional<GitHubPRInfo> info) {
  PRCache& cache = prCache();
  std::lock_guard lock(cache.mu);
  const auto now = nowLocked(cache);
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    if (now - it->second.fetched_at >= kGitHubPRCacheTTL) {
      // A lock still held by a fetch stays alive through its shared owner; a later caller
      // makes a new one, and at worst gh runs twice for that key.
      cache.key_locks.erase(it->first);
      it = cache.entries.erase(it);
    } else {
      ++it;
    }
  }
  cache.entries.insert_or_assign(key, PRCacheEntry{std::move(info), now});
}

std::shared_ptr<std::mutex> githubPRKeyLock(const std::string& key) {
  PRCache& cache = prCache();
  std::lock_guard lock(cache.mu);
  auto& slot = cache.key_locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace

base::Result<std::optional<GitHubPRInfo>> cachedGitHubPR(const std::string& key, const PRFetch& fetch) {
  if (auto [info, fresh] = lookupGitHubPR(key); fresh) return info;
  const std::shared_ptr<std::mutex> key_lock = githubPRKeyLock(key);
  std::lock_guard hold(*key_lock);
  // Stored by the caller that held the key lock before us.
  if (auto [info, fresh] = lookupGitHubPR(key); fresh) return info;
  auto fetched = fetch();
  if (!fetched) return fetched.error();  // a parse failure is tried again next time
  storeGitHubPR(key, *fetched);
  return fetched;
}

base::Result<std::optional<GitHubPRInfo>> fetchGitHubPRForBranch(std::string_view folder, std::string_view branch,
                                                                 std::chrono::milliseconds timeout) {
  auto run = git::RunGH({.dir = std::string(folder),
                         .args = {"pr", "view", std::string(branch), "--json", "number,title,url,state"},
                         .timeout = timeout});
  // No pull request, not signed in, no network, the deadline: all mean none, and the
  // absence is cached like an answer.
  if (!run.status.ok()) return std::optional<GitHubPRInfo>();
  auto doc = base::json::Parse(run.out);
  if (!doc) return base::Wrap(doc.error(), "failed to parse PR info");
  if (!doc->is_object()) return base::Errorf("failed to parse PR info: expected a JSON object, got {}",
                                             base::json::KindName(*doc));
  auto info = base::json::Decode<GitHubPRInfo>(*doc);
  if (!info) return base::Wrap(info.error(), "failed to parse PR info");
  return std::optional<GitHubPRInfo>(std::move(*info));
}

base::Result<std::optional<GitHubPRInfo>> gitHubPRForBranch(std::string_view folder, std::string_view branch) {
  PRFetchFor fetch;
  {
    PRCache& cache = prCache();
    std::lock_guard lock(cache.mu);
    fetch = cache.fetch;
  }
  if (!fetch) {
    if (!git::HaveGH()) return base::Error("gh CLI not found");
    fetch = [](std::string_view f, std::string_view b) { return fetchGitHubPRForBranch(f, b); };
  }
  // A name git would read as an option never reaches gh.
  if (!ValidateGitRev(branch).ok()) return std::optional<GitHubPRInfo>();
  std::string key(folder);
  key += '\0';
  key += branch;
  return cachedGitHubPR(key, [&] { return fetch(folder, branch); });
}

void SetGitHubPRClockForTesting(PRClock clock) {
  PRCache& cache = prCache();
  std::lock_guard lock(cache.mu);
  cache.clock = std::move(clock);
  cache.entries.clear();
  cache.key_locks.clear();
}

void SetGitHubPRFetchForTesting(PRFetchFor fetch) {
  PRCache& cache = prCache();
  std::lock_guard lock(cache.mu);
  cache.fetch = std::move(fetch);
  cache.entries.clear();
  cache.key_locks.clear();
}

}  // namespace internal

base::Result<std::string> GetGitHubRemoteURL(std::string_view folder) {
  if (!IsGitRepository(folder)) return base::Error("not a git repository");
  auto run = git::RunGit({.dir = std::string(folder), .args = {"remote", "get-url", "origin"}});
  if (!run.status.ok()) return base::Wrap(run.status.error(), "failed to get remote URL");
  return std::string(internal::TrimSpace(run.out));
}

base::Result<std::pair<std::string, std::string>> ParseGitHubRepoFromURL(std::string_view url) {
  const std::string host = git::GitHubHost();
  std::string_view path;
  bool matched = false;
  for (const std::string& prefix : {"git@" + host + ":", "ssh://git@" + host + "/", "https://" + host + "/"}) {
    if (url.starts_with(prefix)) {
      path = url.substr(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return base::Error("not a GitHub repository");
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  // An empty owner or name would make a broken web address: refused like a wrong shape.
  auto slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= path.size() ||
      path.find('/', slash + 1) != std::string_view::npos) {
    return base::Error("invalid GitHub repository path");
  }
  return std::pair{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string GitHubWebURL(std::string_view owner, std::string_view repo) {
  return "https://" + git::GitHubHost() + "/" + std::string(owner) + "/" + std::string(repo);
}

}  // namespace rezaza::server::agents

// The git status of a working tree with its short-lived, process-wide cache.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/single_flight.h"
#include "git/git_path.h"
#include "git/git_runner.h"
#include "git/session_git.h"
#include "git/session_git_run.h"

namespace rezaza::server::agents {

namespace internal {

namespace {

// Most folders whose status is cached at once; a folder past it is answered uncached.
constexpr std::size_t kGitStatusCacheMaxEntries = 256;

struct CacheEntry {
  GitStatusData data;
  std::chrono::steady_clock::time_point fetched_at;
};

struct StatusCache {
  std::mutex mu;  // Guards everything below.
  std::map<std::string, CacheEntry, std::less<>> entries;
  // Bumped by every invalidation: a computation that began before one stores nothing.
  std::uint64_t generation = 0;
  StatusClock clock;      // empty: the steady clock
  StatusCompute compute;  // empty: computeGitStatus

  base::SingleFlight<std::string, GitStatusData> flights;
};

StatusCache& statusCache() {
  static StatusCache* cache = new StatusCache();  // process-wide, never destroyed
  return *cache;
}

std::chrono::steady_clock::time_point nowLocked(const StatusCache& cache) {
  return cache.clock ? cache.clock() : std::chrono::steady_clock::now();
}

bool isDirectory(std::string_view folder) {
  struct stat st {};
  return ::stat(std::string(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::int64_t countAfter(std::string_view text, std::string_view word) {
  auto at = text.find(word);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = text.substr(at + word.size());
  std::int64_t n = 0;
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 18) {
    n = n * 10 + (rest[digits] - '0');
    ++digits;
  }
  return digits == 0 ? 0 : n;
}

}  // namespace

std::string parseBranchLine(std::string_view line) {
  if (line.starts_with("## ")) line.remove_prefix(3);
  if (auto dots = line.find("..."); dots != std::string_view::npos) line = line.substr(0, dots);
  if (auto bracket = line.find(" ["); bracket != std::string_view::npos) line = line.substr(0, bracket);
  return std::string(TrimSpace(line));
}

std::pair<std::int64_t, std::int64_t> parseAheadBehind(std::string_view line) {
  auto open = line.find('[');
  if (open == std::string_view::npos) return {0, 0};
  auto close = line.find(']', open);
  if (close == std::string_view::npos) return {0, 0};
  std::string_view inside = line.substr(open + 1, close - open - 1);
  return {countAfter(inside, "ahead "), countAfter(inside, "behind ")};
}

std::string statusHeaderBranch(std::string_view output) {
  const std::string_view first = output.substr(0, output.find('\n'));
  if (!first.starts_with("## ")) return "";
  const std::string_view rest = first.substr(3);
  if (rest.starts_with("HEAD (no branch)")) return "HEAD";
  // An unborn branch has no pull request to look up.
  if (rest.starts_with("No commits yet on ") || rest.starts_with("Initial commit on ")) return "";
  return parseBranchLine(first);
}

GitStatusData parseGitStatusOutput(std::string_view out) {
  GitStatusData s;
  for (const std::string& line : SplitLines(out)) {
    if (line.starts_with("##")) {
      s.Branch = parseBranchLine(line);
      std::tie(s.Ahead, s.Behind) = parseAheadBehind(line);
      continue;
    }
    if (line.size() < 3) continue;
    std::string_view field = TrimSpace(std::string_view(line).substr(3));
    if (auto arrow = field.find(" -> ");
        arrow != std::string_view::npos && field.find(" -> ", arrow + 4) == std::string_view::npos) {
      field = field.substr(arrow + 4);
    }
    const std::string path = git::UnquoteGitPath(field);
    const char index = line[0];
    const char tree = line[1];
    if (index == 'A' || index == 'M' || index == 'R') {
      s.Staged.push_back(path);
    } else if (index == 'D') {
      s.Staged.push_back(path + " (deleted)");
    } else if (tree == 'M') {
      s.Modified.push_back(path);
    } else if (tree == 'D') {
      s.Deleted.push_back(path);
    } else if (line.starts_with("??")) {
      s.Untracked.push_back(path);
    }
  }
  s.Clean = s.Staged.empty() && s.Modified.empty() && s.Untracked.empty() && s.Deleted.empty();
  return s;
}

base::Result<GitStatusData> computeGitStatus(std::string_view folder) {
  if (folder.empty()) return base::Error("not a git repository");
  auto run = git::RunGit({.dir = std::string(folder), .args = {"status", "--porcelain", "-b"}});
  if (!run.status.ok()) {
    // A folder that is gone (or is no folder) is outside any repository too.
    if ((run.exited && run.err.find("not a git repository") != std::string::npos) ||
        (!run.started && !isDirectory(folder))) {
      return base::Error("not a git repository");
    }
    return base::Wrap(run.status.error(), "failed to get git status");
  }
  GitStatusData s = parseGitStatusOutput(run.out);
  if (auto ws = inspectWorkspacePaths(folder); ws.ok()) {
    s.WorkingDirectory = ws->WorkingDirectory;
    s.WorktreePath = ws->WorktreePath;
    s.IsWorktree = !ws->WorktreePath.empty();
  }
  if (const std::string branch = statusHeaderBranch(run.out); !branch.empty()) {
    // No pull request (no gh, no network, garbage) never fails the status.
    if (auto pr = gitHubPRForBranch(folder, branch); pr.ok() && pr->has_value()) s.PR = std::move(*pr);
  }
  return s;
}

void SetGitStatusClockForTesting(StatusClock clock) {
  StatusCache& cache = statusCache();
  std::lock_guard lock(cache.mu);
  cache.clock = std::move(clock);
  cache.entries.clear();
}

void SetGitStatusComputeForTesting(StatusCompute compute) {
  StatusCache& cache = statusCache();
  std::lock_guard lock(cache.mu);
  cache.compute = std::move(compute);
  cache.entries.clear();
}

}  // namespace internal

base::Result<GitStatusData> FetchGitStatus(std::string_view folder) {
  using internal::statusCache;
  internal::StatusCache& cache = statusCache();
  const std::string key(folder);
  auto result = cache.flights.Do(key, [&]() -> base::Result<GitStatusData> {
    // Only the run's leader gets here, so only it stores; those who joined share its
    // result.
    std::uint64_t generation = 0;
    internal::StatusCompute compute;
    {
      std::lock_guard lock(cache.mu);
      generation = cache.generation;
      compute = cache.compute;
    }
    auto computed = compute ? compute(key) : internal::computeGitStatus(key);
    std::lock_guard lock(cache.mu);
    if (!computed) {
      cache.entries.erase(key);
      return computed;
    }
    // A status computed before an invalidation may describe a tree that is gone: it is
    // returned to those who asked, never cached.
    if (cache.generation != generation) return computed;
    const auto now = internal::nowLocked(cache);
    std::erase_if(cache.entries, [&](const auto& e) { return now - e.second.fetched_at >= kGitStatusCacheTTL; });
    if (cache.entries.size() < internal::kGitStatusCacheMaxEntries || cache.entries.contains(key)) {
      cache.entries.insert_or_assign(key, internal::CacheEntry{*computed, now});
    }
    return computed;
  });
  return result;  // the caller's own copy
}

base::Result<GitStatusData> GetGitStatus(std::string_view folder) {
  internal::StatusCache& cache = internal::statusCache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(folder);
    if (it != cache.entries.end() && internal::nowLocked(cache) - it->second.fetched_at < kGitStatusCacheTTL) {
      return it->second.data;  // a copy: the cached record never leaves the cache
    }
  }
  return FetchGitStatus(folder);
}

void InvalidateGitStatus(std::string_view folder) {
  internal::StatusCache& cache = internal::statusCache();
  {
    std::lock_guard lock(cache.mu);
    cache.entries.erase(std::string(folder));
    ++cache.generation;
  }
  // The next caller starts afresh instead of joining a computation that began before.
  cache.flights.Forget(std::string(folder));
}

}  // namespace rezaza::server::agents

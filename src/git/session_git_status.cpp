// The git status of a session's folder with its short-lived cache, and the GitHub origin of
// a repository.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/run_capture.h"
#include "base/single_flight.h"
#include "git/session_git.h"
#include "git/session_git_run.h"

namespace rezaza::server::agents {

namespace {

// Most folders whose status is cached at once; a folder past it is answered uncached.
constexpr std::size_t kGitStatusCacheMaxEntries = 256;

struct CacheEntry {
  GitStatusData data;
  std::chrono::steady_clock::time_point fetched_at;
};

struct StatusCache {
  std::mutex mu;  // Guards entries.
  std::map<std::string, CacheEntry, std::less<>> entries;
  base::SingleFlight<std::string, GitStatusData> flights;
};

StatusCache& statusCache() {
  static StatusCache* cache = new StatusCache();  // process-wide, never destroyed
  return *cache;
}

// The branch of the "## " header line: the text before the upstream ("...") and before the
// tracking brackets (" [").
std::string parseBranchLine(std::string_view line) {
  if (line.starts_with("## ")) line.remove_prefix(3);
  if (auto dots = line.find("..."); dots != std::string_view::npos) line = line.substr(0, dots);
  if (auto bracket = line.find(" ["); bracket != std::string_view::npos) line = line.substr(0, bracket);
  return std::string(internal::TrimSpace(line));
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

// Ahead and behind from the bracket text after the first "[" up to the first "]".
std::pair<std::int64_t, std::int64_t> parseAheadBehind(std::string_view line) {
  auto open = line.find('[');
  if (open == std::string_view::npos) return {0, 0};
  auto close = line.find(']', open);
  if (close == std::string_view::npos) return {0, 0};
  std::string_view inside = line.substr(open + 1, close - open - 1);
  return {countAfter(inside, "ahead "), countAfter(inside, "behind ")};
}

GitStatusData parseGitStatusOutput(std::string_view out) {
  GitStatusData s;
  for (const std::string& line : internal::SplitLines(out)) {
    if (line.starts_with("##")) {
      s.Branch = parseBranchLine(line);
      std::tie(s.Ahead, s.Behind) = parseAheadBehind(line);
      continue;
    }
    if (line.size() < 3) continue;
    std::string path(internal::TrimSpace(std::string_view(line).substr(3)));
    if (auto arrow = path.find(" -> "); arrow != std::string::npos && path.find(" -> ", arrow + 4) == std::string::npos) {
      path = path.substr(arrow + 4);
    }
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

// The top level and, for a linked worktree, the worktree path (the top level again).
bool inspectWorkspacePaths(std::string_view folder, std::string& top, std::string& worktree) {
  auto run = internal::RunGit(folder, {"rev-parse", "--path-format=absolute", "--show-toplevel", "--absolute-git-dir",
                                       "--git-common-dir"},
                              kGitWorkspaceProbeTimeout);
  if (!run.status.ok()) return false;
  const auto lines = internal::SplitLines(internal::TrimSpace(run.out));
  if (lines.size() != 3) return false;
  top = lines[0];
  const auto git_dir = std::filesystem::path(lines[1]).lexically_normal();
  const auto common = std::filesystem::path(lines[2]).lexically_normal();
  worktree = git_dir == common ? std::string() : lines[0];
  return true;
}

base::Result<GitStatusData> computeGitStatus(std::string_view folder) {
  if (folder.empty()) return base::Error("not a git repository");
  auto run = internal::RunGit(folder, {"status", "--porcelain", "-b"});
  if (!run.status.ok()) {
    if (run.exited && run.err.find("not a git repository") != std::string::npos) {
      return base::Error("not a git repository");
    }
    return base::Wrap(run.status.error(), "failed to get git status");
  }
  GitStatusData s = parseGitStatusOutput(run.out);
  std::string top, worktree;
  if (inspectWorkspacePaths(folder, top, worktree)) {
    s.WorkingDirectory = top;
    s.WorktreePath = worktree;
    s.IsWorktree = !worktree.empty();
  }
  return s;
}

}  // namespace

base::Result<GitStatusData> FetchGitStatus(std::string_view folder) {
  StatusCache& cache = statusCache();
  const std::string key(folder);
  auto result = cache.flights.Do(key, [&] { return computeGitStatus(folder); });
  std::lock_guard lock(cache.mu);
  if (!result) {
    cache.entries.erase(key);
    return result;
  }
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(cache.entries, [&](const auto& e) { return now - e.second.fetched_at >= kGitStatusCacheTTL; });
  if (cache.entries.size() < kGitStatusCacheMaxEntries || cache.entries.contains(key)) {
    cache.entries[key] = CacheEntry{*result, now};
  }
  return result;
}

base::Result<GitStatusData> GetGitStatus(std::string_view folder) {
  StatusCache& cache = statusCache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(folder);
    if (it != cache.entries.end() && std::chrono::steady_clock::now() - it->second.fetched_at < kGitStatusCacheTTL) {
      return it->second.data;  // a copy: the cached record never leaves the cache
    }
  }
  return FetchGitStatus(folder);
}

base::Result<std::string> GetGitHubRemoteURL(std::string_view folder) {
  if (folder.empty() || !internal::IsGitRepository(folder)) return base::Error("not a git repository");
  auto run = internal::RunGit(folder, {"remote", "get-url", "origin"});
  if (!run.status.ok()) return base::Wrap(run.status.error(), "failed to get remote URL");
  return std::string(internal::TrimSpace(run.out));
}

base::Result<std::pair<std::string, std::string>> ParseGitHubRepoFromURL(std::string_view url) {
  std::string_view path;
  for (std::string_view prefix : {"git@github.com:", "ssh://git@github.com/", "https://github.com/"}) {
    if (url.starts_with(prefix)) {
      path = url.substr(prefix.size());
      break;
    }
  }
  if (path.data() == nullptr) return base::Error("not a GitHub repository");
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  auto slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= path.size() ||
      path.find('/', slash + 1) != std::string_view::npos) {
    return base::Error("invalid GitHub repository path");
  }
  return std::pair{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace rezaza::server::agents

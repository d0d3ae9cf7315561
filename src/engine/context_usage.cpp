#include "engine/context_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/try.h"
#include "base/files.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "logging/logger.h"

namespace rezaza::server::agents {
namespace {

struct PathEntry {
  std::string path;                                             // empty: the search failed
  std::optional<std::chrono::steady_clock::time_point> missed;  // when it failed
};

std::mutex& CacheMutex() {
  static std::mutex mu;
  return mu;
}
// Guarded by CacheMutex().
std::map<std::string, PathEntry, std::less<>>& PathCache() {
  static auto* cache = new std::map<std::string, PathEntry, std::less<>>();
  return *cache;
}

std::atomic<std::chrono::steady_clock::time_point (*)()> cache_clock{&std::chrono::steady_clock::now};

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string NotFoundText(std::string_view id) { return fmt::format("conversation JSONL not found for session {}", id); }

// The count under `key` of a usage object; 0 when absent or not a whole number.
std::int64_t UsageCount(const base::json::Value& usage, std::string_view key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

// Reads `size` bytes at `offset`; a short read (the file shrank) keeps what was read.
base::Result<std::string> ReadAt(int fd, std::string_view path, std::int64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

base::Error NoClaudeConnectionError() {
  return base::Error::OfKind(kNoClaudeConnectionKind, "session has no active Claude connection");
}

bool IsNoClaudeConnection(const base::Error& err) { return base::HasKind(err, kNoClaudeConnectionKind); }

base::Result<JSONLUsageData> GetContextUsageFromJSONL(std::string_view claude_id, std::string_view working_directory) {
  if (claude_id.empty()) return base::Error("no Claude session ID available");
  auto path = internal::cachedConversationJSONL(claude_id, working_directory);
  if (!path) return base::Wrap(path.error(), "could not find conversation JSONL");
  auto usage = internal::parseLastUsageFromJSONL(*path);
  // The file went away after its path was cached: search again next time.
  if (!usage && base::IsNotExist(usage.error())) internal::forgetConversationJSONL(claude_id);
  return usage;
}

namespace internal {

void setTranscriptCacheClockForTesting(std::chrono::steady_clock::time_point (*now)()) {
  cache_clock.store(now ? now : &std::chrono::steady_clock::now);
}

base::Result<std::string> cachedConversationJSONL(std::string_view claude_id, std::string_view working_directory) {
  {
    std::lock_guard lock(CacheMutex());
    auto& cache = PathCache();
    if (auto it = cache.find(claude_id); it != cache.end()) {
      if (!it->second.path.empty()) return it->second.path;
      if (it->second.missed && cache_clock.load()() - *it->second.missed < kTranscriptMissTTL) {
        return base::Error(NotFoundText(claude_id));
      }
    }
  }
  auto found = findConversationJSONL(claude_id, working_directory);
  std::lock_guard lock(CacheMutex());
  auto& entry = PathCache()[std::string(claude_id)];
  if (found) {
    entry = PathEntry{.path = *found, .missed = std::nullopt};
  } else {
    entry = PathEntry{.path = "", .missed = cache_clock.load()()};
  }
  return found;
}

void forgetConversationJSONL(std::string_view claude_id) {
  std::lock_guard lock(CacheMutex());
  auto& cache = PathCache();
  if (auto it = cache.find(claude_id); it != cache.end()) cache.erase(it);
}

base::Result<std::string> findConversationJSONL(std::string_view claude_id, std::string_view working_directory) {
  auto home = base::HomeDir();
  if (!home) return base::Wrap(home.error(), "could not get home directory");
  const std::string projects = base::JoinPath(base::JoinPath(*home, ".claude"), "projects");
  // The id names a file inside a project folder and nothing else: one that could lead out
  // of it is never looked up.
  if (claude_id.find('/') != std::string_view::npos || claude_id.find('\0') != std::string_view::npos ||
      claude_id == "..") {
    return base::Error(NotFoundText(claude_id));
  }
  const std::string file_name = std::string(claude_id) + ".jsonl";
  if (!working_directory.empty()) {
    std::string folder(working_directory);
    std::replace(folder.begin(), folder.end(), '/', '-');
    std::string candidate = projects + "/" + folder + "/" + file_name;
    if (Exists(candidate)) return candidate;
  }
  DIR* dir = ::opendir(projects.c_str());
  if (dir == nullptr) return base::Wrap(base::PathError("open", projects, errno), "could not read Claude projects directory");
  std::vector<std::string> folders;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((projects + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) folders.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    std::string candidate = projects + "/" + folder + "/" + file_name;
    if (Exists(candidate)) return candidate;
  }
  return base::Error(NotFoundText(claude_id));
}

base::Result<JSONLUsageData> parseLastUsageFromJSONL(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Wrap(base::PathError("open", path, errno), "could not open JSONL file");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Wrap(base::PathError("stat", path, errno), "could not stat JSONL file");

  std::int64_t position = st.st_size;
  std::string carry;
  while (position > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(position, kTranscriptChunkBytes));
    position -= static_cast<std::int64_t>(chunk);
    auto bytes = ReadAt(fd.get(), path, position, chunk);
    if (!bytes) return base::Wrap(bytes.error(), "error reading JSONL");
    std::string text = std::move(*bytes);
    text += carry;
    carry.clear();

    std::vector<std::string_view> pieces;
    std::string_view rest = text;
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      pieces.push_back(rest.substr(0, nl));
    }
    pieces.push_back(rest);

    std::size_t first_parsed = 0;
    if (position > 0) {
      // The first piece may be the end of a line that began earlier in the file. A line
      // that grows past the bound is given up, so one huge line cannot take our memory.
      if (pieces.front().size() <= kTranscriptMaxLineBytes) carry = std::string(pieces.front());
      first_parsed = 1;
    }
    for (std::size_t i = pieces.size(); i > first_parsed; --i) {
      if (auto usage = parseUsageLine(pieces[i - 1])) {
        logging::Debug("JSONL fallback: found usage data - model={}, input_tokens={}, context_window={}", usage->Model,
                       usage->TotalTokens, usage->ContextWindow);
        return *usage;
      }
    }
  }
  return base::Error("no assistant messages with usage data found");
}

std::optional<JSONLUsageData> parseUsageLine(std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  if (line.find("\"usage\"") == std::string_view::npos) return std::nullopt;
  auto parsed = base::json::Parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string() || type->get_ref<const std::string&>() != "assistant") {
    return std::nullopt;
  }
  auto message = parsed->find("message");
  if (message == parsed->end() || !message->is_object()) return std::nullopt;
  auto usage = message->find("usage");
  if (usage == message->end() || !usage->is_object()) return std::nullopt;
  JSONLUsageData out;
  if (auto model = message->find("model"); model != message->end() && model->is_string()) out.Model = *model;
  out.InputTokens = UsageCount(*usage, "input_tokens");
  out.OutputTokens = UsageCount(*usage, "output_tokens");
  out.CacheCreation = UsageCount(*usage, "cache_creation_input_tokens");
  out.CacheRead = UsageCount(*usage, "cache_read_input_tokens");
  out.ContextWindow = getModelContextWindow(out.Model);
  out.TotalTokens = out.InputTokens + out.CacheCreation + out.CacheRead;
  return out;
}

std::int64_t getModelContextWindow(std::string_view model) {
  struct Row {
    std::vector<std::string_view> needles;
    std::int64_t window;
  };
  static const std::array<Row, 5> kWindows = {{
      {{"opus-5", "fable-5", "sonnet-5", "opus-4-8", "opus-4-7", "opus-4-6", "sonnet-4-6"}, 1'000'000},
      {{"opus", "sonnet", "haiku", "claude-3", "claude"}, 200'000},
      {{"deepseek"}, 64'000},
      {{"gpt-6"}, 1'050'000},
      {{"gpt-4"}, 128'000},
  }};
  const std::string lower = LowerText(model);
  for (const auto& row : kWindows) {
    for (std::string_view needle : row.needles) {
      if (lower.find(needle) != std::string::npos) return row.window;
    }
  }
  return 200'000;
}

}  // namespace internal
}  // namespace rezaza::server::agents

// The context usage of a Codex session (codex_context_usage.h): the running app server's
// last report for the session's thread, else the thread's rollout file.
//
// A rollout grows with every event of the thread and may reach gigabytes; the answer is
// its last token count, so the file is read backwards from its end in pieces and the search
// stops at the first line (from the end) that counts. Only lines that mention token_count
// (or hold a \u escape, which could spell it) are decoded.
#include "engine/codex_context_usage.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "agentruntime/cli_env.h"
#include "base/uuid.h"
#include "engine/agent_session.h"
#include "engine/session_manager.h"

namespace rezaza::server::agents {

namespace {

using RolloutJson = nlohmann::json;

// What one line says: it does not count (skipped), or it is a token count whose answer is
// `usage` (none when a count is not above 0).
struct RolloutLine {
  bool counts = false;
  std::optional<sdk::claude::ContextUsageResponse> usage;
};

// A member read with Go's rules: absent or null is the zero value, another kind fails.
bool rolloutText(const RolloutJson& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool rolloutInt(const RolloutJson& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
  out = it->get<std::int64_t>();
  return true;
}

RolloutLine readRolloutLine(std::string_view line, std::string_view model) {
  RolloutLine out;
  if (line.find("token_count") == std::string_view::npos && line.find("\\u") == std::string_view::npos) return out;
  const RolloutJson j = RolloutJson::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return out;
  std::string type, payload_type;
  if (!rolloutText(j, "type", type)) return out;
  auto payload = j.find("payload");
  if (payload == j.end() || payload->is_null()) return out;
  if (!payload->is_object() || !rolloutText(*payload, "type", payload_type)) return out;
  auto info = payload->find("info");
  std::int64_t total = 0, window = 0;
  if (info != payload->end() && !info->is_null()) {
    if (!info->is_object()) return out;
    if (auto last = info->find("last_token_usage"); last != info->end() && !last->is_null()) {
      if (!last->is_object() || !rolloutInt(*last, "total_tokens", total)) return out;
    }
    if (!rolloutInt(*info, "model_context_window", window)) return out;
  }
  if (type != "event_msg" || payload_type != "token_count" || info == payload->end() || info->is_null()) return out;
  out.counts = true;
  if (total > 0 && window > 0) {
    sdk::claude::ContextUsageResponse usage;
    usage.Model = std::string(model);
    usage.TotalTokens = total;
    usage.MaxTokens = window;
    usage.Percentage = static_cast<double>(total) / static_cast<double>(window) * 100.0;
    out.usage = std::move(usage);
  }
  return out;
}

// Reads up to `size` bytes at `offset`; false on a read error.
bool readRolloutAt(int fd, std::int64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

// "\" in front of every character a glob pattern would read as special.
std::string globEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> globSorted(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t found{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) out.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<sdk::claude::ContextUsageResponse> readCodexContextUsage(const std::string& path,
                                                                       std::string_view model) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  // [0, end) is still to be read; its lines are taken from the last one backwards.
  std::int64_t end = st.st_size;
  std::size_t chunk = kCodexRolloutChunkBytes;
  std::string buf;
  while (end > 0) {
    const std::int64_t start = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(chunk));
    if (!readRolloutAt(fd, start, static_cast<std::size_t>(end - start), buf)) return std::nullopt;
    if (static_cast<std::int64_t>(buf.size()) != end - start) return std::nullopt;  // the file shrank
    std::string_view text = buf;
    // Every complete line of the piece, from the last; the piece's head may be the tail of a
    // line that begins further up, unless the piece starts the file.
    std::size_t line_end = text.size();
    std::size_t consumed_to = text.size();
    for (;;) {
      const std::size_t nl = line_end == 0 ? std::string_view::npos : text.rfind('\n', line_end - 1);
      if (nl == std::string_view::npos && start > 0) break;
      const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
      std::string_view line = text.substr(line_start, line_end - line_start);
      if (line.size() > kCodexRolloutMaxLineBytes) return std::nullopt;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) {
        const RolloutLine read = readRolloutLine(line, model);
        if (read.counts) return read.usage;
      }
      consumed_to = nl == std::string_view::npos ? 0 : nl;
      if (nl == std::string_view::npos) break;
      line_end = nl;
    }
    if (start == 0) break;
    if (consumed_to == text.size()) {
      // Not one whole line in the piece: read a larger one, up to the line limit.
      if (chunk > kCodexRolloutMaxLineBytes) return std::nullopt;
      chunk *= 2;
      continue;
    }
    end = start + static_cast<std::int64_t>(consumed_to);
    chunk = kCodexRolloutChunkBytes;
  }
  return std::nullopt;
}

std::vector<std::string> codexRolloutCandidates(const std::string& codex_home, std::string_view thread_id) {
  std::vector<std::string> out;
  if (codex_home.empty() || !base::IsValidUUID(thread_id)) return out;
  const std::string name = "rollout-*-" + std::string(thread_id) + ".jsonl";
  for (const char* folder : {"sessions", "archived_sessions"}) {
    const std::string root = globEscape(codex_home) + "/" + folder;
    for (const std::string& pattern : {root + "/*/*/*/" + name, root + "/" + name}) {
      for (std::string& path : globSorted(pattern)) out.push_back(std::move(path));
    }
  }
  return out;
}

std::string codexHomeDir() {
  if (const char* env = std::getenv("CODEX_HOME"); env != nullptr && *env != '\0') return env;
  const std::string home = agentruntime::HomeDir();
  if (home.empty()) return "";
  return home + "/.codex";
}

sdk::claude::ContextUsageResponse SessionManager::getCodexContextUsage(const AgentSession& session) {
  std::string thread, model;
  {
    std::shared_lock lock(mu_);
    thread = session.Options.CodexThreadID.value_or("");
    model = session.ModelName;
  }
  {
    auto& live = const_cast<AgentSession&>(session);
    std::lock_guard lock(live.codex_turn_mu);
    if (live.codex_context_usage.has_value() && live.codex_context_thread == thread) {
      if (auto decoded = sdk::claude::DecodeContextUsageResponse(live.codex_context_usage.Dump())) return *decoded;
    }
  }
  for (const std::string& path : codexRolloutCandidates(codexHomeDir(), thread)) {
    if (auto usage = readCodexContextUsage(path, model)) return *usage;
  }
  sdk::claude::ContextUsageResponse only_model;
  only_model.Model = model;
  return only_model;
}

}  // namespace rezaza::server::agents

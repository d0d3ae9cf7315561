#include "workspacetrust/scanner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/try.h"

namespace rezaza::workspacetrust {
namespace {

using base::json::Value;

constexpr std::string_view kProgramName = "rezaza";
constexpr std::string_view kProjectDirVars[] = {"${CLAUDE_PROJECT_DIR}", "$CLAUDE_PROJECT_DIR"};

// `path` made absolute against the working folder and cleaned (a leading "./" goes with the
// cleaning); nullopt when it is empty or the working folder is unknown.
std::optional<std::string> absolutePath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  if (path.front() == '/') return base::CleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  return base::JoinPath(cwd, path);
}

std::optional<std::string> resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

void addWithResolved(std::vector<std::string>& out, const std::string& path) {
  out.push_back(path);
  if (auto resolved = resolvedPath(path); resolved && *resolved != path) out.push_back(*resolved);
}

std::optional<std::string> ownExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The configuration of one file, as the scan records it, and what goes into the
// fingerprint for it.
struct FileFindings {
  bool holds_config = false;
  std::string canonical;  // the configuration in a stable text form
};

// A JSON value with object keys in ascending order at every level, so the fingerprint does
// not change when a file only reorders its keys.
nlohmann::json sortedCopy(const Value& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sortedCopy(it.value());
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(sortedCopy(e));
    return out;
  }
  return nlohmann::json(v);
}

std::string textOf(const Value& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

class Scanner {
 public:
  Scanner(std::string root, const std::vector<std::string>& own_binaries)
      : root_(std::move(root)), own_(own_binaries.begin(), own_binaries.end()) {
    inv_.Path = root_;
  }

  base::Status ReadAll() {
    std::string digest_input;
    bool any_config = false;
    for (std::string_view rel : kConfigFiles) {
      std::string full = base::JoinPath(root_, rel);
      auto content = base::ReadFile(full);
      if (!content) {
        if (skippable(content.error())) continue;
        return content.error();
      }
      inv_.Files.emplace_back(rel);
      FileFindings found = readFile(std::string(rel), *content);
      if (!found.holds_config) continue;
      any_config = true;
      digest_input += "file\n";
      digest_input += rel;
      digest_input += '\n';
      digest_input += found.canonical;
      digest_input += '\n';
    }
    if (!any_config) return base::OkStatus();
    for (const ScriptFile& script : inv_.Scripts) {
      digest_input += "script\n" + script.Path + "\n" + script.SHA256 + "\n";
    }
    inv_.Fingerprint = std::string(kFingerprintPrefix) + base::Sha256Hex(digest_input);
    return base::OkStatus();
  }

  Inventory Take() { return std::move(inv_); }

 private:
  // A missing file, one the process may not read, and a folder in a file's place are
  // simply not there for the scan.
  static bool skippable(const base::Error& err) {
    const auto* e = base::FindDetail<base::Errno>(err);
    return base::IsNotExist(err) ||
           (e != nullptr && (e->value == EACCES || e->value == EISDIR || e->value == ENOENT));
  }

  FileFindings readFile(const std::string& rel, const std::string& content) {
    FileFindings found;
    if (content.find_first_not_of(" \t\r\n") == std::string::npos) return found;
    auto parsed = base::json::Parse(content);
    if (!parsed || !parsed->is_object()) {
      // Text the scan cannot interpret still configures the agent in some way: it counts
      // as configuration, and its bytes make the fingerprint.
      inv_.Other.push_back(rel + ": unreadable JSON");
      found.holds_config = true;
      found.canonical = base::Sha256Hex(content);
      return found;
    }
    Value config = *parsed;
    const bool is_mcp_file = rel == ".mcp.json";
    for (auto it = config.begin(); it != config.end(); ++it) {
      const std::string& key = it.key();
      const Value& v = it.value();
      if (key == "hooks" && !is_mcp_file) {
        readHooks(rel, v);
      } else if (key == "permissions" && !is_mcp_file && v.is_object()) {
        readPermissions(rel, v);
      } else if (key == "env" && !is_mcp_file && v.is_object()) {
        for (auto e = v.begin(); e != v.end(); ++e) inv_.Env.push_back(e.key());
      } else if (key == "mcpServers") {
        // Handled below, after the own tool server was taken out.
      } else {
        inv_.Other.push_back(rel + ": " + key);
      }
    }
    if (auto servers = config.find("mcpServers"); servers != config.end() && servers->is_object()) {
      if (auto own = servers->find(kOwnToolServer); own != servers->end() && isOwnServer(*own)) {
        servers->erase(own);
      }
      for (auto s = servers->begin(); s != servers->end(); ++s) readServer(rel, s.key(), s.value());
      if (servers->empty()) config.erase(servers);
    }
    found.holds_config = holdsConfig(config);
    if (found.holds_config) found.canonical = sortedCopy(config).dump();
    return found;
  }

  // True when something is left that configures the agent: empty members configure nothing.
  static bool holdsConfig(const Value& config) {
    for (const auto& member : config) {
      if (member.is_null()) continue;
      if ((member.is_object() || member.is_array()) && member.empty()) continue;
      if (member.is_object()) {
        bool all_empty = true;
        for (const auto& inner : member) {
          if (!((inner.is_object() || inner.is_array()) && inner.empty()) && !inner.is_null()) {
            all_empty = false;
          }
        }
        if (all_empty) continue;
      }
      return true;
    }
    return false;
  }

  bool isOwnServer(const Value& server) const {
    std::string command = textOf(server, "command");
    return !command.empty() && own_.contains(command);
  }

  void readHooks(const std::string& rel, const Value& hooks) {
    if (!hooks.is_object()) return;
    for (auto ev = hooks.begin(); ev != hooks.end(); ++ev) {
      if (!ev.value().is_array()) continue;
      for (const Value& group : ev.value()) {
        if (!group.is_object()) continue;
        std::string matcher = textOf(group, "matcher");
        auto list = group.find("hooks");
        if (list == group.end() || !list->is_array()) continue;
        for (const Value& hook : *list) {
          if (!hook.is_object()) continue;
          HookCommand h{.Source = rel, .Event = ev.key(), .Matcher = matcher,
                        .Type = textOf(hook, "type"), .Command = textOf(hook, "command")};
          noteScripts(h.Command);
          inv_.Hooks.push_back(std::move(h));
        }
      }
    }
  }

  void readPermissions(const std::string& rel, const Value& perms) {
    for (auto it = perms.begin(); it != perms.end(); ++it) {
      if (it.key() == "allow" && it.value().is_array()) {
        for (const Value& rule : it.value()) {
          if (rule.is_string()) inv_.Allow.push_back(rule.get<std::string>());
        }
      } else {
        inv_.Other.push_back(rel + ": permissions." + it.key());
      }
    }
  }

  void readServer(const std::string& rel, const std::string& name, const Value& server) {
    MCPServer s{.Source = rel, .Name = name};
    if (server.is_object()) {
      s.Type = textOf(server, "type");
      s.Command = textOf(server, "command");
      s.URL = textOf(server, "url");
      if (auto args = server.find("args"); args != server.end() && args->is_array()) {
        for (const Value& a : *args) {
          if (a.is_string()) s.Args.push_back(a.get<std::string>());
        }
      }
    }
    noteScripts(s.Command);
    for (const std::string& a : s.Args) noteScripts(a);
    inv_.MCPServers.push_back(std::move(s));
  }

  // Records every word of `command` that names a regular file inside the folder (relative
  // words are taken from the folder) as a script, with the hash of its content.
  void noteScripts(const std::string& command) {
    std::size_t pos = 0;
    while (pos < command.size()) {
      std::size_t start = command.find_first_not_of(" \t", pos);
      if (start == std::string::npos) break;
      std::size_t end = command.find_first_of(" \t", start);
      if (end == std::string::npos) end = command.size();
      noteScript(command.substr(start, end - start));
      pos = end;
    }
  }

  void noteScript(std::string word) {
    // Quotes only group words for the shell; they are no part of the path.
    std::erase(word, '"');
    std::erase(word, '\'');
    while (!word.empty() && word.back() == ';') word.pop_back();
    for (std::string_view var : kProjectDirVars) {
      if (word.starts_with(var)) word = root_ + word.substr(var.size());
    }
    if (word.empty() || word.find('/') == std::string::npos) return;
    std::string full = word.front() == '/' ? base::CleanPath(word) : base::JoinPath(root_, word);
    if (full != root_ && !full.starts_with(root_ + "/")) return;
    if (!seen_scripts_.insert(full).second) return;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      seen_scripts_.erase(full);
      return;
    }
    auto content = base::ReadFile(full);
    inv_.Scripts.push_back({.Path = full, .SHA256 = content ? base::Sha256Hex(*content) : ""});
  }

  std::string root_;
  std::set<std::string, std::less<>> own_;
  std::set<std::string> seen_scripts_;
  Inventory inv_;
};

}  // namespace

std::vector<std::string> DefaultRezazaBinaries() {
  std::vector<std::string> out;
  if (auto self = ownExecutable()) {
    if (auto abs = absolutePath(*self)) addWithResolved(out, *abs);
  }
  if (auto found = base::LookPath(kProgramName)) {
    if (auto abs = absolutePath(*found)) addWithResolved(out, *abs);
  }
  addWithResolved(out, "/usr/local/bin/rezaza");
  if (auto home = base::HomeDir()) {
    addWithResolved(out, base::JoinPath(*home, ".local/bin/rezaza"));
    addWithResolved(out, base::JoinPath(*home, "bin/rezaza"));
  }
  out.emplace_back(kProgramName);
  return out;
}

base::Result<Inventory> Scan(std::string_view folder, const std::vector<std::string>& own_binaries) {
  if (folder.empty()) return base::Error("empty path");
  // Without a known working folder a relative path stays relative, merely cleaned.
  std::string abs = absolutePath(folder).value_or(base::CleanPath(folder));
  std::string canonical = resolvedPath(abs).value_or(abs);
  Scanner scanner(std::move(canonical), own_binaries);
  RZ_TRY(scanner.ReadAll());
  return scanner.Take();
}

}  // namespace rezaza::workspacetrust

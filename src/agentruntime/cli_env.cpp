#include "agentruntime/cli_env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "agentruntime/strings.h"
#include "base/files.h"

extern char** environ;

namespace rezaza::agentruntime {
namespace {

// getpwuid_r's buffer; entries larger than this are treated as a failed lookup.
constexpr std::size_t kPasswdBufferBytes = 16 * 1024;

struct PasswdEntry {
  std::string name;
  std::string home;
};

bool lookupUser(PasswdEntry& out) {
  std::array<char, kPasswdBufferBytes> buf{};
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  out.name = pw.pw_name ? pw.pw_name : "";
  out.home = pw.pw_dir ? pw.pw_dir : "";
  return true;
}

}  // namespace

std::vector<std::string> CliEnv() {
  static constexpr std::string_view kDropped[] = {"CLAUDECODE", "CLAUDE_CODE_SSE_PORT", "CLAUDE_CODE_ENTRYPOINT"};
  std::vector<std::string> env;
  bool has_user = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (std::string_view d : kDropped) drop = drop || name == d;
    if (drop) continue;
    if (name == "USER") has_user = true;
    env.emplace_back(entry);
  }
  if (!has_user) {
    PasswdEntry user;
    if (lookupUser(user) && !user.name.empty()) env.push_back("USER=" + user.name);
  }
  return env;
}

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  PasswdEntry user;
  return lookupUser(user) ? user.home : std::string();
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsRuntime(std::string_view id) { return id == "claude" || id == "codex"; }

std::string NpmGlobalPrefix(const std::function<std::string(const std::string&)>& getenv,
                            const std::string& home) {
  auto expand = [&](std::string_view p) -> std::string {
    p = TrimSpace(p);
    if (p.starts_with("~/") && !home.empty()) return base::JoinPath(home, p.substr(2));
    return std::string(p);
  };
  if (getenv) {
    for (const char* name : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
      if (std::string v = getenv(name); !v.empty()) return expand(v);
    }
  }
  if (home.empty()) return "";
  auto npmrc = base::ReadFile(base::JoinPath(home, ".npmrc"));
  if (!npmrc) return "";
  std::string_view rest = *npmrc;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)) != "prefix") continue;
    return expand(line.substr(eq + 1));
  }
  return "";
}

}  // namespace rezaza::agentruntime

/*
 * Works out the environment, working folder and small path tests used when agent CLIs are started.
 * The environment and the home folder both prefer what this process was given and turn to the user
 * database only when that is lacking.
 */
#include "agentruntime/cli_env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>


extern char** environ;

namespace rezaza::agentruntime {
namespace {

// getpwuid_r's buffer; entries larger than this are treated as a failed lookup.
constexpr std::size_t kPasswdBufferBytes = 16 * 1024;

struct PasswdEntry {
  std::string name;
  std::string home;
};

// Copies the strings out because the fields of `pw` point into the local buffer. A user without an
// entry gives return code 0 and a null `found`, hence both tests.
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
    // An entry without '=' is taken whole as the name, since substr accepts npos as its length.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (std::string_view d : kDropped) drop = drop || name == d;
    if (drop) continue;
    // An empty "USER=" also counts as present, so no second entry is added.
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

}  // namespace rezaza::agentruntime

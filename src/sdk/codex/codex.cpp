/*
 * Locates the Codex executable and packs the settings for running it. New hands the options' path
 * override to NewExec, which searches with FindCLI only when that path is empty, and the resulting
 * Exec is stored in a Codex beside the options. CODEX_PATH, PATH and HOME are read afresh on each
 * search, so nothing is cached between calls. The input records' JSON form and the verbose-only
 * logger stand apart from that path.
 */
#include "sdk/codex/codex.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fmt/core.h>

#include "base/files.h"
#include "base/json_codec.h"

namespace rezaza::sdk::codex {
namespace {

constexpr std::string_view kNotFoundMessage =
    "Codex CLI not found. Install with:\n"
    "  npm install -g @openai/codex\n"
    "  # or: brew install codex\n"
    "\n"
    "If already installed, add it to PATH or set CODEX_PATH,\n"
    "or provide the path via CodexOptions:\n"
    "  types.NewCodexOptions().WithCodexPath(\"/path/to/codex\")";

// Searched in this order, the first hit winning. Each entry needs its closing slash, because
// FindCLI appends "codex" directly.
constexpr std::string_view kInstallFolders[] = {
    "~/.npm-global/bin/", "/opt/homebrew/bin/", "/usr/local/bin/", "~/.local/bin/",
    "~/.bun/bin/",        "~/.cargo/bin/",      "~/node_modules/.bin/", "~/.yarn/bin/",
};

// stat follows symbolic links, so a link to a file counts and a dangling one does not.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string accountHome() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // The strings of `pw` live in `buf`, so the folder is returned as a copy before the buffer goes
  // away. A failed lookup and an absent entry both give "".
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || !pw.pw_dir) return "";
  return pw.pw_dir;
}

// "~/x" under $HOME, or the account's home folder when $HOME is empty; unchanged without
// a leading "~" or when no home folder is known.
std::string expandHome(std::string_view path) {
  if (!path.starts_with('~')) return std::string(path);
  const char* env = std::getenv("HOME");
  std::string home = env != nullptr ? env : "";
  if (home.empty()) home = accountHome();
  if (home.empty()) return std::string(path);
  // Only the "~" is cut: "~/.bun/bin/codex" is joined to the home folder as "/.bun/bin/codex".
  return base::JoinPath(home, path.substr(1));
}

}  // namespace

UserInput TextInput(std::string text) { return {.Type = "text", .Text = std::move(text), .Path = ""}; }
UserInput LocalImageInput(std::string path) { return {.Type = "local_image", .Text = "", .Path = std::move(path)}; }

void to_json(nlohmann::ordered_json& j, const UserInput& input) {
  j = nlohmann::ordered_json::object();
  base::json::Put(j, "type", input.Type);
  base::json::PutOmitEmpty(j, "text", input.Text);
  base::json::PutOmitEmpty(j, "path", input.Path);
}

void Logger::Debug(std::string_view message) const {
  if (!verbose_) return;
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  // localtime_r fills this local record instead of a shared static one, which lets threads log at
  // the same time.
  std::tm local{};
  ::localtime_r(&tv.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // One write per line, so lines of several threads never interleave.
  std::string line = fmt::format("[codex-sdk] {}.{:06d} {}\n", stamp, static_cast<int>(tv.tv_usec), message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

base::Error CLINotFoundError(std::string message) { return base::Error::OfKind(kCLINotFoundKind, std::move(message)); }
bool IsCLINotFound(const base::Error& err) { return base::HasKind(err, kCLINotFoundKind); }

base::Result<std::string> FindCLI() {
  // A CODEX_PATH that is empty or names no file is passed over silently, and the search goes on.
  if (const char* env = std::getenv("CODEX_PATH"); env != nullptr && env[0] != '\0' && isFile(env)) return std::string(env);
  if (base::Result<std::string> found = base::LookPath("codex")) return *found;
  for (std::string_view folder : kInstallFolders) {
    std::string candidate = expandHome(std::string(folder) + "codex");
    if (isFile(candidate)) return candidate;
  }
  return CLINotFoundError(std::string(kNotFoundMessage));
}

base::Result<Exec> NewExec(std::string executable_path, const std::optional<CodexOptions>& options) {
  const CodexOptions empty;
  const CodexOptions& opts = options ? *options : empty;
  // A path given by the caller is taken as it stands, without a check that it exists.
  if (executable_path.empty()) executable_path = RZ_TRY(FindCLI());
  return Exec{.ExecutablePath = std::move(executable_path),
              .Env = opts.Env,
              .Config = opts.Config,
              .ConfigOverrides = opts.ConfigOverrides,
              .Log = Logger(opts.Verbose)};
}

base::Result<Codex> New(const std::optional<CodexOptions>& options) {
  CodexOptions opts = options.value_or(CodexOptions{});
  // NewExec copies what it needs from `opts`, so it must run before `opts` is moved into the
  // Codex.
  Exec exec = RZ_TRY(NewExec(opts.CodexPathOverride, opts));
  return Codex(std::move(exec), std::move(opts));
}

}  // namespace rezaza::sdk::codex

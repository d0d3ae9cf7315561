// The client library of the Codex CLI: finding the executable (`FindCLI`, `CODEX_PATH`),
// the settings for running it (`Exec`), one `codex exec --experimental-json` turn whose
// events are parsed as events.h describes, and the turn input records. Enters: the Codex
// session backend, which asks `New()` only for the executable path.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/raw_json.h"
#include "base/result.h"
#include "sdk/codex/events.h"

namespace rezaza::sdk::codex {

// All optional; this system passes none.
struct CodexOptions {
  std::string CodexPathOverride;                // the executable to use
  std::string BaseURL;
  std::string APIKey;
  std::map<std::string, base::RawJson> Config;  // configuration values, each one JSON value
  std::vector<std::string> ConfigOverrides;     // "key=value" texts for the CLI's -c
  std::map<std::string, std::string> Env;       // added to the child's environment
  bool Verbose = false;
};

// One element of a turn's input.
struct UserInput {
  std::string Type;  // "text" or "local_image"
  std::string Text;  // text, omitted when empty
  std::string Path;  // path, omitted when empty
};
UserInput TextInput(std::string text);
UserInput LocalImageInput(std::string path);
void to_json(nlohmann::ordered_json& j, const UserInput& input);

// The library's line logger: when verbose, "[codex-sdk] " lines with date, time and
// microseconds on standard error. Safe from any thread.
class Logger {
 public:
  explicit Logger(bool verbose) : verbose_(verbose) {}
  bool verbose() const { return verbose_; }
  void Debug(std::string_view message) const;

 private:
  bool verbose_;
};

// "Codex CLI not found. Install with: ..." (kind kCLINotFoundKind).
inline constexpr std::string_view kCLINotFoundKind = "codex.CLINotFoundError";
base::Error CLINotFoundError(std::string message);
bool IsCLINotFound(const base::Error& err);

// The executable: $CODEX_PATH when it names an existing file that is not a folder, else
// "codex" on the PATH, else "codex" in the usual install folders (~/.npm-global/bin,
// /opt/homebrew/bin, /usr/local/bin, ~/.local/bin, ~/.bun/bin, ~/.cargo/bin,
// ~/node_modules/.bin, ~/.yarn/bin; "~" is $HOME or the account's home folder). None:
// CLINotFoundError. Safe from any thread.
base::Result<std::string> FindCLI();

// One turn of `codex exec`.
struct ExecTurn {
  std::vector<UserInput> Input;  // texts (joined by blank lines) and images (--image)
  std::string WorkingDirectory;  // --cd, and the child's working folder; empty: ours
  bool SkipGitRepoCheck = false;  // --skip-git-repo-check
};

// Settings for running the CLI. Read-only after NewExec; Run is safe from several threads.
struct Exec {
  std::string ExecutablePath;
  std::map<std::string, std::string> Env;
  std::map<std::string, base::RawJson> Config;
  std::vector<std::string> ConfigOverrides;
  Logger Log{false};

  // Runs `codex exec --experimental-json` for one turn, with stdin at /dev/null (the CLI
  // reads its input to the end), the configuration as -c options (an object value becomes
  // dotted keys) and the process's environment plus Env, in a process group of its own.
  // Each output line is parsed and handed to `on_event`, on the calling thread, in order.
  // Returns OK when the CLI exited with status 0. Errors: the start failure; a ParseError
  // for a line that does not parse; the context's error when `ctx` ended (the group is
  // killed); "codex exec: <exit status>: <last lines of its stderr>" for a failed exit.
  base::Status Run(const base::ContextPtr& ctx, const ExecTurn& turn,
                   const std::function<void(const ThreadEvent&)>& on_event) const;
};

// An Exec for `executable_path`, or for FindCLI's path when it is empty (its error as it
// is). Absent options count as empty ones.
base::Result<Exec> NewExec(std::string executable_path, const std::optional<CodexOptions>& options = std::nullopt);

class Codex {
 public:
  Codex(Exec exec, CodexOptions options) : exec_(std::move(exec)), options_(std::move(options)) {}
  const std::string& ExecutablePath() const { return exec_.ExecutablePath; }
  const Exec& exec() const { return exec_; }
  const CodexOptions& options() const { return options_; }

 private:
  Exec exec_;
  CodexOptions options_;
};

// NewExec with the options' CodexPathOverride; its error as it is.
base::Result<Codex> New(const std::optional<CodexOptions>& options = std::nullopt);

}  // namespace rezaza::sdk::codex

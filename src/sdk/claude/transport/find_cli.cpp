/*
 * Locates the claude executable and refuses one that is too old. FindCLI looks on PATH first and
 * then through a fixed list of install places, and hands the first hit to CheckCLIVersion. That
 * check runs the program through GetCLIVersion, whose output goes to ParseSemanticVersion. Failing
 * to read a version lets the program through; only a version that was read and is below the
 * minimum is an error.
 */
#include "sdk/claude/transport/find_cli.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <tuple>

#include <fmt/core.h>
#include <re2/re2.h>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/run_capture.h"
#include "sdk/claude/types/errors.h"

namespace rezaza::sdk::claude::transport {
namespace {

// Bounds the wait in GetCLIVersion, so a program that hangs on --version cannot block the search
// indefinitely.
constexpr auto kVersionTimeout = std::chrono::seconds(5);

constexpr std::string_view kNotFoundText =
    "Claude Code not found. Install with:\n"
    "  npm install -g @anthropic-ai/claude-code\n"
    "\n"
    "If already installed locally, try:\n"
    "  export PATH=\"$HOME/node_modules/.bin:$PATH\"\n"
    "\n"
    "Or provide the path via ClaudeAgentOptions:\n"
    "  ClaudeAgentOptions{CLIPath: \"/path/to/claude\"}";

// Order matters: FindCLI settles on the first path that exists. The leading ~ has to go through
// ExpandHome, as stat does not expand it.
constexpr const char* kCandidates[] = {
    "~/.claude/local/claude", "~/.npm-global/bin/claude", "/usr/local/bin/claude",
    "~/.local/bin/claude",    "~/node_modules/.bin/claude", "~/.yarn/bin/claude",
};

// The result is a view into s and lives no longer than its text; input of nothing but whitespace
// gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// Follows symbolic links, so a dangling link counts as missing. Any stat failure does too, and
// whether the file is executable is not tested.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Result<std::string> FindCLI() {
  if (auto found = base::LookPath("claude")) {
    // A version error ends the search: the first program found decides, and later candidates are
    // not tried in its place. The loop below keeps the same rule.
    if (base::Status checked = CheckCLIVersion(*found); !checked) return checked.error();
    return *found;
  }
  for (const char* candidate : kCandidates) {
    std::string path = base::ExpandHome(candidate);
    if (!Exists(path)) continue;
    if (base::Status checked = CheckCLIVersion(path); !checked) return checked.error();
    return path;
  }
  return types::NewCLINotFoundError(std::string(kNotFoundText));
}

base::Result<SemanticVersion> ParseSemanticVersion(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  std::string_view rest = trimmed;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  // Compiled once on first use and never destroyed, so it stays usable during program exit.
  static const RE2* const kPattern = new RE2(R"(^(\d+)\.(\d+)\.(\d+))");
  std::string groups[3];
  // The pattern is anchored only at the start, so trailing text is ignored: "v2.1.3 (x)" gives 2,
  // 1, 3, while "2.1" is an error.
  if (!RE2::PartialMatch(rest, *kPattern, &groups[0], &groups[1], &groups[2])) {
    return base::Errorf("invalid version format: {}", trimmed);
  }
  std::int64_t numbers[3];
  constexpr std::string_view kNames[3] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    const char* first = groups[i].data();
    auto [end, ec] = std::from_chars(first, first + groups[i].size(), numbers[i]);
    // The groups hold only digits, so what fails here is a number too large for 64 bits.
    if (ec != std::errc() || end != groups[i].data() + groups[i].size()) {
      return base::Errorf("invalid {} version: {}", kNames[i], groups[i]);
    }
  }
  return SemanticVersion{.Major = numbers[0], .Minor = numbers[1], .Patch = numbers[2]};
}

base::Result<SemanticVersion> GetCLIVersion(const std::string& path) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kVersionTimeout);
  auto captured = base::RunCapture(ctx, {.path = path,
                                         .args = {"--version"},
                                         .stdout_mode = base::Stdio::kPipe,
                                         .stderr_mode = base::Stdio::kPipe});
  cancel();
  // Here the run itself gave no result, so there is no stderr to quote; the next test covers a run
  // that was captured but did not pass Check.
  if (!captured) {
    return base::Errorf("failed to get CLI version: {} (stderr: )", captured.error().message())
        .WithCause(captured.error());
  }
  if (base::Status run = captured->Check(); !run) {
    return base::Errorf("failed to get CLI version: {} (stderr: {})", run.error().message(), captured->stderr_text)
        .WithCause(run.error());
  }
  return ParseSemanticVersion(captured->stdout_text);
}

base::Status CheckCLIVersion(const std::string& path) {
  const char* skip = std::getenv("CLAUDE_AGENT_SDK_SKIP_VERSION_CHECK");
  // Any non-empty value skips the check, even "0"; an empty one counts as unset.
  if (skip != nullptr && *skip != '\0') return base::OkStatus();
  auto version = GetCLIVersion(path);
  if (!version) return base::OkStatus();  // an unreadable version skips the check
  const auto installed = std::tuple(version->Major, version->Minor, version->Patch);
  const auto minimum = std::tuple<std::int64_t, std::int64_t, std::int64_t>(kMinimumCLIMajor, kMinimumCLIMinor,
                                                                             kMinimumCLIPatch);
  // Tuples compare from left to right, so 1.9.9 is below 2.0.0 because the major number decides,
  // and 2.0.0 itself passes.
  if (installed >= minimum) return base::OkStatus();
  return types::NewCLINotFoundError(fmt::format(
      "Claude CLI version {} is installed, but version {} or higher is required.\n"
      "Please update with:\n"
      "  npm install -g @anthropic-ai/claude-code@latest\n"
      "\n"
      "To skip this check, set:\n"
      "  export CLAUDE_AGENT_SDK_SKIP_VERSION_CHECK=1",
      fmt::format("{}.{}.{}", version->Major, version->Minor, version->Patch),
      fmt::format("{}.{}.{}", kMinimumCLIMajor, kMinimumCLIMinor, kMinimumCLIPatch)));
}

}  // namespace rezaza::sdk::claude::transport

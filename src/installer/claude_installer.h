// Finding and installing the Claude Code CLI: FindClaudePath (the executable's location),
// ClaudeInstaller (the vendor's native install script, or npm when that fails) and the
// console dialogue of InstallInteractive (interactive.h). What enters it: this process's
// PATH and HOME, one HTTPS download, and the outside programs bash, node and npm.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace rezaza::installer {

// Where the native install script comes from and what it must hash to. The script is run
// only when its SHA-256 digest equals `script_sha256`; with no digest set, the native method
// refuses to run anything and the npm method is used.
struct InstallerSettings {
  std::string script_url;
  std::string script_sha256;  // 64 hex digits
  std::string docs_url;
};
// The vendor's addresses. No digest is pinned: the script is published without one, and a
// digest must be set (after reviewing the script) before the native method runs it.
InstallerSettings DefaultInstallerSettings();

struct InstallResult {
  bool Success = false;
  std::string Method;  // "native" or "npm"; empty when no install ran
  std::string ClaudePath;
  std::string Version;  // the trimmed output of `claude --version`
  std::string Message;  // advice for the user
  std::optional<base::Error> Error;
};

enum class Verbosity { kQuiet, kVerbose };

inline constexpr std::chrono::minutes kInstallTimeout{5};

// Holds no state between calls; progress lines (when verbose) go to `out`, and the install
// commands write to this process's own standard output and error. One thread at a time.
class ClaudeInstaller {
 public:
  ClaudeInstaller(Verbosity verbosity, std::chrono::milliseconds timeout,
                  InstallerSettings settings = DefaultInstallerSettings());
  ClaudeInstaller(Verbosity verbosity, std::chrono::milliseconds timeout, InstallerSettings settings,
                  std::ostream& out);

  // The PATH search for "claude": "claude CLI not found in PATH: %w".
  base::Result<std::string> GetClaudePath() const;
  // `claude --version` (through the PATH, within 10 s), trimmed:
  // "failed to get Claude version: %w".
  base::Result<std::string> GetClaudeVersion() const;
  bool IsClaudeInstalled() const;

  // Nothing when "claude" is on the PATH already; else the native method, then npm.
  InstallResult AutoInstall();
  // Downloads the install script into a temporary file that only this user can write,
  // checks its digest, runs it with bash and removes the file on every way out.
  InstallResult InstallNative();
  // `npm install -g @anthropic-ai/claude-code` after checking Node.js (v18+) and npm.
  InstallResult InstallNPM();

  const InstallerSettings& settings() const { return settings_; }

 private:
  void progress(std::string_view line) const;
  InstallResult installed(std::string_view method, std::string_view message) const;

  bool verbose_;
  std::chrono::milliseconds timeout_;
  InstallerSettings settings_;
  std::ostream& out_;
};

// The Claude CLI through the PATH (links resolved), else the first of /usr/local/bin/claude,
// /opt/homebrew/bin/claude, ~/.local/bin/claude, ~/.npm-global/bin/claude, the npm global
// prefix's bin/claude and /usr/bin/claude that exists (unresolved).
// "claude executable not found in PATH or common locations".
base::Result<std::string> FindClaudePath();

// The text telling the user how to install by hand.
std::string ManualInstructions(const InstallerSettings& settings);

}  // namespace rezaza::installer

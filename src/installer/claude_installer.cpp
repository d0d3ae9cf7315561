#include "installer/claude_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fd_io.h"
#include "base/files.h"
#include "installer/text.h"
#include "base/os_error.h"
#include "base/process.h"
#include "base/run_capture.h"
#include "base/try.h"
#include "base/unique_fd.h"
#include "installer/node_detector.h"
#include "installer/npm_prefix.h"
#include "platform/httpclient/client.h"

namespace rezaza::installer {
namespace {

constexpr std::chrono::seconds kClaudeVersionTimeout{10};
// The install script is a few kilobytes; anything far larger is not it.
constexpr std::size_t kMaxInstallScriptBytes = 4 * 1024 * 1024;
constexpr std::string_view kNPMPackage = "@anthropic-ai/claude-code";

std::string lowerHex(std::string_view s) {
  std::string out(TrimSpace(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string getenvText(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

InstallResult failed(std::string_view method, base::Error err, std::string message = "") {
  return InstallResult{.Method = std::string(method), .Message = std::move(message), .Error = std::move(err)};
}

// Removes the file when it goes out of scope, whatever the way out.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

// Runs `path args` with this process's standard output and error until it ends or `timeout`
// passes (then it is killed). The error of a failed run or a non-zero exit.
base::Status runVisible(const std::string& path, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  base::Process child = RZ_TRY(base::Spawn({.path = path,
                                            .args = args,
                                            .stdin_mode = base::Stdio::kNull,
                                            .stdout_mode = base::Stdio::kInherit,
                                            .stderr_mode = base::Stdio::kInherit}));
  auto status = child.Wait(ctx);
  cancel();
  if (!status) {
    (void)child.Kill();
    (void)child.Wait();
    return status.error();
  }
  if (!status->success()) return base::ExitError(*status);
  return base::OkStatus();
}

}  // namespace

InstallerSettings DefaultInstallerSettings() {
  return InstallerSettings{
      .script_url = "https://claude.ai/install.sh",
      .script_sha256 = "",
      .docs_url = "https://docs.anthropic.com/en/docs/claude-code/setup",
  };
}

ClaudeInstaller::ClaudeInstaller(Verbosity verbosity, std::chrono::milliseconds timeout, InstallerSettings settings)
    : ClaudeInstaller(verbosity, timeout, std::move(settings), std::cout) {}

ClaudeInstaller::ClaudeInstaller(Verbosity verbosity, std::chrono::milliseconds timeout, InstallerSettings settings,
                                 std::ostream& out)
    : verbose_(verbosity == Verbosity::kVerbose), timeout_(timeout), settings_(std::move(settings)), out_(out) {}

void ClaudeInstaller::progress(std::string_view line) const {
  if (!verbose_) return;
  out_ << line;
  if (!line.ends_with('\n')) out_ << '\n';
  out_.flush();
}

base::Result<std::string> ClaudeInstaller::GetClaudePath() const {
  return RZ_TRY_WRAP(base::LookPath("claude"), "claude CLI not found in PATH");
}

base::Result<std::string> ClaudeInstaller::GetClaudeVersion() const {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kClaudeVersionTimeout);
  auto captured = base::RunCapture(ctx, {.path = "claude", .args = {"--version"}});
  cancel();
  if (!captured) return base::Wrap(captured.error(), "failed to get Claude version");
  if (auto ok = captured->Check(); !ok) return base::Wrap(ok.error(), "failed to get Claude version");
  return std::string(TrimSpace(captured->stdout_text));
}

bool ClaudeInstaller::IsClaudeInstalled() const { return base::LookPath("claude").ok(); }

InstallResult ClaudeInstaller::installed(std::string_view method, std::string_view message) const {
  InstallResult result{.Success = true, .Method = std::string(method), .Message = std::string(message)};
  if (auto path = GetClaudePath()) result.ClaudePath = *path;
  if (auto version = GetClaudeVersion()) result.Version = *version;
  progress(fmt::format("Installation successful! Claude path: {}, Version: {}\n", result.ClaudePath, result.Version));
  return result;
}

InstallResult ClaudeInstaller::AutoInstall() {
  if (IsClaudeInstalled()) {
    InstallResult result{.Success = true, .Message = "Claude CLI is already installed"};
    if (auto path = GetClaudePath()) result.ClaudePath = *path;
    if (auto version = GetClaudeVersion()) result.Version = *version;
    return result;
  }
  progress("Attempting native binary installation (preferred method)...");
  InstallResult native = InstallNative();
  if (native.Success) return native;
  progress(fmt::format("Native installation failed: {}\n", native.Error ? native.Error->message() : ""));
  progress("Attempting npm installation as fallback...");
  InstallResult npm = InstallNPM();
  if (npm.Success) return npm;
  return InstallResult{
      .Message = "Please install Claude CLI manually: " + settings_.docs_url,
      .Error = base::Errorf("all installation methods failed. Native: {}, NPM: {}",
                            native.Error ? native.Error->message() : "", npm.Error ? npm.Error->message() : "")};
}

InstallResult ClaudeInstaller::InstallNative() {
  constexpr std::string_view kMethod = "native";
  progress("Installing Claude CLI using native binary method...");
  base::Result<platform::httpclient::Response> response = base::Error("");
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout_);
    progress(fmt::format("Downloading install script from {}...\n", settings_.script_url));
    if (settings_.script_url.empty()) {
      return failed(kMethod, base::Wrap(base::Error("no install script address"), "failed to create request"));
    }
    platform::httpclient::Client client;
    response = client.Do(ctx, {.url = settings_.script_url, .timeout = timeout_, .max_body = kMaxInstallScriptBytes});
    cancel();
  }
  if (!response) return failed(kMethod, base::Wrap(response.error(), "failed to download install script"));
  if (response->status != 200) {
    return failed(kMethod, base::Errorf("failed to download install script: HTTP {}", response->status));
  }

  // mkstemp makes the file with mode 0600 under a name no one else can have taken, so what
  // is checked below is what runs.
  std::string path = base::JoinPath(tempDir(), "claude-install-XXXXXX");
  base::UniqueFd fd(::mkstemp(path.data()));
  if (!fd) return failed(kMethod, base::Wrap(base::PathError("open", path, errno), "failed to create temporary file"));
  RemoveOnExit remove(path);
  if (auto written = base::WriteAllNoSigpipe(fd.get(), response->body, path); !written) {
    return failed(kMethod, base::Wrap(written.error(), "failed to save install script"));
  }
  if (::close(fd.Release()) != 0) {
    return failed(kMethod, base::Wrap(base::PathError("close", path, errno), "failed to close temporary file"));
  }

  auto saved = base::ReadFile(path);
  if (!saved) return failed(kMethod, base::Wrap(saved.error(), "failed to save install script"));
  const std::string expected = lowerHex(settings_.script_sha256);
  const std::string actual = base::Sha256Hex(*saved);
  if (expected.empty()) {
    return failed(kMethod, base::Errorf("install script does not match its expected digest: no digest is set "
                                        "(downloaded script has sha256 {})",
                                        actual));
  }
  if (expected != actual) {
    return failed(kMethod, base::Errorf("install script does not match its expected digest: sha256 {}, expected {}",
                                        actual, expected));
  }
  if (::chmod(path.c_str(), 0755) != 0) {
    return failed(kMethod, base::Wrap(base::PathError("chmod", path, errno), "failed to make script executable"));
  }

  progress("Running install script...");
  if (auto ran = runVisible("bash", {path}, timeout_); !ran) {
    return failed(kMethod, base::Wrap(ran.error(), "installation script failed"));
  }
  if (!IsClaudeInstalled()) {
    return failed(kMethod, base::Error("installation completed but claude CLI not found in PATH"),
                  "You may need to restart your terminal or source your shell profile");
  }
  return installed(kMethod, "Claude CLI installed successfully using native binary method");
}

InstallResult ClaudeInstaller::InstallNPM() {
  constexpr std::string_view kMethod = "npm";
  progress("Installing Claude CLI using npm...");
  const NodeInfo node = NewNodeDetector().DetectNode();
  if (!node.Installed) {
    return failed(kMethod, base::Error("node.js not found, please install Node.js v18+ or use native installation method"));
  }
  if (!node.VersionOK) {
    return failed(kMethod, base::Errorf("node.js version {} is too old, required: v18+", node.Version));
  }
  if (!node.NPMAvailable) return failed(kMethod, base::Error("npm not found. Please ensure npm is installed"));
  progress(fmt::format("Running: npm install -g {}", kNPMPackage));
  if (auto ran = runVisible("npm", {"install", "-g", std::string(kNPMPackage)}, timeout_); !ran) {
    return failed(kMethod, base::Wrap(ran.error(), "npm install failed"),
                  "Try running with sudo or use native installation method");
  }
  if (!IsClaudeInstalled()) {
    return failed(kMethod, base::Error("npm install completed but claude CLI not found in PATH"),
                  "You may need to restart your terminal or check npm global bin path");
  }
  return installed(kMethod, "Claude CLI installed successfully using npm");
}

base::Result<std::string> FindClaudePath() {
  if (auto found = base::LookPath("claude")) {
    char resolved[PATH_MAX];
    if (::realpath(found->c_str(), resolved) != nullptr) return std::string(resolved);
    return *found;
  }
  const std::string home = getenvText("HOME");
  std::vector<std::string> places = {"/usr/local/bin/claude", "/opt/homebrew/bin/claude",
                                     base::JoinPath(home, ".local/bin/claude")};
  // The places npm and the system packages put it on Linux.
  places.push_back(base::JoinPath(home, ".npm-global/bin/claude"));
  if (std::string prefix = NpmGlobalPrefix(getenvText, home); !prefix.empty()) {
    places.push_back(base::JoinPath(prefix, "bin/claude"));
  }
  places.push_back("/usr/bin/claude");
  for (const std::string& place : places) {
    struct stat st {};
    if (::stat(place.c_str(), &st) == 0) return place;
  }
  return base::Error("claude executable not found in PATH or common locations");
}

std::string ManualInstructions(const InstallerSettings& settings) {
  return fmt::format(
      "To install Claude CLI manually:\n\n"
      "Native Binary (Recommended - no Node.js required):\n"
      "  curl -fsSL {} | bash\n\n"
      "NPM (Requires Node.js v18+):\n"
      "  npm install -g {}\n\n"
      "After installation, restart your terminal or source your shell profile.",
      settings.script_url, kNPMPackage);
}

}  // namespace rezaza::installer

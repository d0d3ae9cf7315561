#include "installer/claude_installer.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "installer_fixture.h"
#include "loopback_server.h"

namespace rezaza::installer {
namespace {

using namespace std::chrono_literals;

class ClaudeInstallerTest : public testing::InstallerTest {
 protected:
  ClaudeInstaller Installer(const InstallerSettings& settings) {
    return ClaudeInstaller(Verbosity::kVerbose, 30s, settings, out_);
  }
  std::string Error(const InstallResult& r) { return r.Error ? r.Error->message() : "(no error)"; }
  // A node that prints `version` and an npm whose global install puts claude on the PATH.
  void FakeNodeAndNpm(const std::string& node_version) {
    Fake("node", "echo " + node_version + "\n");
    Fake("npm", "if [ \"$1\" = --version ]; then echo 10.2.4; exit 0; fi\necho \"$@\" > '" + Marker("npm") + "'\n" +
                    InstallsClaude());
  }
};

TEST_F(ClaudeInstallerTest, AlreadyInstalledDoesNothing) {
  const std::string claude = Fake("claude", ClaudeBody());
  testing::LoopbackServer server(200, "exit 1\n");
  InstallResult r = Installer(Settings(server.url(), "")).AutoInstall();
  EXPECT_TRUE(r.Success) << Error(r);
  EXPECT_EQ(r.Method, "");
  EXPECT_EQ(r.Message, "Claude CLI is already installed");
  EXPECT_EQ(r.ClaudePath, claude);
  EXPECT_EQ(r.Version, "2.1.347 (Claude Code)");
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(ClaudeInstallerTest, DownloadFailureFallsBackToNpm) {
  FakeNodeAndNpm("v20.11.1");
  testing::LoopbackServer server(404, "not here");
  auto installer = Installer(Settings(server.url(), base::Sha256Hex("not here")));
  InstallResult native = installer.InstallNative();
  EXPECT_FALSE(native.Success);
  EXPECT_EQ(native.Method, "native");
  EXPECT_EQ(Error(native), "failed to download install script: HTTP 404");

  InstallResult r = installer.AutoInstall();
  EXPECT_TRUE(r.Success) << Error(r);
  EXPECT_EQ(r.Method, "npm");
  EXPECT_EQ(r.Message, "Claude CLI installed successfully using npm");
  EXPECT_EQ(r.ClaudePath, bin_.str() + "/claude");
  EXPECT_EQ(r.Version, "2.1.347 (Claude Code)");
  EXPECT_EQ(*base::ReadFile(Marker("npm")), "install -g @anthropic-ai/claude-code\n");
  const std::string out = out_.str();
  EXPECT_NE(out.find("Attempting native binary installation (preferred method)...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Native installation failed: failed to download install script: HTTP 404\n"
                     "Attempting npm installation as fallback...\n"
                     "Installing Claude CLI using npm...\n"
                     "Running: npm install -g @anthropic-ai/claude-code\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Installation successful! Claude path: " + bin_.str() + "/claude, Version: 2.1.347 (Claude Code)\n"),
            std::string::npos)
      << out;
}

TEST_F(ClaudeInstallerTest, ScriptRunsOnlyWhenItsDigestMatches) {
  const std::string script = "stat -c %a \"$0\" > '" + Marker("ran") + "'\n";
  struct Case {
    std::string name, body, sha256, error_start;
  };
  const Case cases[] = {
      {"wrong digest", script, base::Sha256Hex("another script"), "install script does not match its expected digest"},
      {"no digest", script, "", "install script does not match its expected digest"},
  };
  for (const Case& c : cases) {
    testing::LoopbackServer server(200, c.body);
    InstallResult r = Installer(Settings(server.url(), c.sha256)).InstallNative();
    EXPECT_FALSE(r.Success) << c.name;
    EXPECT_TRUE(Error(r).starts_with(c.error_start)) << c.name << ": " << Error(r);
    EXPECT_FALSE(Exists(Marker("ran"))) << c.name;
    EXPECT_EQ(LeftoverScripts(), 0) << c.name;
    EXPECT_EQ(server.requests(), 1) << c.name;
  }
}

TEST_F(ClaudeInstallerTest, MatchingScriptRunsFromAFileOnlyTheUserCanWrite) {
  const std::string body = "PATH=/usr/bin:/bin\nstat -c %a \"$0\" > '" + Marker("mode") + "'\n" + InstallsClaude();
  testing::LoopbackServer server(200, body);
  std::string upper = base::Sha256Hex(body);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  InstallResult r = Installer(Settings(server.url(), upper)).InstallNative();
  EXPECT_TRUE(r.Success) << Error(r);
  EXPECT_EQ(r.Method, "native");
  EXPECT_EQ(r.Message, "Claude CLI installed successfully using native binary method");
  EXPECT_EQ(r.Version, "2.1.347 (Claude Code)");
  EXPECT_EQ(*base::ReadFile(Marker("mode")), "755\n");
  EXPECT_EQ(LeftoverScripts(), 0);
  EXPECT_NE(out_.str().find("Downloading install script from " + server.url() + "...\nRunning install script...\n"),
            std::string::npos)
      << out_.str();
}

TEST_F(ClaudeInstallerTest, FailedScriptIsRemovedToo) {
  const std::string body = "exit 2\n";
  testing::LoopbackServer server(200, body);
  InstallResult r = Installer(Settings(server.url(), base::Sha256Hex(body))).InstallNative();
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(Error(r), "installation script failed: exit status 2");
  EXPECT_EQ(LeftoverScripts(), 0);

  // A script that succeeds but leaves claude off the PATH.
  const std::string quiet = "true\n";
  testing::LoopbackServer server2(200, quiet);
  r = Installer(Settings(server2.url(), base::Sha256Hex(quiet))).InstallNative();
  EXPECT_EQ(Error(r), "installation completed but claude CLI not found in PATH");
  EXPECT_EQ(r.Message, "You may need to restart your terminal or source your shell profile");
}

TEST_F(ClaudeInstallerTest, NpmNeedsNodeEighteenAndNpm) {
  auto installer = Installer(Settings("", ""));
  EXPECT_EQ(Error(installer.InstallNPM()),
            "node.js not found, please install Node.js v18+ or use native installation method");
  Fake("node", "echo v17.9.9\n");
  EXPECT_EQ(Error(installer.InstallNPM()), "node.js version v17.9.9 is too old, required: v18+");
  Fake("node", "echo v\n");
  EXPECT_EQ(Error(installer.InstallNPM()), "node.js version v is too old, required: v18+");
  Fake("node", "echo v18.0.0\n");
  EXPECT_EQ(Error(installer.InstallNPM()), "npm not found. Please ensure npm is installed");
  Fake("npm", "[ \"$1\" = --version ] && echo 9.0.0 && exit 0\necho EACCES >&2; exit 243\n");
  InstallResult r = installer.InstallNPM();
  EXPECT_EQ(Error(r), "npm install failed: exit status 243");
  EXPECT_EQ(r.Message, "Try running with sudo or use native installation method");
}

TEST_F(ClaudeInstallerTest, AllMethodsFailed) {
  testing::LoopbackServer server(500, "");
  InstallResult r = Installer(Settings(server.url(), "")).AutoInstall();
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Method, "");
  EXPECT_EQ(Error(r),
            "all installation methods failed. Native: failed to download install script: HTTP 500, NPM: node.js not "
            "found, please install Node.js v18+ or use native installation method");
  EXPECT_EQ(r.Message, "Please install Claude CLI manually: https://docs.example/setup");
}

TEST_F(ClaudeInstallerTest, FindClaudePath) {
  EXPECT_EQ(FindClaudePath().error().message(), "claude executable not found in PATH or common locations");

  // A fixed location is returned as it is, links and all.
  const std::string real = Script(markers_, "real-claude", ClaudeBody());
  std::filesystem::create_directories(home_.path() / ".local/bin");
  std::filesystem::create_symlink(real, home_.path() / ".local/bin/claude");
  EXPECT_EQ(*FindClaudePath(), home_.str() + "/.local/bin/claude");

  // On the PATH the link is resolved.
  std::filesystem::create_symlink(real, bin_.path() / "claude");
  EXPECT_EQ(*FindClaudePath(), std::filesystem::canonical(real).string());
}

}  // namespace
}  // namespace rezaza::installer

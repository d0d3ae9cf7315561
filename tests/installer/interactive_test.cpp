#include "installer/interactive.h"

#include <gtest/gtest.h>

#include <sstream>

#include "installer_fixture.h"
#include "testing/status_matchers.h"
#include "loopback_server.h"

namespace rezaza::installer {
namespace {

class InstallInteractiveTest : public testing::InstallerTest {
 protected:
  base::Status Run(const std::string& answer) {
    std::istringstream in(answer);
    return InstallInteractive(in, out_, Settings(server_.url(), ""));
  }
  testing::LoopbackServer server_{404, ""};
};

TEST_F(InstallInteractiveTest, AlreadyInstalled) {
  const std::string claude = Fake("claude", ClaudeBody());
  RZ_EXPECT_OK(Run(""));
  EXPECT_EQ(out_.str(), "\n🚀 Claude CLI Installer\n========================\n✓ Claude CLI is already installed\n"
                        "  Location: " + claude + "\n  Version: 2.1.347 (Claude Code)\n");
}

TEST_F(InstallInteractiveTest, OnlyYesInOneLetterProceeds) {
  for (std::string answer : {"yes\n", "\n", "n\n", "", "no y\n"}) {
    out_.str("");
    auto status = Run(answer);
    ASSERT_FALSE(status.ok()) << answer;
    EXPECT_EQ(status.error().message(), "installation cancelled by user") << answer;
    EXPECT_NE(out_.str().find("Proceed with automatic installation? (y/n): \nInstallation cancelled.\n"
                              "To install Claude CLI manually:\n\n"
                              "Native Binary (Recommended - no Node.js required):\n"
                              "  curl -fsSL " + server_.url() + " | bash\n"),
              std::string::npos)
        << out_.str();
    EXPECT_EQ(server_.requests(), 0);
  }

  Fake("node", "echo v20.11.1\n");
  Fake("npm", "[ \"$1\" = --version ] && echo 10.2.4 && exit 0\n" + InstallsClaude());
  out_.str("");
  RZ_EXPECT_OK(Run("Y\n"));
  const std::string out = out_.str();
  EXPECT_NE(out.find("Node.js: v20.11.1 ✓ Compatible\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n✓ Claude CLI installed successfully using npm\n  Version: 2.1.347 (Claude Code)\n"
                     "  Location: " + bin_.str() + "/claude\n\nRun 'claude doctor' to verify your installation.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(server_.requests(), 1);
}

TEST_F(InstallInteractiveTest, FailureShowsTheErrorAndManualSteps) {
  auto status = Run("y\n");
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().message().starts_with("all installation methods failed. Native: failed to download "
                                                   "install script: HTTP 404"))
      << status.error().message();
  const std::string out = out_.str();
  EXPECT_NE(out.find("\n✗ Installation failed: all installation methods failed."), std::string::npos) << out;
  EXPECT_NE(out.find("  Please install Claude CLI manually: https://docs.example/setup\n\n"
                     "Manual installation instructions:\nTo install Claude CLI manually:\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("After installation, restart your terminal or source your shell profile.\n")) << out;
}

}  // namespace
}  // namespace rezaza::installer

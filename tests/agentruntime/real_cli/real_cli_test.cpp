// Detection of the real Claude Code CLI: its version is read and its `auth status` parsed,
// signed out in a fresh home, and signed in with an API key in its environment.
#include <gtest/gtest.h>

#include <filesystem>

#include "agentruntime/cli_env.h"
#include "agentruntime/detector.h"
#include "testing/temp_dir.h"

namespace rezaza::agentruntime {
namespace {

class RealClaudeDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(REZAZA_REAL_CLAUDE))
        << "the Claude Code CLI is not installed; run tests/sdk/claude/real_cli/install-claude-cli";
  }

  Status Check() {
    Detector detector(DetectorOptions{
        .runner = std::make_shared<ExecRunner>(),
        .look_path = [](const std::string&) -> base::Result<std::string> { return std::string(REZAZA_REAL_CLAUDE); },
        .is_file = [](const std::string& p) { return IsFile(p); },
        .home = [this] { return home_.path().string(); },
        // The real CLI is given its environment through ExecRunner; no provider keys here.
        .timeout = std::chrono::seconds(60),
    });
    return detector.CheckClaude(base::Background());
  }

  rezaza::testing::TempHome home_;
  // Keep the CLI off the network and out of the way of a developer's own settings.
  rezaza::testing::ScopedEnv offline_{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"};
  rezaza::testing::ScopedEnv telemetry_{"DISABLE_TELEMETRY", "1"};
  rezaza::testing::ScopedEnv updater_{"DISABLE_AUTOUPDATER", "1"};
  rezaza::testing::ScopedEnv errors_{"DISABLE_ERROR_REPORTING", "1"};
  rezaza::testing::ScopedEnv base_url_{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"};
  rezaza::testing::ScopedEnv no_token_{"ANTHROPIC_AUTH_TOKEN", std::nullopt};
  rezaza::testing::ScopedEnv no_oauth_{"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt};
};

TEST_F(RealClaudeDetectionTest, SignedOutInAFreshHome) {
  rezaza::testing::ScopedEnv no_key("ANTHROPIC_API_KEY", std::nullopt);
  Status s = Check();
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.Path, REZAZA_REAL_CLAUDE);
  EXPECT_EQ(s.Version, "2.1.347");
  EXPECT_TRUE(s.VersionOK);
  EXPECT_TRUE(s.MeetsRecommended);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Auth.State, "not_logged_in");
  EXPECT_FALSE(s.Ready);
  ASSERT_EQ(s.NextSteps.size(), 2u);
  EXPECT_EQ(s.NextSteps[0].Kind, "login");
}

TEST_F(RealClaudeDetectionTest, SignedInWithAnAPIKey) {
  rezaza::testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-test-dummy");
  Status s = Check();
  EXPECT_EQ(s.Version, "2.1.347");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Auth.State, "logged_in");
  EXPECT_EQ(s.Auth.Method, "api_key");
  EXPECT_EQ(s.Auth.Detail, "api_key");
  EXPECT_TRUE(s.Ready);
  EXPECT_TRUE(s.NextSteps.empty());
}

}  // namespace
}  // namespace rezaza::agentruntime

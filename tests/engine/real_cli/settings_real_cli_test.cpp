// A .claude/settings.local.json written by the settings manager is one the real Claude Code
// CLI loads: its debug log reports no invalid setting for the file, and the permission in
// it takes effect (the stand-in model asks for a Bash command that writes a file, which
// runs only when allowed, since no one is there to ask), and so does its hook.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/raw_json.h"
#include "base/run_capture.h"
#include "messages_api_standin.h"
#include "policy/claude_settings.h"
#include "policy/sandbox_settings.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

namespace fs = std::filesystem;

// Each run is bounded so that a CLI that stops talking fails the test instead of hanging it.
constexpr auto kSettingsRunBound = std::chrono::seconds(120);
// The command the stand-in's model asks to run for "please make a file".
constexpr std::string_view kStandInCommand = "echo hi > made-by-tool.txt && cat made-by-tool.txt";

std::string cliFileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SettingsRealCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(REZAZA_REAL_CLAUDE))
        << "the Claude Code CLI is not installed; run tests/sdk/claude/real_cli/install-claude-cli";
  }

  fs::path SettingsFile() const { return work_.path() / ".claude" / "settings.local.json"; }

  // Runs one prompt in the work folder with the project's local settings; returns the
  // CLI's debug log.
  std::string RunPrompt(std::string_view prompt, std::vector<std::string> extra_args = {}) {
    const fs::path debug = home_.path() / "debug.txt";
    fs::remove(debug);
    const char* path = std::getenv("PATH");
    std::vector<std::string> args = {"--print", "--output-format", "stream-json", "--verbose", "--setting-sources",
                                     "local", "--debug-file", debug.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    args.emplace_back(prompt);
    std::vector<std::string> env = fixtures::OfflineCliEnvironmentEntries(api_.base_url());
    env.push_back("HOME=" + home_.path().string());
    env.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
    base::SpawnOptions spawn{
        .path = REZAZA_REAL_CLAUDE,
        .args = std::move(args),
        .dir = work_.str(),
        .env = env,
        .stdout_mode = base::Stdio::kPipe,
        .stderr_mode = base::Stdio::kPipe,
        .group = base::ProcessGroup::kNew,
    };
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kSettingsRunBound);
    auto run = base::RunCapture(ctx, std::move(spawn));
    cancel();
    EXPECT_TRUE(run.ok()) << run.error().message();
    if (run.ok()) {
      EXPECT_TRUE(run->Check().ok()) << run->stderr_text << run->stdout_text;
      last_output_ = run->stdout_text;
    }
    return cliFileText(debug);
  }

  // The lines of the debug log that report a setting of the work folder's file as invalid.
  std::vector<std::string> SettingsErrors(const std::string& debug_log) const {
    std::vector<std::string> out;
    std::istringstream lines(debug_log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(SettingsFile().string()) != std::string::npos && line.find("[ERROR]") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  rezaza::testing::TempDir home_;
  rezaza::testing::TempDir work_;
  fixtures::MessagesApiStandIn api_;
  std::string last_output_;  // the CLI's stream of the last run
};

TEST_F(SettingsRealCliTest, WrittenSettingsLoadWithoutErrorAndTheirPermissionTakesEffect) {
  ClaudeSettingsManager manager(work_.str());
  ClaudeSettings settings;
  settings.EnableAllProjectMcpServers = true;
  settings.EnabledMcpjsonServers = {"db"};
  settings.Hooks = base::RawJson(R"({"Stop": [{"hooks": [{"type": "command", "command": "echo '<done> & ok' > hook-ran.txt", "timeout": 30}]}]})");
  RZ_ASSERT_OK(manager.SaveSettings(settings));
  RZ_ASSERT_OK(manager.AddPermission(std::string("Bash(") + std::string(kStandInCommand) + ")"));
  RZ_ASSERT_OK(manager.AddPermission("Edit(/made-by-tool.txt)"));
  RZ_ASSERT_OK(manager.AddPermission("Read(/src/**)"));
  RZ_ASSERT_OK(manager.AddPermission("Bash(git:*)"));
  RZ_ASSERT_OK(manager.RemovePermission("Bash(git:*)"));

  const std::string debug = RunPrompt("please make a file");
  ASSERT_FALSE(debug.empty()) << "the CLI wrote no debug log";
  EXPECT_THAT(SettingsErrors(debug), ::testing::IsEmpty()) << cliFileText(SettingsFile());
  EXPECT_EQ(cliFileText(work_.path() / "made-by-tool.txt"), "hi\n") << "the allowed command did not run:\n" << last_output_;
  // The hook's command was written with \u003c, \u0026 and \u003e and ran as it reads.
  EXPECT_EQ(cliFileText(work_.path() / "hook-ran.txt"), "<done> & ok\n") << last_output_;
  EXPECT_THAT(cliFileText(SettingsFile()), ::testing::HasSubstr(R"(echo '\u003cdone\u003e \u0026 ok' \u003e hook-ran.txt)"));
}

// The same run tells a file the CLI refuses: the check above would see an error.
TEST_F(SettingsRealCliTest, AnAllowListOfNullIsReportedAsInvalid) {
  work_.Write(".claude/settings.local.json", R"({"permissions": {"allow": null}})");
  const std::string debug = RunPrompt("hello");
  EXPECT_THAT(SettingsErrors(debug), ::testing::Contains(::testing::HasSubstr("permissions.allow")));

  // An emptied list as the manager writes it is fine.
  ClaudeSettingsManager manager(work_.str());
  RZ_ASSERT_OK(manager.SaveSettings(ClaudeSettings{}));
  EXPECT_THAT(SettingsErrors(RunPrompt("hello")), ::testing::IsEmpty()) << cliFileText(SettingsFile());
}

// The per-session settings document, passed on the command line as the session engine does:
// the CLI reports no invalid setting in it and applies its deny and ask rules (and, in a
// sandboxed session, starts under its sandbox, which it refuses to do without one).
TEST_F(SettingsRealCliTest, TheSessionSettingsDocumentLoadsWithoutError) {
  struct Case {
    bool sandboxed;
    std::string_view applied;  // a line of the CLI's debug log
  };
  for (const Case c : {Case{false, "Adding 27 deny rule(s) to destination 'flagSettings'"},
                       Case{true, "Adding 36 deny rule(s) to destination 'flagSettings'"},
                       Case{true, "Adding 2 ask rule(s) to destination 'flagSettings'"}}) {
    SCOPED_TRACE(c.sandboxed);
    const std::string doc = buildClaudeSessionSettings(home_.str(), work_.str(), c.sandboxed, {"github.com"}, {});
    const std::string debug = RunPrompt("hello", {"--settings", doc});
    ASSERT_FALSE(debug.empty()) << "the CLI wrote no debug log";
    std::vector<std::string> errors;
    std::istringstream lines(debug);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("[ERROR]") != std::string::npos && line.find("--settings") != std::string::npos) {
        errors.push_back(line);
      }
    }
    EXPECT_THAT(errors, ::testing::IsEmpty()) << doc;
    EXPECT_THAT(debug, ::testing::HasSubstr(std::string(c.applied)));
  }
}

// The check above sees a document the CLI refuses.
TEST_F(SettingsRealCliTest, AnInvalidSettingsDocumentIsReported) {
  const std::string debug = RunPrompt("hello", {"--settings", R"j({"permissions":{"deny":null}})j"});
  EXPECT_THAT(debug, ::testing::HasSubstr("--settings (inline JSON): permissions.deny"));
}

}  // namespace
}  // namespace rezaza::server::agents

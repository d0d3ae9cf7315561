/*
 * Exercises the search for the `claude` program, its version check and the version parser. The
 * fixture points PATH at an empty temporary folder, and tests link a fake program into that folder
 * or under the temporary home. Environment variables then set the version text and exit status
 * that the fake reports, so one binary plays a good, an old and a failing install. The parser test
 * needs no fixture and works on plain strings.
 */
#include "sdk/claude/transport/find_cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sdk/claude/types/errors.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::sdk::claude::transport {
namespace {

// Compared as a whole with the error message, so a change of wording, spacing or line breaks in
// FindCLI must be repeated here.
const std::string kNotFound =
    "Claude Code not found. Install with:\n"
    "  npm install -g @anthropic-ai/claude-code\n"
    "\n"
    "If already installed locally, try:\n"
    "  export PATH=\"$HOME/node_modules/.bin:$PATH\"\n"
    "\n"
    "Or provide the path via ClaudeAgentOptions:\n"
    "  ClaudeAgentOptions{CLIPath: \"/path/to/claude\"}";

// A home and a PATH of empty folders, and a fake `claude` placed where a test wants it.
class FindCliTest : public ::testing::Test {
 protected:
  // The skip variable gets no value here, so that a setting in the developer's own shell cannot
  // switch off the version check under test.
  FindCliTest() : path_("PATH", bin_.str()), skip_("CLAUDE_AGENT_SDK_SKIP_VERSION_CHECK", std::nullopt) {}

  // Links the fake program at `where`, creating parent folders first, and returns the path as text
  // for comparison with what FindCLI gives.
  std::string Place(const std::filesystem::path& where) {
    std::filesystem::create_directories(where.parent_path());
    std::filesystem::create_symlink(REZAZA_FAKE_CLAUDE, where);
    return where.string();
  }

  testing::TempHome home_;
  // Must stay declared before path_: members are initialised in declaration order, and path_ reads
  // bin_.str().
  testing::TempDir bin_;
  testing::ScopedEnv path_;
  testing::ScopedEnv skip_;
};

TEST_F(FindCliTest, NothingInstalled) {
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, FindCLI());
  EXPECT_TRUE(types::IsCLINotFoundError(err));
  EXPECT_EQ(err.message(), kNotFound);
}

TEST_F(FindCliTest, OnPathFirstThenTheFirstExistingCandidate) {
  testing::ScopedEnv version("FAKE_CLAUDE_VERSION", "2.1.3 (Claude Code)");
  const std::string local = Place(home_.path() / ".local" / "bin" / "claude");
  Place(home_.path() / ".yarn" / "bin" / "claude");
  RZ_ASSERT_OK_AND_ASSIGN(std::string found, FindCLI());
  EXPECT_EQ(found, local);
  // The link under .local still exists, so this second search shows that PATH wins over the
  // candidate folders.
  const std::string on_path = Place(bin_.path() / "claude");
  RZ_ASSERT_OK_AND_ASSIGN(found, FindCLI());
  EXPECT_EQ(found, on_path);
}

TEST_F(FindCliTest, TooOldOnPathFailsEvenWithANewerCandidate) {
  testing::ScopedEnv version("FAKE_CLAUDE_VERSION", "1.9.0 (Claude Code)");
  Place(bin_.path() / "claude");
  Place(home_.path() / ".claude" / "local" / "claude");
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, FindCLI());
  EXPECT_TRUE(types::IsCLINotFoundError(err));
  EXPECT_EQ(err.message(),
            "Claude CLI version 1.9.0 is installed, but version 2.0.0 or higher is required.\n"
            "Please update with:\n"
            "  npm install -g @anthropic-ai/claude-code@latest\n"
            "\n"
            "To skip this check, set:\n"
            "  export CLAUDE_AGENT_SDK_SKIP_VERSION_CHECK=1");
  // Same old version as above, but the search now succeeds, so the variable alone lifts the
  // refusal.
  testing::ScopedEnv skip("CLAUDE_AGENT_SDK_SKIP_VERSION_CHECK", "yes");
  RZ_EXPECT_OK(FindCLI());
}

TEST_F(FindCliTest, AnUnreadableVersionSkipsTheCheck) {
  const std::string cli = Place(bin_.path() / "claude");
  {
    // Output without a version number does not count as too old: the check passes.
    testing::ScopedEnv version("FAKE_CLAUDE_VERSION", "Claude Code, version unknown");
    RZ_EXPECT_OK(CheckCLIVersion(cli));
  }
  // Version 1.0.0 is below the required 2.0.0, so the check can pass only because exit status 4
  // makes the version unreadable. GetCLIVersion itself still reports that failure.
  testing::ScopedEnv version("FAKE_CLAUDE_VERSION", "1.0.0");
  testing::ScopedEnv code("FAKE_CLAUDE_VERSION_EXIT", "4");
  RZ_EXPECT_OK(CheckCLIVersion(cli));
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, GetCLIVersion(cli));
  EXPECT_EQ(err.message(), "failed to get CLI version: exit status 4 (stderr: )");
}

TEST(ParseSemanticVersionTest, Table) {
  struct Case {
    std::string text;
    std::string want;  // "M.m.p" or the error
  };
  // Surrounding whitespace and a leading "v" are accepted, and text after the third number is
  // ignored. A format error quotes the trimmed input, so " 2.1 " is reported as "2.1". Twenty
  // nines do not fit in 64 bits, and the error names the part that overflowed.
  const Case cases[] = {
      {"2.1.3", "2.1.3"},
      {"  v2.0.0\n", "2.0.0"},
      {"2.1.347 (Claude Code)", "2.1.347"},
      {"10.20.30-beta", "10.20.30"},
      {"v", "invalid version format: v"},
      {" 2.1 ", "invalid version format: 2.1"},
      {"x2.1.3", "invalid version format: x2.1.3"},
      {"99999999999999999999.0.0", "invalid major version: 99999999999999999999"},
      {"1.99999999999999999999.0", "invalid minor version: 99999999999999999999"},
  };
  for (const auto& c : cases) {
    auto v = ParseSemanticVersion(c.text);
    std::string got = v ? std::to_string(v->Major) + "." + std::to_string(v->Minor) + "." + std::to_string(v->Patch)
                        : v.error().message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace rezaza::sdk::claude::transport

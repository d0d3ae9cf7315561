#include "policy/always_allow_validation.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "policy_test_support.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

namespace fs = std::filesystem;
using testing::BashPrefixRule;
using testing::DirectoryRule;
using testing::ExactRule;
using testing::PatternRule;

constexpr std::string_view kSentinelPrefix = "unsafe always-allow rule: ";

// The refusalText text after the sentinel's, or "" when accepted.
std::string refusalText(const base::Status& status) {
  if (status.ok()) return "";
  const std::string& text = status.error().message();
  EXPECT_TRUE(IsUnsafeAlwaysAllowRule(status.error())) << text;
  EXPECT_TRUE(text.starts_with(kSentinelPrefix)) << text;
  return text.substr(std::min(text.size(), kSentinelPrefix.size()));
}

TEST(AlwaysAllowValidationTest, Rules) {
  struct Case {
    AlwaysAllowRule rule;
    std::string_view want;
  };
  AlwaysAllowRule unknown_mode = ExactRule("Read", {{"file_path", R"("/x")"}});
  unknown_mode.MatchMode = "fuzzy";
  for (const auto& [rule, want] : std::initializer_list<Case>{
           {ExactRule(" Bash", {{"command", R"("ls")"}}), R"(invalid tool name " Bash")"},
           {ExactRule("Bash\t", {{"command", R"("ls")"}}), R"(invalid tool name "Bash\t")"},
           {BashPrefixRule("git"), ""},
           {PatternRule("Bash(*)", {}), R"-(invalid tool name "Bash(*)")-"},
           {PatternRule("mcp__x__*", {}), R"(invalid tool name "mcp__x__*")"},
           {ExactRule("", {{"a", "1"}}), "rule has no tool"},
           {ExactRule("  ", {{"a", "1"}}), "rule has no tool"},
           {PatternRule("mcp__rezaza-tools__gpu_run", {}),
            "mcp__rezaza-tools__gpu_run runs commands or writes files and always needs your approval"},
           {ExactRule("mcp__rezaza-tools", {{"a", "1"}}),
            "mcp__rezaza-tools runs commands or writes files and always needs your approval"},
           {ExactRule("mcp__rezaza-tools__list_sessions", {{"a", "1"}}), ""},
           {ExactRule("Read", {}), "exact rule for Read has no parameters"},
           {ExactRule("Read", {{"file_path", R"("/etc/hosts")"}}), ""},
           {ExactRule("Read", {{"anything", "[1, 2]"}}), ""},
           {ExactRule("Bash", {{"command", R"("npm test")"}}), ""},
           {ExactRule("Bash", {{"command", R"("  ")"}}), "exact Bash rule has no command"},
           {ExactRule("Bash", {{"command", "5"}}), "exact Bash rule has no command"},
           {ExactRule("Bash", {{"cmd", R"("ls")"}}), "exact Bash rule has no command"},
           {PatternRule("MultiEdit", {}), "MultiEdit can only be allowed for exact calls"},
           {PatternRule("NotebookEdit", {.DirectoryPath = "/x"}), "NotebookEdit can only be allowed for exact calls"},
           {PatternRule("Grep", {}), ""},
           {PatternRule("Glob", {.PathPattern = "*"}), ""},
           {PatternRule("WebFetch", {}), ""},
           {PatternRule("Bash", {}), "Bash rules need a command prefix"},
           {PatternRule("Bash", {.DirectoryPath = "/x"}), "Bash rules need a command prefix"},
           {PatternRule("Edit", {.CommandPrefix = "git"}), "Edit rules need a directory"},
           {BashPrefixRule("bash -c"), R"(Bash prefix "bash -c" would allow any command (bash runs other commands))"},
           {DirectoryRule("Read", "~"), R"(file rule "~" would cover every file; choose a specific directory)"},
           {unknown_mode, R"(unknown match mode "fuzzy")"},
       }) {
    EXPECT_EQ(refusalText(ValidateAlwaysAllowRule(rule)), want) << rule.Tool;
  }
  AlwaysAllowRule no_pattern = DirectoryRule("Write", "/x");
  no_pattern.Pattern.reset();
  EXPECT_EQ(refusalText(ValidateAlwaysAllowRule(no_pattern)), "Write rules need a directory");
}

TEST(AlwaysAllowValidationTest, BashPrefixes) {
  constexpr std::string_view kPlain = "may only contain plain words (letters, digits, spaces and ._/@%+=:,-)";
  struct Case {
    std::string_view prefix;
    std::string want;
  };
  for (const auto& [prefix, want] : std::initializer_list<Case>{
           {"git", ""},
           {"git log --format=%H", ""},
           {"npm run test:unit", ""},
           {"  git status  ", ""},
           {"./scripts/build.sh", ""},
           {"git@host", ""},
           {"", R"(an empty Bash prefix would allow every command; pick a command such as "git" or "npm test")"},
           {" \t ", R"(an empty Bash prefix would allow every command; pick a command such as "git" or "npm test")"},
           {"bash -c", R"(Bash prefix "bash -c" would allow any command (bash runs other commands))"},
           {"/bin/sh", R"(Bash prefix "/bin/sh" would allow any command (/bin/sh runs other commands))"},
           {"sudo apt", R"(Bash prefix "sudo apt" would allow any command (sudo runs other commands))"},
           {"env", R"(Bash prefix "env" would allow any command (env runs other commands))"},
           {"xargs rm", R"(Bash prefix "xargs rm" would allow any command (xargs runs other commands))"},
           {".", R"(Bash prefix "." would allow any command (. runs other commands))"},
           {"./", R"(Bash prefix "./" would allow any command (./ runs other commands))"},
           {"caffeinate -i make", R"(Bash prefix "caffeinate -i make" would allow any command (caffeinate runs other commands))"},
           {"coproc", R"(Bash prefix "coproc" would allow any command (coproc runs other commands))"},
           {"trap", R"(Bash prefix "trap" would allow any command (trap runs other commands))"},
           {"let", R"(Bash prefix "let" would allow any command (let runs other commands))"},
           {"compgen -W", R"(Bash prefix "compgen -W" would allow any command (compgen runs other commands))"},
           {"enable -f", R"(Bash prefix "enable -f" would allow any command (enable runs other commands))"},
           {"setsid", R"(Bash prefix "setsid" would allow any command (setsid runs other commands))"},
           {"flock /tmp/l", R"(Bash prefix "flock /tmp/l" would allow any command (flock runs other commands))"},
           {"/usr/sbin/chroot", R"(Bash prefix "/usr/sbin/chroot" would allow any command (/usr/sbin/chroot runs other commands))"},
           {"..", R"(Bash prefix ".." is not a command name)"},
           {"-", R"(Bash prefix "-" is not a command name)"},
           {"/", R"(Bash prefix "/" is not a command name)"},
           {"FOO=1 make", R"(Bash prefix "FOO=1 make" starts with an environment variable assignment)"},
           {"FOO+=1 make", R"(Bash prefix "FOO+=1 make" starts with an environment variable assignment)"},
           {"ls *", std::string(R"(Bash prefix "ls *" )") + std::string(kPlain)},
           {"git log | head", std::string(R"(Bash prefix "git log | head" )") + std::string(kPlain)},
           {"git\tstatus", std::string(R"(Bash prefix "git\tstatus" )") + std::string(kPlain)},
           {"git \"x\"", std::string(R"(Bash prefix "git \"x\"" )") + std::string(kPlain)},
           {"gi\xC3\xB6t", std::string("Bash prefix \"gi\xC3\xB6t\" ") + std::string(kPlain)},
       }) {
    EXPECT_EQ(refusalText(ValidateBashPrefix(prefix)), want) << prefix;
  }
}

class DirectoryScopeTest : public ::testing::Test {
 protected:
  DirectoryScopeTest()
      : root_(fs::canonical(tmp_.path())), home_(root_ / "Users/me"), home_env_("HOME", home_.string()) {
    fs::create_directories(home_ / "projects/app");
  }

  rezaza::testing::TempDir tmp_;
  fs::path root_;
  fs::path home_;
  rezaza::testing::ScopedEnv home_env_;
};

TEST_F(DirectoryScopeTest, Refusals) {
  const std::string users = (root_ / "Users").string();
  const std::string me_all = (home_ / "**").string();
  testing::Symlink("/", root_ / "to-root");
  testing::Symlink(home_, root_ / "to-home");
  testing::Symlink(root_ / "Users", root_ / "to-users");
  const std::string to_root = (root_ / "to-root").string();
  const std::string to_home = (root_ / "to-home/").string();
  const std::string to_users = (root_ / "to-users").string();
  struct Case {
    std::string dir;
    std::string want;
  };
  for (const auto& [dir, want] : std::initializer_list<Case>{
           {"~", R"(file rule "~" would cover every file; choose a specific directory)"},
           {"~/", R"(file rule "~/" would cover every file; choose a specific directory)"},
           {"~/**", R"(file rule "~/**" would cover every file; choose a specific directory)"},
           {".", R"(file rule "." would cover every file; choose a specific directory)"},
           {"/", R"(file rule "/" would cover every file; choose a specific directory)"},
           {"/**", R"(file rule "/**" would cover every file; choose a specific directory)"},
           {"", R"(file rule "" would cover every file; choose a specific directory)"},
           {"/..", R"(file rule "/.." would cover the whole filesystem)"},
           {users, "file rule \"" + users + "\" would cover your whole home directory"},
           {me_all, "file rule \"" + me_all + "\" would cover your whole home directory"},
           {"~/projects/..", R"(file rule "~/projects/.." would cover your whole home directory)"},
           {to_home, "file rule \"" + to_home + "\" would cover your whole home directory"},
           {to_users, "file rule \"" + to_users + "\" would cover your whole home directory"},
           {to_root, "file rule \"" + to_root + "\" would cover the whole filesystem"},
           {"projects/x", R"(file rule "projects/x": directory must be an absolute path)"},
           {"/tmp/*.log", R"(file rule "/tmp/*.log" must be a plain directory without wildcards)"},
           {"/tmp/a?", R"(file rule "/tmp/a?" must be a plain directory without wildcards)"},
           {"/tmp/[ab]", R"(file rule "/tmp/[ab]" must be a plain directory without wildcards)"},
           {"~/projects/app/**", ""},
           {(home_ / "projects").string(), ""},
           {"/srv/data", ""},
       }) {
    EXPECT_EQ(refusalText(ValidateDirectoryScope(dir)), want) << dir;
  }
}

// A home directory reached through a link counts as the home directory too.
TEST_F(DirectoryScopeTest, HomeThroughLink) {
  testing::Symlink(home_, root_ / "home-link");
  rezaza::testing::ScopedEnv linked_home("HOME", (root_ / "home-link").string());
  EXPECT_EQ(refusalText(ValidateDirectoryScope(home_.string())),
            "file rule \"" + home_.string() + "\" would cover your whole home directory");
  EXPECT_EQ(refusalText(ValidateDirectoryScope((home_ / "projects").string())), "");
}

TEST_F(DirectoryScopeTest, WithoutHome) {
  rezaza::testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(refusalText(ValidateDirectoryScope("~/x")), R"(file rule "~/x": $HOME is not defined)");
  EXPECT_EQ(refusalText(ValidateDirectoryScope((root_ / "Users").string())), "");
}

TEST(AlwaysAllowValidationTest, SanitizeKeepsValidRulesInOrder) {
  testing::LogCapture log;
  std::vector<AlwaysAllowRule> rules = {BashPrefixRule("git", "git"), BashPrefixRule("sh", "shell"),
                                        BashPrefixRule("npm test", "npm")};
  const std::vector<AlwaysAllowRule> kept = SanitizeAlwaysAllowRules(rules, "stored session s1");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Description, "git");
  EXPECT_EQ(kept[1].Description, "npm");
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{
                "⚠️ Ignoring unsafe always-allow rule from stored session s1 (tool=Bash, desc=\"shell\"): "
                "unsafe always-allow rule: Bash prefix \"sh\" would allow any command (sh runs other commands)"});
  EXPECT_TRUE(SanitizeAlwaysAllowRules({}, "new session x").empty());
}

TEST(AlwaysAllowValidationTest, Sentinel) {
  EXPECT_EQ(ErrUnsafeAlwaysAllowRule().message(), "unsafe always-allow rule");
  EXPECT_TRUE(IsUnsafeAlwaysAllowRule(base::Wrap(internal::unsafeRule("x {}", 1), "ctx")));
  EXPECT_EQ(internal::unsafeRule("x {}", 1).message(), "unsafe always-allow rule: x 1");
  EXPECT_FALSE(IsUnsafeAlwaysAllowRule(base::Error("unsafe always-allow rule: x")));
}

}  // namespace
}  // namespace rezaza::server::agents

/*
 * Checks when a stored rule lets a tool call through without asking, and above all when it must
 * not. Calls go in as JSON tool inputs, either against a list of rules, where the first match
 * decides, or against one rule through MatchesRule. Shell prefixes and path patterns are tested on
 * text alone, while directory rules run on a real temporary tree with its own HOME, because their
 * answers depend on symbolic links on disk. LogCapture collects the messages, which several tests
 * compare word for word.
 */
#include "policy/always_allow_rules.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "policy_test_support.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

namespace fs = std::filesystem;
using testing::BashPrefixRule;
using testing::DirectoryRule;
using testing::ExactRule;
using testing::PatternRule;
using testing::Symlink;

// Text that does not parse marks the test as failed and yields a default value, so the caller can
// still finish.
base::json::Value ruleInput(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : base::json::Value();
}

// Builds the object directly, so quotes and newlines in a command need no JSON escaping.
base::json::Value bashInput(std::string_view command) {
  base::json::Value v = base::json::Value::object();
  v["command"] = std::string(command);
  return v;
}

// The path is passed on as written: ".." parts and even a NUL byte reach the matcher unchanged.
base::json::Value filePathInput(const fs::path& path) {
  base::json::Value v = base::json::Value::object();
  v["file_path"] = path.string();
  return v;
}

TEST(AlwaysAllowRulesTest, FirstMatchInStoredOrderWins) {
  testing::LogCapture log;
  // The second rule is broader than the third and both cover "git status"; the broader one wins
  // because it is stored first.
  const std::vector<AlwaysAllowRule> rules = {BashPrefixRule("npm test", "npm"), BashPrefixRule("git", "any git"),
                                              BashPrefixRule("git status", "git status")};
  const RuleMatch match = CheckAlwaysAllowRules(rules, "Bash", bashInput("git status"));
  EXPECT_TRUE(match.matched);
  EXPECT_EQ(match.description, "any git");
  // Six lines are expected: one opening line, two for each of the two rules examined, and the
  // approval.
  const std::vector<std::string> infos = log.infos();
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.front(), "🔍 CheckAlwaysAllowRules: checking 3 rules for tool Bash");
  EXPECT_EQ(infos[1], "  Rule 0: tool=Bash, mode=pattern, desc=npm");
  EXPECT_EQ(infos[2], "    Pattern: cmd_prefix=npm test, dir_path=<nil>, path_pattern=<nil>");
  EXPECT_EQ(infos.back(), "✅ AUTO-APPROVED via always-allow rule: Bash (rule: any git, mode: pattern)");
  // The third rule is never looked at.
  EXPECT_EQ(infos.size(), 6u);

  const RuleMatch none = CheckAlwaysAllowRules(rules, "Bash", bashInput("ls"));
  EXPECT_FALSE(none.matched);
  EXPECT_EQ(none.description, "");
  // The capture still holds the first call's lines, so the last entry is the one that belongs to
  // this call.
  EXPECT_EQ(log.infos().back(), "❌ No matching rule found");
}

TEST(AlwaysAllowRulesTest, ToolNameMustBeExact) {
  EXPECT_FALSE(MatchesRule(PatternRule("bash", {.CommandPrefix = "git"}), "Bash", bashInput("git status")));
  EXPECT_TRUE(MatchesRule(BashPrefixRule("git"), "Bash", bashInput("git status")));
  EXPECT_FALSE(MatchesRule(BashPrefixRule("git"), "bash", bashInput("git status")));
}

TEST(AlwaysAllowRulesTest, ExactParameters) {
  // Parameter values are raw JSON text, which is why the string carries its own quotes inside the
  // literal.
  const AlwaysAllowRule rule = ExactRule("Bash", {{"command", R"("npm test")"}});
  EXPECT_TRUE(MatchesRule(rule, "Bash", ruleInput(R"({"command": "npm test"})")));
  // An exact rule covers the complete input: an additional parameter refuses the call just as a
  // changed or missing one does.
  EXPECT_FALSE(MatchesRule(rule, "Bash", ruleInput(R"({"command": "npm test", "timeout": 5})")));
  EXPECT_FALSE(MatchesRule(rule, "Bash", ruleInput(R"({"command": "npm test "})")));
  EXPECT_FALSE(MatchesRule(rule, "Bash", ruleInput(R"({})")));
  EXPECT_FALSE(MatchesRule(rule, "Bash", ruleInput(R"("npm test")")));

  // Key order does not matter at any level; numbers compare by value, as Go's float64.
  const AlwaysAllowRule nested = ExactRule("mcp__x__y", {{"a", R"({"x": 1, "y": [2, {"q": 1, "p": 0}]})"}, {"n", "5"}});
  EXPECT_TRUE(MatchesRule(nested, "mcp__x__y", ruleInput(R"({"n": 5.0, "a": {"y": [2, {"p": 0, "q": 1e0}], "x": 1}})")));
  // Unlike object keys, array elements must keep their order.
  EXPECT_FALSE(MatchesRule(nested, "mcp__x__y", ruleInput(R"({"n": 5, "a": {"y": [{"p": 0, "q": 1}, 2], "x": 1}})")));
  // The string "5" does not equal the number 5.
  EXPECT_FALSE(MatchesRule(nested, "mcp__x__y", ruleInput(R"({"n": "5", "a": {"y": [2, {"p": 0, "q": 1}], "x": 1}})")));
}

TEST(AlwaysAllowRulesTest, BashPrefix) {
  testing::LogCapture log;
  struct Case {
    std::string_view prefix, command;
    bool covered;
  };
  // Prefix and command are compared word by word after quotes are removed. So git "status" is
  // covered by "git status", while "npm tests" is not covered by "npm test". Chained commands,
  // substitutions, leading assignments and unquoted wildcards are refused even when the first
  // words agree.
  for (auto [prefix, command, covered] : std::initializer_list<Case>{
           {"git status", "git status", true},
           {"git status", "git  status -s", true},
           {"git status", R"(git "status")", true},
           {"git status", R"(git 'status' "--short")", true},
           {"  git   status ", "git status", true},
           {"git status", "git status && rm -rf x", false},
           {"git status", "git status; ls", false},
           {"git status", "FOO=1 git status", false},
           {"git status", "git $(echo status)", false},
           {"git status", "git stat", false},
           {"git status", "git", false},
           {"git status", "git status\nrm -rf x", false},
           {"npm test", "npm tests", false},
           {"npm test", "npm test -- --watch", true},
           {"tar -cf", "tar -cf a.tar *", false},
           {"sh", "sh -c id", false},  // an unsafe prefix covers nothing
           {"./run.sh", "./run.sh --fast", true},
       }) {
    EXPECT_EQ(internal::bashCommandMatchesPrefix(prefix, command), covered) << prefix << " / " << command;
  }
  // These refusals are silent, the unsafe prefix "sh" included.
  EXPECT_TRUE(log.warnings().empty());
}

TEST(AlwaysAllowRulesTest, BashPrefixRefusesCommandsThatRunOtherCode) {
  testing::LogCapture log;
  EXPECT_FALSE(MatchesRule(BashPrefixRule("git"), "Bash", bashInput("git -c core.pager=x log")));
  // Comparing the whole list shows that the refusal logged exactly one warning, giving the rule,
  // the command and the reason.
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{"⚠️ Bash prefix rule \"git\" does not cover \"git -c core.pager=x log\": "
                                     "git -c sets config that can run commands (core.pager, alias.*, "
                                     "core.sshCommand, ...)"});
  // The words match the prefix, but -exec makes find start another program; the same prefix still
  // covers a plain search.
  EXPECT_FALSE(MatchesRule(BashPrefixRule("find"), "Bash", bashInput("find . -exec rm '{}' +")));
  EXPECT_TRUE(MatchesRule(BashPrefixRule("find"), "Bash", bashInput("find . -name '*.go'")));
  // The e flag of GNU sed's s command runs the result of the substitution as a shell command.
  EXPECT_FALSE(MatchesRule(BashPrefixRule("sed"), "Bash", bashInput("sed -i 's/a/b/e' f")));
}

TEST(AlwaysAllowRulesTest, MissingOrNonTextInputs) {
  EXPECT_FALSE(MatchesRule(BashPrefixRule("git"), "Bash", ruleInput(R"({"command": ["git"]})")));
  EXPECT_FALSE(MatchesRule(BashPrefixRule("git"), "Bash", ruleInput(R"({})")));
  EXPECT_FALSE(MatchesRule(BashPrefixRule("git"), "Bash", ruleInput("null")));
  EXPECT_FALSE(MatchesRule(DirectoryRule("Read", "/srv"), "Read", ruleInput(R"({"file_path": 1})")));
  // "*" does not reach WebFetch with an empty input, although the same pattern accepts an empty
  // input for Glob and Grep.
  EXPECT_FALSE(MatchesRule(PatternRule("WebFetch", {.PathPattern = "*"}), "WebFetch", ruleInput(R"({})")));
  // A pattern rule with no part set covers nothing; it does not mean "anything".
  EXPECT_FALSE(MatchesRule(PatternRule("Glob", {}), "Glob", ruleInput(R"({"pattern": "x"})")));
}

TEST(AlwaysAllowRulesTest, GlobAndGrep) {
  const AlwaysAllowRule glob = PatternRule("Glob", {.PathPattern = "src/*"});
  // For Glob the trailing "*" covers whatever follows "src/", further slashes included, because
  // the input is itself a pattern and not a path.
  EXPECT_TRUE(MatchesRule(glob, "Glob", ruleInput(R"({"pattern": "src/**/*.ts"})")));
  // The "*" may also stand for nothing at all.
  EXPECT_TRUE(MatchesRule(glob, "Glob", ruleInput(R"({"pattern": "src/"})")));
  EXPECT_FALSE(MatchesRule(glob, "Glob", ruleInput(R"({"pattern": "lib/x"})")));
  // Glob rules look at "pattern"; a matching "path" does not make up for its absence.
  EXPECT_FALSE(MatchesRule(glob, "Glob", ruleInput(R"({"path": "src"})")));
  const AlwaysAllowRule glob_all = PatternRule("Glob", {.PathPattern = "*"});
  // A bare "*" accepts the call even when the field it would be compared with is missing.
  EXPECT_TRUE(MatchesRule(glob_all, "Glob", ruleInput(R"({})")));

  const AlwaysAllowRule grep = PatternRule("Grep", {.PathPattern = "src/*.go"});
  EXPECT_TRUE(MatchesRule(grep, "Grep", ruleInput(R"({"path": "src/a.go", "pattern": "x"})")));
  EXPECT_FALSE(MatchesRule(grep, "Grep", ruleInput(R"({"path": "src/x/a.go"})")));  // "*" stops at "/"
  EXPECT_FALSE(MatchesRule(grep, "Grep", ruleInput(R"({"path": "src/a.go.bak"})")));
  EXPECT_FALSE(MatchesRule(grep, "Grep", ruleInput(R"({"pattern": "x"})")));
  // "[ab]" takes the "a" and "?" takes the "x".
  EXPECT_TRUE(MatchesRule(PatternRule("Grep", {.PathPattern = "src/[ab]?.go"}), "Grep", ruleInput(R"({"path": "src/ax.go"})")));
  // An unclosed bracket makes the pattern invalid, and an invalid pattern matches nothing.
  EXPECT_FALSE(MatchesRule(PatternRule("Grep", {.PathPattern = "src/[a"}), "Grep", ruleInput(R"({"path": "src/a"})")));
  EXPECT_TRUE(MatchesRule(PatternRule("Grep", {.PathPattern = "*"}), "Grep", ruleInput(R"({})")));

  // ".." would leave the covered folder.
  EXPECT_FALSE(MatchesRule(PatternRule("Grep", {.PathPattern = "/work/repo/*"}), "Grep",
                           ruleInput(R"({"path": "/work/repo/.."})")));
  EXPECT_FALSE(MatchesRule(glob, "Glob", ruleInput(R"({"pattern": "src/../../home/*"})")));
  // "..x" is an ordinary name; only a whole ".." part is refused.
  EXPECT_TRUE(MatchesRule(PatternRule("Grep", {.PathPattern = "/work/repo/*"}), "Grep",
                          ruleInput(R"({"path": "/work/repo/..x"})")));
}

class DirectoryRulesTest : public ::testing::Test {
 protected:
  // The root is made canonical first, so a temporary directory that is itself reached through a
  // link does not distort the comparisons. HOME points into the tree, which keeps the "~" rules
  // off the real home directory.
  DirectoryRulesTest()
      : root_(fs::canonical(tmp_.path())), home_env_("HOME", (root_ / "home").string()), repo_(root_ / "work/repo") {
    fs::create_directories(root_ / "home");
    fs::create_directories(repo_ / ".git/hooks");
    fs::create_directories(repo_ / "a");
    fs::create_directories(root_ / "outside");
    tmp_.Write("work/repo/a/b.txt", "x");
    tmp_.Write("work/repo/.git/config", "[core]");
  }

  // Passes the rule's own tool name, so the result depends on the path alone.
  bool Matches(const AlwaysAllowRule& rule, const fs::path& file) {
    return MatchesRule(rule, rule.Tool, filePathInput(file));
  }

  // Members are initialised in this order, and root_ needs tmp_, while home_env_ and repo_ need
  // root_. Reordering them would use a member before it is built.
  rezaza::testing::TempDir tmp_;
  fs::path root_;
  rezaza::testing::ScopedEnv home_env_;
  fs::path repo_;
};

TEST_F(DirectoryRulesTest, ReadInsideDirectory) {
  const AlwaysAllowRule read = DirectoryRule("Read", (repo_ / "**").string());
  EXPECT_TRUE(Matches(read, repo_ / "a/b.txt"));
  EXPECT_TRUE(Matches(read, repo_));
  // The file need not exist, since a tool may name a path that is yet to be created.
  EXPECT_TRUE(Matches(read, repo_ / "not/yet/there.txt"));
  EXPECT_TRUE(Matches(read, repo_ / ".git/config"));
  EXPECT_FALSE(Matches(read, "a/b.txt"));
  // "repo2" begins with the text "repo" but is a sibling directory, so a comparison of plain
  // string prefixes would be wrong here.
  EXPECT_FALSE(Matches(read, root_ / "work/repo2/x"));
  EXPECT_FALSE(MatchesRule(read, "Read", filePathInput((repo_ / "../../outside").string())));
  EXPECT_FALSE(MatchesRule(read, "Read", filePathInput(repo_.string() + "/../etc/passwd")));
  // System calls stop at a NUL byte, so the path that was checked could differ from the one that
  // gets opened.
  std::string with_nul = repo_.string() + "/a";
  with_nul.push_back('\0');
  with_nul += "b";
  EXPECT_FALSE(MatchesRule(read, "Read", filePathInput(with_nul)));
  EXPECT_FALSE(MatchesRule(read, "Read", filePathInput("")));
}

TEST_F(DirectoryRulesTest, TildeDirectory) {
  fs::create_directories(root_ / "home/projects/app");
  // "~" is expanded in the rule as well as in the input, so either spelling of the path meets the
  // other.
  const AlwaysAllowRule read = DirectoryRule("Read", "~/projects/app/**");
  EXPECT_TRUE(MatchesRule(read, "Read", filePathInput("~/projects/app/main.go")));
  EXPECT_TRUE(Matches(read, root_ / "home/projects/app/main.go"));
  EXPECT_FALSE(MatchesRule(read, "Read", filePathInput("~/projects/other")));
}

TEST_F(DirectoryRulesTest, EditAndWriteNeverReachIntoGit) {
  // Neither link has ".git" in its name, so the ban must hold for the resolved path and not just
  // for the text that was given.
  Symlink(repo_ / ".git/hooks", repo_ / "hooks");
  Symlink(repo_ / ".git/hooks/pre-commit", repo_ / "new-hook");  // points to a missing file
  for (std::string tool : {"Edit", "Write"}) {
    const AlwaysAllowRule rule = DirectoryRule(tool, repo_.string());
    EXPECT_TRUE(Matches(rule, repo_ / "a/b.txt")) << tool;
    EXPECT_FALSE(Matches(rule, repo_ / ".git/config")) << tool;
    // Case is ignored because some file systems treat .GIT and .git as the same directory.
    EXPECT_FALSE(Matches(rule, repo_ / ".GIT/hooks/x")) << tool;
    EXPECT_FALSE(Matches(rule, repo_ / "a/.Git")) << tool;
    EXPECT_FALSE(Matches(rule, repo_ / "hooks/pre-commit")) << tool;
    EXPECT_FALSE(Matches(rule, repo_ / "new-hook")) << tool;
    // The ban applies to a path part named exactly ".git", not to names that begin with it.
    EXPECT_TRUE(Matches(rule, repo_ / ".gitignore")) << tool;
  }
  // Naming .git itself as the rule's directory does not lift the ban.
  const AlwaysAllowRule inside_git = DirectoryRule("Edit", (repo_ / ".git").string());
  EXPECT_FALSE(Matches(inside_git, repo_ / ".git/config"));
  EXPECT_TRUE(Matches(DirectoryRule("Read", repo_.string()), repo_ / "hooks/pre-commit.sample"));
}

TEST_F(DirectoryRulesTest, SymbolicLinksAreResolvedOnBothSides) {
  Symlink(repo_, root_ / "link-repo");
  Symlink(root_ / "outside", repo_ / "out");
  Symlink(root_ / "outside/new.txt", repo_ / "escape");  // its target does not exist yet
  // With this link, repo/a/up/../b.txt is root/b.txt to the system. Cancelling "up/.." as text
  // would give repo/a/b.txt, which lies inside the rule's directory.
  Symlink(root_ / "outside", repo_ / "a/up");

  const AlwaysAllowRule via_link = DirectoryRule("Write", (root_ / "link-repo").string());
  EXPECT_TRUE(Matches(via_link, repo_ / "a/b.txt"));
  const AlwaysAllowRule direct = DirectoryRule("Write", repo_.string());
  EXPECT_TRUE(Matches(direct, root_ / "link-repo/a/b.txt"));
  EXPECT_TRUE(Matches(direct, root_ / "link-repo/new/dir/file.txt"));  // resolved parent plus the missing tail

  EXPECT_FALSE(Matches(direct, repo_ / "out/x.txt"));
  EXPECT_FALSE(Matches(direct, repo_ / "escape"));
  // "up/.." is the parent of the link's target for the system, not repo/a.
  EXPECT_FALSE(MatchesRule(direct, "Write", filePathInput(repo_.string() + "/a/up/../b.txt")));
}

// A rule stored while it was safe approves nothing once a link makes it unsafe.
TEST_F(DirectoryRulesTest, RuleThatBecameUnsafeIsNotMatched) {
  fs::create_directories(root_ / "projects/p1");
  Symlink(root_ / "projects/p1", root_ / "current");
  // The rule stores the path of the link, not of its target, so what it covers depends on where
  // the link leads at the time of each match.
  const AlwaysAllowRule rule = DirectoryRule("Read", (root_ / "current").string(), "current project");
  const fs::path file = root_ / "home/.ssh/id_ed25519";
  tmp_.Write("home/.ssh/id_ed25519", "key");
  tmp_.Write("projects/p1/x.txt", "x");
  EXPECT_TRUE(Matches(rule, root_ / "current/x.txt"));

  testing::LogCapture log;
  // The link now leads to the home directory while the rule's text is unchanged, so the danger
  // shows only if the directory is resolved again on each match.
  Symlink(root_ / "home", root_ / "current");
  // Tried by its real path here and through the link next; both have to be refused.
  EXPECT_FALSE(Matches(rule, file));
  EXPECT_FALSE(Matches(rule, root_ / "current/.ssh/id_ed25519"));
  ASSERT_FALSE(log.warnings().empty());
  EXPECT_EQ(log.warnings().front(),
            "⚠️ Ignoring unsafe always-allow rule (tool=Read, desc=\"current project\"): unsafe always-allow rule: "
            "file rule \"" + (root_ / "current").string() + "\" would cover your whole home directory");
}

TEST_F(DirectoryRulesTest, UnsafeStoredRulesMatchNothing) {
  testing::LogCapture log;
  for (std::string dir : {"~", "/"}) {
    const AlwaysAllowRule rule = DirectoryRule("Read", dir, "everything");
    EXPECT_FALSE(Matches(rule, root_ / "home/x")) << dir;
    EXPECT_FALSE(Matches(rule, "/etc/passwd")) << dir;
  }
  const std::vector<std::string> warnings = log.warnings();
  // Two directories times two files: each refused check logs its own warning, repeated or not.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0],
            "⚠️ Ignoring unsafe always-allow rule (tool=Read, desc=\"everything\"): unsafe always-allow rule: "
            "file rule \"~\" would cover every file; choose a specific directory");
  // A stored rule for one of the program's own tools is never matched either.
  EXPECT_FALSE(MatchesRule(ExactRule("mcp__rezaza-tools__gpu_run", {{"a", "1"}}), "mcp__rezaza-tools__gpu_run",
                           ruleInput(R"({"a": 1})")));
}

}  // namespace
}  // namespace rezaza::server::agents

/*
 * Tables of shell command lines pin down where RewriteCommand puts its prefix and which lines it
 * must return untouched. The ShellScan tests cover the lower-level functions: cutting a line at
 * separators, splitting it into words and finding the command name in a word. A line that is split
 * and joined again must equal the input.
 */
#include "sdk/claude/middleware/rtk/rewrite.h"

#include <gtest/gtest.h>

#include "sdk/claude/middleware/rtk/shell_scan.h"

namespace rezaza::sdk::claude::middleware::rtk {
namespace {

TEST(RewriteCommandTest, RewritesKnownCommands) {
  struct Case {
    std::string_view in, want;
  };
  // The prefix goes after assignments and wrappers with their options, so "nice -n 5 ls" steps
  // over "-n 5". A single & does not split, which leaves the ls behind it alone. Blanks between
  // the words of a rewritten command shrink to one space; those around it stay.
  const Case cases[] = {
      {"git status && npm test", "rtk git status && rtk npm test"},
      {"echo hi | grep h", "echo hi | rtk grep h"},
      {"FOO=1 sudo -u root git push", "FOO=1 sudo -u root rtk git push"},
      {"nice -n 5 ls", "nice -n 5 rtk ls"},
      {"sudo -n git status", "sudo -n rtk git status"},
      {"/usr/bin/git log", "rtk /usr/bin/git log"},
      {"\"git\" log", "rtk \"git\" log"},
      {"git fetch & ls", "rtk git fetch & ls"},
      {"git   status", "rtk git status"},
      {"  git status  ;  ls -la ", "  rtk git status  ;  rtk ls -la "},
      {"ls;", "rtk ls;"},
      {"make build || cargo test", "make build || rtk cargo test"},
      {"env FOO=1 git diff", "env FOO=1 rtk git diff"},
      {"git commit -m 'a && b'", "rtk git commit -m 'a && b'"},
      {"cat a\tb", "rtk cat a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteCommand({}, c.in), c.want) << c.in;
}

TEST(RewriteCommandTest, LeavesOtherCommandsByteForByte) {
  // Parentheses, quotes, backquotes and an escaped separator hide the git inside them. The last
  // line keeps its double blanks because nothing in it is rewritten.
  for (std::string_view in : {"make build", "rtk git status", "(cd x && git status)", "echo 'a && b'",
                              "echo \"x; git status\"", "echo `git status`", "echo a\\;git status", "", "   ",
                              "FOO=1", "sudo -u root", "make   build  ;  echo"}) {
    EXPECT_EQ(RewriteCommand({}, in), in) << in;
  }
}

TEST(RewriteCommandTest, UltraCompactAndBlockedAndOwnCommands) {
  EXPECT_EQ(RewriteCommand({.ultra_compact = true}, "git status && npm test"), "rtk -u git status && rtk -u npm test");
  EXPECT_EQ(RewriteCommand({.ultra_compact = true}, "rtk -u git status"), "rtk -u git status");

  RewriteRules blocked;
  blocked.blocked = {"npm"};
  EXPECT_EQ(RewriteCommand(blocked, "git status && npm test"), "rtk git status && npm test");

  // An option's argument is only stepped over when it is not a known command itself.
  RewriteRules own{.binary = "/opt/bin/rtk", .commands = {"make"}};
  EXPECT_EQ(RewriteCommand(own, "sudo -u make install"), "sudo -u /opt/bin/rtk make install");
  // Plain rtk counts as already prefixed even though binary is /opt/bin/rtk.
  EXPECT_EQ(RewriteCommand(own, "rtk make"), "rtk make");
  // A list of own commands replaces the built-in one, so git is no longer known.
  EXPECT_EQ(RewriteCommand(own, "git status"), "git status");
}

TEST(ShellScanTest, SplitsOnlyAtUnquotedSeparators) {
  struct Case {
    std::string_view in;
    std::vector<std::string> segments, separators;
  };
  // There is one more segment than there are separators, and segments may be empty: "a|||b" is
  // read as || then |, with nothing between. A stray ")" does not stop later splitting.
  const Case cases[] = {
      {"a&&b||c;d|e", {"a", "b", "c", "d", "e"}, {"&&", "||", ";", "|"}},
      {"a & b", {"a & b"}, {}},
      {"'a;b'|\"c|d\"", {"'a;b'", "\"c|d\""}, {"|"}},
      {"(a;b) ; c", {"(a;b) ", " c"}, {";"}},
      {"a\\;b", {"a\\;b"}, {}},
      {";", {"", ""}, {";"}},
      {"a|||b", {"a", "", "b"}, {"||", "|"}},
      {"echo \"`a;b`\";c", {"echo \"`a;b`\"", "c"}, {";"}},
      {"x) ; y", {"x) ", " y"}, {";"}},
  };
  for (const auto& c : cases) {
    Segments parts = SplitSegments(c.in);
    EXPECT_EQ(parts.segments, c.segments) << c.in;
    EXPECT_EQ(parts.separators, c.separators) << c.in;
    EXPECT_EQ(JoinSegments(parts), c.in);
  }
}

TEST(ShellScanTest, WordsAndCommandWords) {
  EXPECT_EQ(Tokenize(" a  'b c'\t\"d\\\" e\" f\\ g "),
            (std::vector<std::string>{"a", "'b c'", "\"d\\\" e\"", "f\\ g"}));
  struct Case {
    std::string_view token, word;
  };
  // Surrounding quotes go first, then everything up to the last slash. An empty token stays empty,
  // but an empty pair of quotes gives ".".
  for (auto [token, word] : {Case{"", ""}, Case{"git", "git"}, Case{"/usr/bin/git", "git"}, Case{"'git'", "git"},
                             Case{"\"/x/ls/\"", "ls"}, Case{"///", "/"}, Case{"''", "."}, Case{"a/b\\ c", "b\\ c"}}) {
    EXPECT_EQ(CommandWord(token), word) << token;
  }
  // The name ends at the first =, so "a1_B=2=3" has the value "2=3".
  for (std::string_view yes : {"A=1", "_x=", "a1_B=2=3"}) EXPECT_TRUE(IsEnvAssignment(yes)) << yes;
  for (std::string_view no : {"=1", "1A=2", "A-B=1", "AB", "a.b=1"}) EXPECT_FALSE(IsEnvAssignment(no)) << no;
}

}  // namespace
}  // namespace rezaza::sdk::claude::middleware::rtk

// The git and gh runner against the real git and small stand-in scripts.
#include "git/git_runner.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "git/git_path.h"
#include "git/github_host.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::git {
namespace {

namespace fs = std::filesystem;
using rezaza::testing::ScopedEnv;
using rezaza::testing::TempDir;

// An executable script named `name` in `dir`.
void writeScript(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

TEST(RunGitTest, RunsInTheFolderWithQuotedPathsOffAndSplitsOrCombinesStreams) {
  TempDir dir;
  auto init = RunGit({.dir = dir.str(), .args = {"init", "-q"}});
  RZ_ASSERT_OK(init.status);
  EXPECT_TRUE(init.exited);
  dir.Write("caf\xc3\xa9.txt", "x\n");
  auto status = RunGit({.dir = dir.str(), .args = {"status", "--porcelain"}});
  RZ_ASSERT_OK(status.status);
  EXPECT_EQ(status.out, "?? caf\xc3\xa9.txt\n");  // not "caf\303\251.txt" in quotes

  // A failure exits by itself with its message on stderr, or inside stdout when combined.
  TempDir outside;
  auto split = RunGit({.dir = outside.str(), .args = {"rev-parse", "--git-dir"}});
  EXPECT_FALSE(split.status.ok());
  EXPECT_TRUE(split.started);
  EXPECT_TRUE(split.exited);
  EXPECT_NE(split.err.find("not a git repository"), std::string::npos) << split.err;
  EXPECT_EQ(split.out, "");
  auto combined = RunGit({.dir = outside.str(), .args = {"rev-parse", "--git-dir"}, .streams = Streams::kCombined});
  EXPECT_NE(combined.out.find("not a git repository"), std::string::npos) << combined.out;
  EXPECT_EQ(combined.err, "");
}

TEST(RunGitTest, AFolderThatIsGoneNeverStartsGit) {
  TempDir dir;
  auto run = RunGit({.dir = (dir.path() / "gone").string(), .args = {"status"}});
  EXPECT_FALSE(run.status.ok());
  EXPECT_FALSE(run.started);
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.status.error().message(), "chdir " + (dir.path() / "gone").string() + ": no such file or directory");
}

class RunGHTest : public ::testing::Test {
 protected:
  void SetUp() override { path_.emplace("PATH", bin_.str() + ":/usr/bin:/bin"); }
  TempDir bin_;
  std::optional<ScopedEnv> path_;
};

TEST_F(RunGHTest, GHRunsWithoutPromptsAndWithStdinClosed) {
  writeScript(bin_.path(), "gh", "echo \"prompt=$GH_PROMPT_DISABLED\"\ncat\necho \"args=$*\"\n");
  EXPECT_TRUE(HaveGH());
  auto run = RunGH({.args = {"pr", "view", "x"}});
  RZ_ASSERT_OK(run.status);
  // `cat` sees end of input at once instead of waiting on ours.
  EXPECT_EQ(run.out, "prompt=1\nargs=pr view x\n");
}

TEST_F(RunGHTest, AToolThatNeverExitsIsKilledWithItsChildrenAtTheDeadline) {
  // The stand-in's own child holds the pipe too: the whole group goes.
  writeScript(bin_.path(), "gh", "sleep 30 &\nsleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  auto run = RunGH({.args = {"pr", "view", "x"}, .timeout = std::chrono::milliseconds(300)});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(run.status.ok());
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.exited);
  EXPECT_TRUE(base::IsDeadlineExceeded(run.status.error())) << run.status.error().message();
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(RunGHTest, OutputPastTheCapFailsTheRun) {
  writeScript(bin_.path(), "gh", "head -c 40000000 /dev/zero\n");
  // A time limit well past what reading the cap takes on a loaded machine.
  auto run = RunGH({.args = {}, .timeout = std::chrono::seconds(120)});
  EXPECT_FALSE(run.status.ok());
  EXPECT_FALSE(run.exited);
  EXPECT_NE(run.status.error().message().find("exceeds"), std::string::npos) << run.status.error().message();
}

TEST_F(RunGHTest, NoGHOnThePath) {
  path_.emplace("PATH", bin_.str());
  EXPECT_FALSE(HaveGH());
  auto run = RunGH({.args = {"pr", "view", "x"}});
  EXPECT_FALSE(run.status.ok());
  EXPECT_FALSE(run.started);
}

TEST(UnquoteGitPathTest, UndoesGitsCQuotingOnly) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{"plain.txt", "plain.txt"}, Case{"with space.txt", "with space.txt"},
                        Case{R"("caf\303\251.txt")", "caf\xc3\xa9.txt"}, Case{R"("a\"b.txt")", "a\"b.txt"},
                        Case{R"("back\\slash")", "back\\slash"}, Case{R"("tab\there\n")", "tab\there\n"},
                        Case{R"("\001ctl")", "\x01" "ctl"},
                        // Not git's quoting: left as it stands.
                        Case{R"("unterminated)", R"("unterminated)"}, Case{R"("bad\q")", R"("bad\q")"},
                        Case{R"("a"b")", R"("a"b")"}, Case{R"("\9")", R"("\9")"}, Case{"\"", "\""}}) {
    EXPECT_EQ(UnquoteGitPath(c.in), c.want) << c.in;
  }
}

TEST(UnquoteGitPathTest, ReadsWhatGitWritesForAwkwardNames) {
  TempDir dir;
  RZ_ASSERT_OK(RunGit({.dir = dir.str(), .args = {"init", "-q"}}).status);
  for (const std::string name : {"q\"uote", "back\\slash", "tab\tname", "caf\xc3\xa9"}) {
    dir.Write(name, "x");
    auto run = RunGit({.dir = dir.str(), .args = {"ls-files", "--others"}});
    RZ_ASSERT_OK(run.status);
    ASSERT_FALSE(run.out.empty());
    run.out.pop_back();  // the final newline
    EXPECT_EQ(UnquoteGitPath(run.out), name) << run.out;
    fs::remove(dir.path() / name);
  }
}

TEST(GitHubHostTest, DefaultsToThePublicHostAndCanBeSet) {
  EXPECT_EQ(GitHubHost(), "github.com");
  SetGitHubHost("git.example.test");
  EXPECT_EQ(GitHubHost(), "git.example.test");
  SetGitHubHost("");
  EXPECT_EQ(GitHubHost(), "github.com");
}

}  // namespace
}  // namespace rezaza::git

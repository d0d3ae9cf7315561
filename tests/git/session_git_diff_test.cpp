// The session diff (working tree and branch) and the files a branch changed, over real git
// in temporary repositories.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/session_git.h"
#include "git/session_git_run.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

namespace fs = std::filesystem;
using rezaza::testing::TempDir;

// Runs git through the shell with an identity and a first branch name given on the command line,
// so that commits work and "main" exists whatever the machine's own settings are. The directory
// stands in single quotes and must hold none itself. ASSERT_EQ leaves only this helper: a failed
// command marks the test as failed, but the caller goes on.
void gitDo(const fs::path& dir, const std::string& args) {
  const std::string cmd = fmt::format(
      "cd '{}' && git -c user.email=t@t -c user.name=t -c init.defaultBranch=main {} >/dev/null 2>&1", dir.string(),
      args);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Keys the files by path so that checks don't depend on the order of the answer. A path listed
// twice would leave only its later entry here.
std::map<std::string, GitDiffFile> byPath(const GitDiffData& diff) {
  std::map<std::string, GitDiffFile> out;
  for (const GitDiffFile& f : diff.Files) out[f.Path] = f;
  return out;
}

// A repository on "main" with a.txt and b.txt committed.
class SessionDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One level down, so that tests can put things beside the repository, where git doesn't see
    // them.
    repo_ = tmp_.path() / "repo";
    fs::create_directories(repo_);
    gitDo(repo_, "init");
    Write("a.txt", "one\ntwo\n");
    Write("b.txt", "bee\n");
    gitDo(repo_, "add a.txt b.txt");
    gitDo(repo_, "commit -m first");
  }
  // The bound belongs to the process, not to the fixture, so the 150 bytes one test sets must not
  // reach the next.
  void TearDown() override { internal::SetDiffAnswerMaxBytesForTesting(0); }
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories((repo_ / path).parent_path());
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the next git command reads it. Existing text is replaced, not added to.
    std::ofstream(repo_ / path) << text;
  }
  base::Result<GitDiffData> Diff(std::string_view base) {
    // Tests change the tree between calls faster than a cached status expires. Dropping it keeps a
    // status taken before the last Write from standing for the current tree.
    InvalidateGitStatus(repo_.string());
    return GetGitDiffWithBase(repo_.string(), base);
  }

  TempDir tmp_;
  fs::path repo_;
};

TEST_F(SessionDiffTest, ABaseThatIsNoRevisionFailsBeforeAnythingElse) {
  // Even outside a repository: the base is judged first.
  for (const std::string& base : {std::string(10 * 1024, 'a'), std::string("a b"), std::string("--output=/tmp/x")}) {
    auto got = GetGitDiffWithBase(tmp_.path().string(), base);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "invalid git revision \"" + base + "\"");
  }
}

TEST_F(SessionDiffTest, ACleanTreeDiffsItsBranchSinceTheMergeBaseAndNothingOnMain) {
  // On main the merge base with main is HEAD itself, so a clean tree leaves nothing to show.
  RZ_ASSERT_OK_AND_ASSIGN(auto on_main, Diff("main"));
  EXPECT_TRUE(on_main.Files.empty());
  EXPECT_EQ(on_main.FilesChanged + on_main.Additions + on_main.Deletions, 0);

  gitDo(repo_, "checkout -b feature");
  Write("a.txt", "one\n2\n");
  Write("n/new.txt", "x\n");
  gitDo(repo_, "add -A");
  gitDo(repo_, "rm -q b.txt");
  gitDo(repo_, "commit -m feature");
  // What "main" did after the branch left it is no part of the branch's diff.
  gitDo(repo_, "checkout -q main");
  Write("late.txt", "late\n");
  gitDo(repo_, "add late.txt");
  gitDo(repo_, "commit -m late");
  gitDo(repo_, "checkout -q feature");

  RZ_ASSERT_OK_AND_ASSIGN(auto branch, Diff("main"));
  auto files = byPath(branch);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["a.txt"].Status, "modified");
  EXPECT_EQ(files["b.txt"].Status, "deleted");
  EXPECT_EQ(files["n/new.txt"].Status, "added");
  EXPECT_EQ(files["a.txt"].Additions, 1);
  EXPECT_EQ(files["a.txt"].Deletions, 1);
  EXPECT_NE(files["n/new.txt"].Diff.find("+x"), std::string::npos);
  // a.txt swaps "two" for "2", n/new.txt brings one line and b.txt loses its only one: 1 + 1 added
  // and 1 + 1 deleted. If main's tip were compared instead of the merge base, late.txt would be a
  // fourth file.
  EXPECT_EQ(branch.FilesChanged, 3);
  EXPECT_EQ(branch.Additions, 2);
  EXPECT_EQ(branch.Deletions, 2);

  // With changes present the base is ignored: only what is not committed.
  Write("b2.txt", "u\n");
  RZ_ASSERT_OK_AND_ASSIGN(auto dirty, Diff("main"));
  ASSERT_EQ(dirty.Files.size(), 1u);
  EXPECT_EQ(dirty.Files[0].Path, "b2.txt");
  EXPECT_EQ(dirty.Files[0].Status, "added");
}

TEST_F(SessionDiffTest, StagedNewFilesAndMarkerLikeLinesAreCountedByTheRule) {
  // A removed line "-- old" shows as "--- old" and an added "++ new" as "+++ new": neither counts.
  Write("a.txt", "++ new\ntwo\n");
  gitDo(repo_, "add a.txt");
  gitDo(repo_, "commit -m marker");
  Write("a.txt", "-- old\ntwo\n");
  gitDo(repo_, "commit -am old");
  // The last commit holds "-- old" and "two", so both lines are replaced. Two go and two come, but
  // one of each looks like a file header, which leaves a count of 1 and 1.
  Write("a.txt", "++ new\nTWO\n");
  Write("s.txt", "a\n");
  gitDo(repo_, "add s.txt");
  Write("s.txt", "a\nb\nc\n");  // edited after it was staged: the staged view is shown

  RZ_ASSERT_OK_AND_ASSIGN(auto diff, Diff(""));
  auto files = byPath(diff);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files["s.txt"].Status, "added");
  EXPECT_EQ(files["s.txt"].Additions, 1);
  EXPECT_EQ(files["s.txt"].Diff.find("+b"), std::string::npos) << files["s.txt"].Diff;
  EXPECT_EQ(files["a.txt"].Status, "modified");
  EXPECT_NE(files["a.txt"].Diff.find("\n--- old\n"), std::string::npos) << files["a.txt"].Diff;
  EXPECT_NE(files["a.txt"].Diff.find("\n+++ new\n"), std::string::npos) << files["a.txt"].Diff;
  EXPECT_EQ(files["a.txt"].Additions, 1);  // "+TWO"
  EXPECT_EQ(files["a.txt"].Deletions, 1);  // "-two"
}

TEST_F(SessionDiffTest, AnUntrackedLinkIsDiffedAsItsTargetTextNeverTheFileItPointsTo) {
  const fs::path secret = tmp_.path() / "id_rsa";
  std::ofstream(secret) << "PRIVATE KEY\n";
  fs::create_directories(tmp_.path() / "outside");
  struct Case {
    std::string link, target;
  };
  // Following the first link would show the file's text, the second leads to a folder and the
  // third to nothing, yet all three must be shown alike.
  const Case cases[] = {{"key", secret.string()}, {"dir", (tmp_.path() / "outside").string()},
                        {"dangling", "../nowhere"}};
  for (const Case& c : cases) {
    ASSERT_EQ(::symlink(c.target.c_str(), (repo_ / c.link).c_str()), 0) << c.link;
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto diff, Diff(""));
  auto files = byPath(diff);
  ASSERT_EQ(files.size(), 3u);
  for (const Case& c : cases) {
    const GitDiffFile& f = files[c.link];
    EXPECT_EQ(f.Status, "added") << c.link;
    // 120000 is git's mode for a symbolic link. The one added line is the target itself, and the
    // text ends right after it, without a newline.
    EXPECT_EQ(f.Diff, fmt::format("diff --git a/{0} b/{0}\nnew file mode 120000\n--- /dev/null\n+++ b/{0}\n@@ -0,0 +1,1 @@\n+{1}",
                                  c.link, c.target));
    EXPECT_EQ(f.Additions, 1) << c.link;
  }
  EXPECT_EQ(diff.Additions, 3);
}

TEST_F(SessionDiffTest, TheAnswerStopsCarryingDiffTextPastItsBound) {
  Write("a1.txt", "small\n");
  Write("b2.txt", std::string(200, 'x'));
  Write("c3.txt", "s\n");
  internal::SetDiffAnswerMaxBytesForTesting(150);
  RZ_ASSERT_OK_AND_ASSIGN(auto diff, Diff(""));
  auto files = byPath(diff);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["a1.txt"].Additions, 2);
  EXPECT_FALSE(files["a1.txt"].Diff.empty());
  // The file that does not fit, and every file after it, is listed without its diff.
  for (const char* later : {"b2.txt", "c3.txt"}) {
    EXPECT_EQ(files[later].Diff, "") << later;
    EXPECT_EQ(files[later].Additions, 0) << later;
    EXPECT_EQ(files[later].Status, "added") << later;
  }
  EXPECT_EQ(diff.FilesChanged, 3);
  EXPECT_EQ(diff.Additions, 2);

  // The branch diff keeps the same bound.
  fs::remove(repo_ / "a1.txt");
  // Left in place, these files would be committed by the add -A below and be listed with the
  // branch's own.
  fs::remove(repo_ / "b2.txt");
  fs::remove(repo_ / "c3.txt");
  gitDo(repo_, "checkout -q -b wide");
  Write("big.txt", std::string(300, 'y'));
  Write("z.txt", "z\n");
  gitDo(repo_, "add -A");
  gitDo(repo_, "commit -m wide");
  RZ_ASSERT_OK_AND_ASSIGN(auto branch, Diff("main"));
  auto listed = byPath(branch);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed["big.txt"].Diff, "");
  EXPECT_EQ(listed["z.txt"].Diff, "");
  // Lines are counted only for files whose diff text is carried, so with neither text here the
  // total is 0.
  EXPECT_EQ(branch.Additions, 0);
}

TEST_F(SessionDiffTest, BranchChangesFallBackToTheRemoteTrackingSource) {
  // No main, master, origin/main or origin/master: no source to guess.
  gitDo(repo_, "branch -m trunk");
  auto none = GetBranchChangedFiles(repo_.string(), "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "could not determine source branch");

  // "base" exists only as origin/base.
  gitDo(repo_, "update-ref refs/remotes/origin/base HEAD");
  gitDo(repo_, "checkout -q -b topic");
  Write("t.txt", "t\n");
  gitDo(repo_, "add t.txt");
  gitDo(repo_, "commit -m topic");
  RZ_ASSERT_OK_AND_ASSIGN(auto changed, GetBranchChangedFiles(repo_.string(), "base"));
  EXPECT_EQ(changed, (std::vector<BranchFileChange>{{.Path = "t.txt", .Status = "added"}}));

  // A named source gets its own error, with the name in it, unlike the failed guess above.
  auto missing = GetBranchChangedFiles(repo_.string(), "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "source branch gone not found");
}

}  // namespace
}  // namespace rezaza::server::agents

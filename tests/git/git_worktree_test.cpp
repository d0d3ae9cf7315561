// The worktree operations over real git in temporary repositories, and the parser of git's
// worktree listing over fixture text.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_worktree.h"
#include "git/session_git.h"
#include "git/session_git_run.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

namespace fs = std::filesystem;
using rezaza::testing::TempDir;

// Identity and initial branch name are given on the command line, so commits work whatever the
// user's git configuration holds. `args` goes to the shell unquoted and is split on spaces, while
// `dir` sits in single quotes and so must not contain one. The assertion returns only from this
// helper: a failure marks the test failed, but the caller carries on.
void gitAt(const fs::path& dir, const std::string& args) {
  const std::string cmd = fmt::format(
      "cd '{}' && git -c user.email=t@t -c user.name=t -c init.defaultBranch=trunk {} >/dev/null 2>&1", dir.string(),
      args);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The first line git prints for `args` in `dir`.
std::string gitLine(const fs::path& dir, const std::string& args) {
  // The exit status is not looked at, so a failing git shows up only through the line the caller
  // compares.
  const std::string cmd = fmt::format("cd '{}' && git {}", dir.string(), args);
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  // A line longer than the buffer arrives in pieces, which the loop joins again.
  char buf[256];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  // Without a newline, find gives npos and substr keeps the whole text.
  return out.substr(0, out.find('\n'));
}

// The final newline is kept, so expected texts must spell it out. A file that can't be opened
// reads as "".
std::string readWhole(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A repository on "trunk" with two commits; "old" points at the first.
class WorktreeOpsTest : public ::testing::Test {
 protected:
  // The order of the steps matters: "old" has to be made between the two commits, so that it stays
  // on the first while trunk moves to the second.
  void SetUp() override {
    repo_ = tmp_.path() / "repo";
    fs::create_directories(repo_);
    gitAt(repo_, "init");
    // The temporary stream is destroyed at the end of the statement, which flushes the file before
    // git reads it.
    std::ofstream(repo_ / "a.txt") << "one\n";
    gitAt(repo_, "add a.txt");
    gitAt(repo_, "commit -m first");
    gitAt(repo_, "branch old");
    std::ofstream(repo_ / "a.txt") << "two\n";
    gitAt(repo_, "commit -am second");
    // Both hashes are read once here, and the tests compare worktree heads with them.
    first_ = gitLine(repo_, "rev-parse old");
    second_ = gitLine(repo_, "rev-parse trunk");
  }
  // Builds the path only. The .worktrees folder is not made in SetUp, and one test relies on it
  // being absent.
  std::string Wt(const std::string& name) const { return (repo_ / ".worktrees" / name).string(); }

  TempDir tmp_;
  fs::path repo_;
  std::string first_, second_;
};

// Each forbidden character becomes one hyphen, and so does each pair of dots, taken from the left.
// "x...y" loses its first two dots to one hyphen and keeps the third, giving "x-.y". "...." is two
// pairs, so "--" follows the hyphen after the name, giving "n---". A single dot stays. The
// repository path is normalised too: "/r/./x/" becomes "/r/x".
TEST(WorktreePathTest, SanitisesTheBranchLeftToRight) {
  struct Case {
    std::string repo, name, branch, want;
  };
  for (const Case& c : {Case{"/r", "1a2b3c4d", "a/b c..d", "/r/.worktrees/1a2b3c4d-a-b-c-d"},
                        Case{"/r", "1a2b3c4d", "feature/login", "/r/.worktrees/1a2b3c4d-feature-login"},
                        Case{"/r", "n", "x...y", "/r/.worktrees/n-x-.y"},
                        Case{"/r", "n", "....", "/r/.worktrees/n---"},
                        Case{"/r", "n", ".", "/r/.worktrees/n-."},
                        Case{"/r", "n", "a\\b~c^d:e?f*g[h]i", "/r/.worktrees/n-a-b-c-d-e-f-g-h-i"},
                        Case{"/r/./x/", "n", "b", "/r/x/.worktrees/n-b"}}) {
    EXPECT_EQ(GenerateWorktreePath(c.repo, c.name, c.branch), c.want) << c.branch;
  }
  EXPECT_EQ(internal::sanitizeBranchName("x...y"), "x-.y");
}

TEST(WorktreeListParseTest, ReadsGitsPorcelainRecords) {
  struct Case {
    std::string name, output;
    std::vector<WorktreeInfo> want;
  };
  // The first record kept is the main worktree. An empty line closes a record, and so does the end
  // of the output, as the last record of the second case shows. In the fourth case "HEAD 0"
  // belongs to no record and "/a" is still open when "/b" begins, so both are lost and "/b"
  // becomes the main one. Only "refs/heads/" is cut from a branch, which leaves "x/y" whole.
  const std::vector<Case> cases = {
      {"bare plus linked",
       "worktree /srv/r.git\nbare\n\nworktree /srv/w\nHEAD abc\nbranch refs/heads/f\n\n",
       {{.Path = "/srv/r.git", .IsMain = true, .IsBare = true}, {.Path = "/srv/w", .Branch = "f", .HEAD = "abc"}}},
      {"locked and prunable",
       "worktree /m\nHEAD 1\nbranch refs/heads/trunk\n\nworktree /w\nHEAD 2\nbranch refs/heads/x/y\nlocked\n"
       "prunable gitdir file points to non-existent location\n\nworktree /v\nHEAD 3\nbranch refs/heads/v\n"
       "locked held by me\n",
       {{.Path = "/m", .Branch = "trunk", .HEAD = "1", .IsMain = true},
        {.Path = "/w", .Branch = "x/y", .HEAD = "2", .Locked = true, .Prunable = true},
        {.Path = "/v", .Branch = "v", .HEAD = "3", .Locked = true}}},
      {"detached", "worktree /m\nHEAD 1\ndetached\n", {{.Path = "/m", .Branch = "(detached)", .HEAD = "1", .IsMain = true}}},
      {"a record without its closing line is dropped when the next begins",
       "HEAD 0\nworktree /a\nHEAD 1\nworktree /b\nHEAD 2\n\n",
       {{.Path = "/b", .HEAD = "2", .IsMain = true}}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::parseWorktreeListOutput(c.output), c.want) << c.name;

  // Parsing the dumped text again makes the comparison independent of key order and spacing. The
  // record used is "/w", the one that is both locked and prunable.
  nlohmann::json j = nlohmann::json::parse(base::json::Value(cases[1].want[1]).dump());
  EXPECT_EQ(j, (nlohmann::json{{"path", "/w"}, {"branch", "x/y"}, {"head", "2"}, {"is_main", false},
                               {"is_bare", false}, {"locked", true}, {"prunable", true}}));
}

TEST_F(WorktreeOpsTest, CreateOutsideARepositoryOrWithAnOptionLikeNameMakesNothing) {
  // Works only while the temporary directory is not itself inside a repository, because git
  // searches the parent folders.
  const fs::path plain = tmp_.path() / "plain";
  fs::create_directories(plain);
  auto outside = CreateWorktree(plain.string(), (plain / ".worktrees" / "x").string(), "b", BranchMode::kNewBranch);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "not a git repository: " + plain.string());
  // Even the parent folder must be missing: the refusal has to come before any directory is made.
  EXPECT_FALSE(fs::exists(plain / ".worktrees"));

  struct Case {
    std::string branch, base, error;
  };
  // Git would read a branch or base with a leading hyphen as an option, so either one is refused,
  // and the message quotes the offending value. An empty base is allowed and an empty branch is
  // not.
  for (const Case& c : {Case{"-x", "", "invalid git revision \"-x\""},
                        Case{"--detach", "trunk", "invalid git revision \"--detach\""},
                        Case{"ok", "--orphan", "invalid git revision \"--orphan\""},
                        Case{"", "", "branch name is required"}}) {
    auto st = CreateWorktree(repo_.string(), Wt("n-x"), c.branch, BranchMode::kNewBranch, c.base);
    ASSERT_FALSE(st.ok()) << c.branch;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(fs::exists(repo_ / ".worktrees")) << c.branch;
  }
}

TEST_F(WorktreeOpsTest, TheBaseStartsANewBranchAndIsIgnoredForAnExistingOne) {
  // The base is a bare commit hash here. Both the head and the file content show that the new
  // branch starts at the first commit and not at trunk.
  RZ_ASSERT_OK(CreateWorktree(repo_.string(), Wt("a-new"), "new", BranchMode::kNewBranch, first_));
  EXPECT_EQ(gitLine(Wt("a-new"), "rev-parse HEAD"), first_);
  EXPECT_EQ(readWhole(fs::path(Wt("a-new")) / "a.txt"), "one\n");
  // With no base the branch starts at the repository's current head, which is the second commit.
  RZ_ASSERT_OK(CreateWorktree(repo_.string(), Wt("b-new"), "new2", BranchMode::kNewBranch));
  EXPECT_EQ(gitLine(Wt("b-new"), "rev-parse HEAD"), second_);
  // "old" exists: the base (the newer commit) does not move it.
  RZ_ASSERT_OK(CreateWorktree(repo_.string(), Wt("c-old"), "old", BranchMode::kExistingBranch, "trunk"));
  EXPECT_EQ(gitLine(Wt("c-old"), "rev-parse HEAD"), first_);
  // A detached head would print "HEAD" here, so this shows that the branch itself is checked out.
  EXPECT_EQ(gitLine(Wt("c-old"), "rev-parse --abbrev-ref HEAD"), "old");

  auto missing = CreateWorktree(repo_.string(), Wt("d-none"), "none", BranchMode::kExistingBranch);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("failed to create worktree: fatal: invalid reference: none: exit status"))
      << missing.error().message();
}

TEST_F(WorktreeOpsTest, ListsLocksUnlocksAndPrunes) {
  RZ_ASSERT_OK(CreateWorktree(repo_.string(), Wt("w1"), "w1", BranchMode::kNewBranch));
  RZ_ASSERT_OK(CreateWorktree(repo_.string(), Wt("w2"), "w2", BranchMode::kNewBranch));
  // A reason that reads like options is still only the reason.
  const std::string reason = "--force -- /etc";
  RZ_ASSERT_OK(LockWorktree(repo_.string(), Wt("w1"), reason));
  // Git keeps the reason in its own record of the worktree and ends it with a newline. Finding the
  // whole text there shows that no part of it was taken as an option.
  EXPECT_EQ(readWhole(repo_ / ".git" / "worktrees" / "w1" / "locked"), reason + "\n");
  // An empty reason still locks, which the check of the third entry confirms.
  RZ_ASSERT_OK(LockWorktree(repo_.string(), Wt("w2"), ""));
  RZ_ASSERT_OK_AND_ASSIGN(auto listed, ListWorktrees(repo_.string()));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], (WorktreeInfo{.Path = fs::canonical(repo_).string(), .Branch = "trunk", .HEAD = second_, .IsMain = true}));
  EXPECT_EQ(listed[1], (WorktreeInfo{.Path = Wt("w1"), .Branch = "w1", .HEAD = second_, .Locked = true}));
  EXPECT_TRUE(listed[2].Locked);

  // The lock has to go before the folder is deleted below, since git does not prune a locked
  // worktree.
  RZ_ASSERT_OK(UnlockWorktree(repo_.string(), Wt("w2")));
  auto again = UnlockWorktree(repo_.string(), Wt("w2"));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().message().starts_with("failed to unlock worktree: fatal: ")) << again.error().message();

  // A folder removed by hand is prunable until pruned; a locked one is kept.
  fs::remove_all(Wt("w2"));
  RZ_ASSERT_OK_AND_ASSIGN(listed, ListWorktrees(repo_.string()));
  // Deleting the folder leaves git's own record behind, so there are still three entries.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_TRUE(listed[2].Prunable);
  RZ_ASSERT_OK(PruneWorktrees(repo_.string()));
  RZ_ASSERT_OK_AND_ASSIGN(listed, ListWorktrees(repo_.string()));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].Path, Wt("w1"));

  const std::string plain = (tmp_.path() / "plain").string();
  fs::create_directories(plain);
  auto list_outside = ListWorktrees(plain);
  ASSERT_FALSE(list_outside.ok());
  EXPECT_EQ(list_outside.error().message(), "not a git repository: " + plain);
  // All three calls run while the list is built, before the first check. The worktree path given
  // is a real one, so the error comes from the repository argument alone.
  for (const base::Status& st : {PruneWorktrees(plain), LockWorktree(plain, Wt("w1"), "r"), UnlockWorktree(plain, Wt("w1"))}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "not a git repository: " + plain);
  }
}

TEST_F(WorktreeOpsTest, MainWorktreeFromALinkedAndFromTheMainOne) {
  RZ_ASSERT_OK(CreateWorktree(repo_.string(), Wt("l"), "l", BranchMode::kNewBranch));
  fs::create_directories(fs::path(Wt("l")) / "sub");
  const std::string top = fs::canonical(repo_).string();
  // A linked worktree, a folder below it and the main worktree must all lead to the same canonical
  // path.
  for (const std::string& from : {Wt("l"), Wt("l") + "/sub", repo_.string()}) {
    RZ_ASSERT_OK_AND_ASSIGN(auto got, GetMainWorktreePath(from));
    EXPECT_EQ(got, top) << from;
  }
  // The parent of the repository is not in it: the search goes up the tree, never down.
  auto none = GetMainWorktreePath((tmp_.path()).string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "not a git repository: " + tmp_.path().string());
}

TEST_F(WorktreeOpsTest, RemovalOfADirtyWorktreeNeedsForceAndDropsTheCachedStatus) {
  RZ_ASSERT_OK(CreateWorktree(repo_.string(), Wt("d"), "d", BranchMode::kNewBranch));
  // An uncommitted change to a tracked file is what makes git refuse a removal without force.
  std::ofstream(fs::path(Wt("d")) / "a.txt") << "changed\n";

  std::map<std::string, int> computed;
  // The hook counts the calls for each folder and then does the real work, so an answer from the
  // cache leaves the count as it was.
  internal::SetGitStatusComputeForTesting([&](std::string_view folder) {
    ++computed[std::string(folder)];
    return internal::computeGitStatus(folder);
  });
  RZ_ASSERT_OK_AND_ASSIGN(auto before, GetGitStatus(Wt("d")));
  EXPECT_EQ(before.Modified, std::vector<std::string>{"a.txt"});
  // Caches the main repository's status as well, bringing its count to 1 for the check at the end.
  RZ_ASSERT_OK(GetGitStatus(repo_.string()));

  auto refused = RemoveWorktree(repo_.string(), Wt("d"), RemoveMode::kNormal);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("failed to remove worktree: fatal: ")) << refused.error().message();
  EXPECT_NE(refused.error().message().find("contains modified or untracked files"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(fs::exists(Wt("d")));
  // A failed removal keeps what was cached.
  RZ_ASSERT_OK(GetGitStatus(Wt("d")));
  EXPECT_EQ(computed[Wt("d")], 1);

  RZ_ASSERT_OK(RemoveWorktree(repo_.string(), Wt("d"), RemoveMode::kForce));
  EXPECT_FALSE(fs::exists(Wt("d")));
  auto after = GetGitStatus(Wt("d"));
  EXPECT_FALSE(after.ok()) << "the removed worktree's status came from the cache";
  RZ_ASSERT_OK(GetGitStatus(repo_.string()));
  // The count of 2 shows that the removal dropped the repository's cached status too, and not only
  // that of the removed worktree.
  EXPECT_EQ(computed[repo_.string()], 2);
  // The hook refers to the local map, so it is taken out while the map still exists.
  internal::SetGitStatusComputeForTesting({});
}

}  // namespace
}  // namespace rezaza::server::agents

// The git status with its cache, the workspace probe and the pull-request lookup, over real
// git in temporary repositories and a gh stand-in script on PATH.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/github_host.h"
#include "git/session_git.h"
#include "git/session_git_run.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

namespace fs = std::filesystem;
using rezaza::testing::ScopedEnv;
using rezaza::testing::TempDir;
using Clock = std::chrono::steady_clock;

// Sets the identity and the first branch name on the command line, so the machine's git settings
// don't matter; the tests rely on the name "trunk". A failed command fails the test but doesn't
// stop the caller, since ASSERT_EQ returns only from here.
void gitIn(const fs::path& dir, const std::string& args) {
  const std::string cmd = fmt::format(
      "cd '{}' && git -c user.email=t@t -c user.name=t -c init.defaultBranch=trunk {} >/dev/null 2>&1", dir.string(),
      args);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The stream closes at the end of its statement, so the script is complete before it becomes
// executable. An existing script is replaced, which lets a test change it midway.
void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// A file that doesn't exist reads as no lines, so the count is 0 before the first logged run.
int countLines(const fs::path& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// ---- Parsers, from fixture text ----

TEST(GitStatusParseTest, SortsPorcelainLinesIntoTheFourLists) {
  // The first column is the staged state and the second the working tree's. The last line is too
  // short for two columns and a path, and must be skipped.
  const std::string out =
      "## trunk\n"
      "R  old.txt -> new.txt\n"
      "D  gone.txt\n"
      "MM both.txt\n"
      "A  added.txt\n"
      " M tree.txt\n"
      " D removed.txt\n"
      "?? dir/\n"
      "UU conflict.txt\n"
      "AD added-then-deleted.txt\n"
      "?? \"caf\\303\\251 \\\"q\\\".txt\"\n"
      "x\n";
  GitStatusData s = internal::parseGitStatusOutput(out);
  EXPECT_EQ(s.Branch, "trunk");
  // A staged state decides alone: "MM" isn't repeated in Modified, and "AD" is listed without the
  // deleted mark that "D " gets. A rename shows only its new name. The conflict "UU" lands in none
  // of the four lists.
  EXPECT_EQ(s.Staged, (std::vector<std::string>{"new.txt", "gone.txt (deleted)", "both.txt", "added.txt",
                                                "added-then-deleted.txt"}));
  EXPECT_EQ(s.Modified, std::vector<std::string>{"tree.txt"});
  EXPECT_EQ(s.Deleted, std::vector<std::string>{"removed.txt"});
  // Git quotes such a name: the octal \303\251 becomes the two bytes C3 A9, one UTF-8 letter, and
  // the escaped quotes become plain ones.
  EXPECT_EQ(s.Untracked, (std::vector<std::string>{"dir/", "caf\xc3\xa9 \"q\".txt"}));
  EXPECT_FALSE(s.Clean);

  EXPECT_TRUE(internal::parseGitStatusOutput("## trunk\n").Clean);
  EXPECT_FALSE(internal::parseGitStatusOutput("## trunk\n?? only-untracked\n").Clean);
}

TEST(GitStatusParseTest, ReadsBranchCountsAndTheLookupBranchOfTheHeader) {
  struct Case {
    std::string header, branch;
    std::int64_t ahead, behind;
    std::string lookup;
  };
  // The header can mislead in several ways. A "]" in the branch name must not be taken for the end
  // of the counts, "[gone]" or a count that is no number gives 0, and without a commit the whole
  // phrase is shown as the branch while the lookup name stays empty.
  for (const Case& c : {
           Case{"## main...origin/main [ahead 2, behind 1]", "main", 2, 1, "main"},
           Case{"## feature/x...origin/feature/x [behind 3]", "feature/x", 0, 3, "feature/x"},
           Case{"## fix]1...origin/fix]1 [ahead 4]", "fix]1", 4, 0, "fix]1"},
           Case{"## main...origin/main [gone]", "main", 0, 0, "main"},
           Case{"## main...origin/main [ahead x]", "main", 0, 0, "main"},
           Case{"## local", "local", 0, 0, "local"},
           Case{"## HEAD (no branch)", "HEAD (no branch)", 0, 0, "HEAD"},
           Case{"## No commits yet on trunk", "No commits yet on trunk", 0, 0, ""},
           Case{"## Initial commit on trunk", "Initial commit on trunk", 0, 0, ""},
       }) {
    GitStatusData s = internal::parseGitStatusOutput(c.header + "\n");
    EXPECT_EQ(s.Branch, c.branch) << c.header;
    EXPECT_EQ(s.Ahead, c.ahead) << c.header;
    EXPECT_EQ(s.Behind, c.behind) << c.header;
    EXPECT_EQ(internal::statusHeaderBranch(c.header + "\n M a\n"), c.lookup) << c.header;
  }
  EXPECT_EQ(internal::statusHeaderBranch(" M a\n## main\n"), "");
}

TEST(GitHubURLTest, TheHostIsASettingAndEmptyPartsAreRefused) {
  struct Case {
    std::string url, owner, repo, error;
  };
  // The host is shared by the whole process. While it is set to another name, github.com itself is
  // refused, so it has to be put back at the end for the tests with github.com remotes.
  git::SetGitHubHost("git.example.test");
  // Three URL forms pass, with or without ".git". A wrong host or plain http gives one error; a
  // path that isn't exactly a non-empty owner and a non-empty repository gives the other.
  for (const Case& c : {Case{"git@git.example.test:acme/tools.git", "acme", "tools", ""},
                        Case{"https://git.example.test/acme/tools.git", "acme", "tools", ""},
                        Case{"ssh://git@git.example.test/acme/tools", "acme", "tools", ""},
                        Case{"https://github.com/acme/tools", "", "", "not a GitHub repository"},
                        Case{"http://git.example.test/acme/tools", "", "", "not a GitHub repository"},
                        Case{"https://git.example.test/acme/tools/extra", "", "", "invalid GitHub repository path"},
                        Case{"https://git.example.test//tools", "", "", "invalid GitHub repository path"},
                        Case{"git@git.example.test:acme/", "", "", "invalid GitHub repository path"}}) {
    auto got = ParseGitHubRepoFromURL(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.url;
      EXPECT_EQ(*got, std::pair(c.owner, c.repo)) << c.url;
    } else {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_EQ(got.error().message(), c.error) << c.url;
    }
  }
  EXPECT_EQ(GitHubWebURL("acme", "tools"), "https://git.example.test/acme/tools");
  git::SetGitHubHost("");
}

TEST(ValidateWorkingDirectoryTest, ChecksInOrder) {
  TempDir dir;
  const fs::path file = dir.Write("file.txt", "x");
  const std::string missing = (dir.path() / "missing").string();
  struct Case {
    std::string path, error;
  };
  for (const Case& c : {Case{"", "working directory path cannot be empty"},
                        Case{missing, "directory does not exist: " + missing},
                        Case{file.string(), "path is not a directory: " + file.string()}, Case{dir.str(), ""}}) {
    auto st = ValidateWorkingDirectory(c.path);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error) << c.path;
  }
}

// ---- Real git, with a gh stand-in ----

// A repository with one commit on trunk and a gh stand-in that logs its runs, first on PATH.
class GitStatusRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nullptr takes out whatever an earlier test put in place, so that this class runs real git
    // and the gh script on the real clock.
    internal::SetGitStatusComputeForTesting(nullptr);
    internal::SetGitStatusClockForTesting(nullptr);
    internal::SetGitHubPRFetchForTesting(nullptr);
    internal::SetGitHubPRClockForTesting(nullptr);
    repo_ = tmp_.path() / "repo";
    fs::create_directories(repo_);
    gitIn(repo_, "init");
    std::ofstream(repo_ / "a.txt") << "one\n";
    gitIn(repo_, "add a.txt");
    gitIn(repo_, "commit -m first");
    fs::create_directories(bin_);
    // bin_ comes first, so "gh", and in one test "git", is found there. The other folders are
    // still needed for real git and for the tools the scripts call.
    path_.emplace("PATH", bin_.string() + ":/usr/local/bin:/usr/bin:/bin");
    NoPullRequests();
  }
  void TearDown() override {
    internal::SetGitHubPRFetchForTesting(nullptr);
    internal::SetGitHubPRClockForTesting(nullptr);
  }
  // gh as documented: exit 1 with the message on stderr when the branch has no pull request.
  void NoPullRequests() {
    // The lookup reads this exit as "no pull request", a success with an empty value, and not as a
    // failure. That is why it can be cached.
    Gh("echo \"no pull requests found for branch \\\"$3\\\"\" >&2\nexit 1\n");
  }
  // Each run adds its arguments to the log before it does anything else, so a run that fails or is
  // killed counts too. A new script keeps the old log, so counts go on across scripts.
  void Gh(const std::string& then) { writeScript(bin_ / "gh", "echo \"$*\" >> '" + runs_.string() + "'\n" + then); }
  int GhRuns() const { return countLines(runs_); }

  // Order matters: bin_ and runs_ are built from tmp_, and path_ is destroyed first, which puts
  // PATH back before the folder goes.
  TempDir tmp_;
  fs::path repo_;
  fs::path bin_ = tmp_.path() / "bin";
  fs::path runs_ = tmp_.path() / "gh-runs";
  std::optional<ScopedEnv> path_;
};

TEST_F(GitStatusRepoTest, ListsTheTreeWithItsTopLevelAndThePullRequest) {
  Gh("printf '{\"number\":12,\"title\":\"Add x\",\"url\":\"https://github.com/acme/tools/pull/12\",\"state\":\"OPEN\","
     "\"extra\":true}\\n'\n");
  std::ofstream(repo_ / "a.txt") << "two\n";
  std::ofstream(repo_ / "caf\xc3\xa9.txt") << "new\n";
  fs::create_directories(repo_ / "sub");
  // Asked from an empty subfolder, which git doesn't list, the answer still covers the whole
  // repository and names its top level. canonical() is needed below because the temporary path may
  // itself contain links.
  RZ_ASSERT_OK_AND_ASSIGN(GitStatusData s, FetchGitStatus((repo_ / "sub").string()));
  EXPECT_EQ(s.Branch, "trunk");
  EXPECT_EQ(s.WorkingDirectory, fs::canonical(repo_).string());
  EXPECT_EQ(s.WorktreePath, "");
  EXPECT_FALSE(s.IsWorktree);
  EXPECT_EQ(s.Modified, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(s.Untracked, std::vector<std::string>{"caf\xc3\xa9.txt"});
  ASSERT_TRUE(s.PR.has_value());
  EXPECT_EQ(*s.PR, (GitHubPRInfo{.Number = 12, .Title = "Add x", .URL = "https://github.com/acme/tools/pull/12",
                                 .State = "OPEN"}));
  EXPECT_EQ(GhRuns(), 1);
  const nlohmann::json j = base::json::Value(s);
  EXPECT_EQ(j["pr"], nlohmann::json::parse(R"({"number":12,"title":"Add x",)"
                                           R"("url":"https://github.com/acme/tools/pull/12","state":"OPEN"})"));
  // is_worktree is left out when false, while an empty path and an empty list are still written.
  EXPECT_FALSE(j.contains("is_worktree"));
  EXPECT_EQ(j["worktree_path"], "");
  EXPECT_EQ(j["staged"], nlohmann::json::array());
}

TEST_F(GitStatusRepoTest, ALinkedWorktreeIsMarkedAndTheMainOneIsNot) {
  const fs::path linked = tmp_.path() / "linked";
  gitIn(repo_, fmt::format("worktree add -b side '{}'", linked.string()));
  RZ_ASSERT_OK_AND_ASSIGN(GitStatusData wt, FetchGitStatus(linked.string()));
  EXPECT_TRUE(wt.IsWorktree);
  EXPECT_EQ(wt.WorktreePath, fs::canonical(linked).string());
  EXPECT_EQ(wt.WorktreePath, wt.WorkingDirectory);
  EXPECT_EQ(wt.Branch, "side");
  EXPECT_EQ(base::json::Value(wt)["is_worktree"], true);

  RZ_ASSERT_OK_AND_ASSIGN(GitStatusData main, FetchGitStatus(repo_.string()));
  EXPECT_FALSE(main.IsWorktree);
  EXPECT_FALSE(base::json::Value(main).contains("is_worktree"));

  RZ_ASSERT_OK_AND_ASSIGN(SessionWorkspace ws, internal::inspectSessionWorkspace(linked.string()));
  EXPECT_EQ(ws, (SessionWorkspace{.WorkingDirectory = fs::canonical(linked).string(),
                                  .WorktreePath = fs::canonical(linked).string(), .Branch = "side"}));
}

TEST_F(GitStatusRepoTest, AnUnbornBranchLooksUpNoPullRequestAndTheProbeFallsBack) {
  const fs::path fresh = tmp_.path() / "fresh";
  fs::create_directories(fresh);
  gitIn(fresh, "init");
  RZ_ASSERT_OK_AND_ASSIGN(GitStatusData s, FetchGitStatus(fresh.string()));
  EXPECT_EQ(s.Branch, "No commits yet on trunk");
  EXPECT_TRUE(s.Clean);
  EXPECT_FALSE(s.PR.has_value());
  // A branch without a commit has an empty lookup name, so gh isn't run at all.
  EXPECT_EQ(GhRuns(), 0);
  // With no commit there is no HEAD to resolve, so the query that asks for the branch fails; the
  // probe below must still answer, with the branch as GetGitBranch gives it.
  EXPECT_FALSE(internal::runWorkspaceRevParse(fresh.string(), internal::WithBranch::kYes).ok());
  RZ_ASSERT_OK_AND_ASSIGN(SessionWorkspace ws, internal::inspectSessionWorkspace(fresh.string()));
  EXPECT_EQ(ws.WorkingDirectory, fs::canonical(fresh).string());
  EXPECT_EQ(ws.WorktreePath, "");
  EXPECT_EQ(ws.Branch, GetGitBranch(fresh.string()));
}

TEST_F(GitStatusRepoTest, FoldersOutsideARepositoryAreNotRepositories) {
  TempDir plain;
  const fs::path file = plain.Write("file.txt", "x");
  for (const std::string& folder : {std::string(), plain.str(), (plain.path() / "deleted").string(), file.string()}) {
    auto s = GetGitStatus(folder);
    ASSERT_FALSE(s.ok()) << folder;
    EXPECT_EQ(s.error().message(), "not a git repository") << folder;
    EXPECT_FALSE(IsGitRepository(folder)) << folder;
    EXPECT_EQ(GetGitBranch(folder), "") << folder;
  }
  EXPECT_EQ(GetGitHubRemoteURL(plain.str()).error().message(), "not a git repository");
}

TEST_F(GitStatusRepoTest, AStatusPastTheOutputCapFails) {
  // Real git cannot cheaply print 40 MB; a stand-in first on PATH does, for "status" only.
  writeScript(bin_ / "git", "for a; do [ \"$a\" = status ] && exec head -c 40000000 /dev/zero; done\nexec /usr/bin/git \"$@\"\n");
  auto s = FetchGitStatus(repo_.string());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message().starts_with("failed to get git status: ")) << s.error().message();
}

TEST_F(GitStatusRepoTest, DetachedHeadAndTheRemote) {
  EXPECT_EQ(GetGitBranch(repo_.string()), "trunk");
  EXPECT_FALSE(GetGitHubRemoteURL(repo_.string()).ok());
  gitIn(repo_, "remote add origin git@github.com:acme/tools.git");
  RZ_ASSERT_OK_AND_ASSIGN(std::string url, GetGitHubRemoteURL(repo_.string()));
  EXPECT_EQ(url, "git@github.com:acme/tools.git");
  gitIn(repo_, "checkout --detach");
  EXPECT_EQ(GetGitBranch(repo_.string()), "HEAD");
  RZ_ASSERT_OK_AND_ASSIGN(GitStatusData s, FetchGitStatus(repo_.string()));
  EXPECT_EQ(s.Branch, "HEAD (no branch)");
  EXPECT_EQ(GhRuns(), 1);  // looked up as "HEAD"
}

// ---- gh: the pull-request cache ----

TEST_F(GitStatusRepoTest, AbsenceIsCachedUntil120sPerFolderAndBranch) {
  // The time is a tick count that the test moves by hand. The clock function holds it by shared
  // pointer, so it stays valid even if called after the test body has ended.
  auto now = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  internal::SetGitHubPRClockForTesting([now] { return Clock::time_point(Clock::duration(now->load())); });
  // Each FetchGitStatus computes the status anew, so the single gh run is due to the pull-request
  // cache.
  for (int i = 0; i < 5; ++i) {
    RZ_ASSERT_OK_AND_ASSIGN(GitStatusData s, FetchGitStatus(repo_.string()));
    EXPECT_FALSE(s.PR.has_value());
  }
  EXPECT_EQ(GhRuns(), 1);
  *now += std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(119)).count();
  // At 119 s the entry still holds; one more second makes it 120 s old, and the next lookup runs
  // gh again. An entry is good for less than 120 s.
  RZ_ASSERT_OK(internal::gitHubPRForBranch(repo_.string(), "trunk"));
  EXPECT_EQ(GhRuns(), 1);
  *now += std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  RZ_ASSERT_OK(internal::gitHubPRForBranch(repo_.string(), "trunk"));
  EXPECT_EQ(GhRuns(), 2);
  // The folder is part of the key.
  RZ_ASSERT_OK(internal::gitHubPRForBranch((repo_ / ".").string(), "trunk"));
  // The same directory in another spelling has its own entry: paths are compared as text.
  EXPECT_EQ(GhRuns(), 3);
}

TEST_F(GitStatusRepoTest, TenConcurrentLookupsRunGHOnce) {
  // The pause keeps the first run open long enough for the other threads to arrive and wait for
  // its answer.
  Gh("sleep 0.3\nprintf '{\"number\":1,\"title\":\"t\",\"url\":\"u\",\"state\":\"OPEN\"}'\n");
  std::vector<std::jthread> threads;
  std::atomic<int> found = 0;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      auto pr = internal::gitHubPRForBranch(repo_.string(), "trunk");
      if (pr.ok() && pr->has_value() && (*pr)->Number == 1) ++found;
    });
  }
  threads.clear();
  EXPECT_EQ(found.load(), 10);
  EXPECT_EQ(GhRuns(), 1);
}

TEST_F(GitStatusRepoTest, GarbageIsAnErrorThatIsNotCached) {
  for (const std::string& garbage : {std::string("not json"), std::string("[1,2]"), std::string("{\"number\":\"x\"}")}) {
    Gh("echo '" + garbage + "'\n");
    const int before = GhRuns();
    auto pr = internal::gitHubPRForBranch(repo_.string(), "trunk");
    ASSERT_FALSE(pr.ok()) << garbage;
    EXPECT_TRUE(pr.error().message().starts_with("failed to parse PR info: ")) << pr.error().message();
    // The status shows no pull request, and the next look runs gh again.
    RZ_ASSERT_OK_AND_ASSIGN(GitStatusData s, FetchGitStatus(repo_.string()));
    EXPECT_FALSE(s.PR.has_value());
    // One run comes from the direct lookup and one from the status. Had the error been cached, the
    // count would be one lower.
    EXPECT_EQ(GhRuns(), before + 2) << garbage;
  }
}

TEST_F(GitStatusRepoTest, NoGHNoPullRequestAndNoLookupForAnOptionLikeBranch) {
  fs::remove(bin_ / "gh");
  auto missing = internal::gitHubPRForBranch(repo_.string(), "trunk");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "gh CLI not found");
  RZ_ASSERT_OK_AND_ASSIGN(GitStatusData s, FetchGitStatus(repo_.string()));
  EXPECT_FALSE(s.PR.has_value());

  NoPullRequests();
  // git branch refuses a name that starts with a dash, so the branch is made through its ref and
  // HEAD is pointed at it. gh would take "-x" for an option, so the lookup must end before gh is
  // run.
  gitIn(repo_, "update-ref refs/heads/-x HEAD");
  gitIn(repo_, "symbolic-ref HEAD refs/heads/-x");
  RZ_ASSERT_OK_AND_ASSIGN(GitStatusData dashed, FetchGitStatus(repo_.string()));
  EXPECT_EQ(dashed.Branch, "-x");
  EXPECT_FALSE(dashed.PR.has_value());
  EXPECT_EQ(GhRuns(), 0);
}

TEST_F(GitStatusRepoTest, AGHThatNeverExitsIsKilledAtTheDeadlineAndMeansNone) {
  Gh("sleep 30\n");
  const auto start = Clock::now();
  auto pr = internal::fetchGitHubPRForBranch(repo_.string(), "trunk", std::chrono::milliseconds(300));
  RZ_ASSERT_OK(pr);
  EXPECT_FALSE(pr->has_value());
  // The 5 s leave room for a slow machine and are still far from the script's 30 s, so waiting for
  // its end would fail the test.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// ---- The status cache, through its seams ----

class GitStatusCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::SetGitStatusClockForTesting([this] { return Clock::time_point(Clock::duration(now_.load())); });
    // Takes the place of git. It counts the call, reports that it has started and, while blocked_,
    // waits, so a test can hold a computation open. The folder comes back as the branch, which
    // shows whose answer a caller got. It uses the fixture's members, so TearDown has to remove it
    // before they go.
    internal::SetGitStatusComputeForTesting([this](std::string_view folder) -> base::Result<GitStatusData> {
      ++computed_;
      {
        std::unique_lock lock(mu_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !blocked_; });
      }
      GitStatusData s;
      s.Branch = std::string(folder);
      s.Staged = {"a.txt"};
      s.PR = GitHubPRInfo{.Number = 7};
      return s;
    });
  }
  void TearDown() override {
    internal::SetGitStatusComputeForTesting(nullptr);
    internal::SetGitStatusClockForTesting(nullptr);
  }
  void Advance(std::chrono::milliseconds d) { now_ += std::chrono::duration_cast<Clock::duration>(d).count(); }
  void Block() {
    std::lock_guard lock(mu_);
    blocked_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }

  std::atomic<Clock::rep> now_{Clock::now().time_since_epoch().count()};
  std::atomic<int> computed_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  int entered_ = 0;
};

TEST_F(GitStatusCacheTest, CallsWithin3sShareOneComputationAndGetSeparateCopies) {
  RZ_ASSERT_OK_AND_ASSIGN(GitStatusData first, GetGitStatus("/r"));
  first.Staged.push_back("changed");
  first.PR->Title = "changed";
  // 2999 ms after the computation the answer is still shared; 1 ms more makes 3000, and it is
  // computed again.
  Advance(std::chrono::milliseconds(2999));
  RZ_ASSERT_OK_AND_ASSIGN(GitStatusData second, GetGitStatus("/r"));
  EXPECT_EQ(computed_.load(), 1);
  EXPECT_EQ(second.Staged, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(second.PR->Title, "");
  Advance(std::chrono::milliseconds(1));
  RZ_ASSERT_OK(GetGitStatus("/r"));
  EXPECT_EQ(computed_.load(), 2);
  // The fetch never answers from the cache.
  RZ_ASSERT_OK(FetchGitStatus("/r"));
  EXPECT_EQ(computed_.load(), 3);
}

TEST_F(GitStatusCacheTest, TenConcurrentCallersShareOneComputation) {
  // Each test of this class asks for a folder name of its own, so an answer cached by one can't
  // serve another.
  Block();
  std::vector<std::jthread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      if (GetGitStatus("/ten").ok()) ++ok;
    });
  }
  WaitEntered(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the others join
  Release();
  threads.clear();
  EXPECT_EQ(ok.load(), 10);
  // A thread that arrives only after Release still finds the cached answer, as the clock stands
  // still, so the count holds either way.
  EXPECT_EQ(computed_.load(), 1);
}

TEST_F(GitStatusCacheTest, AnInvalidationDuringAComputationKeepsItsResultOutOfTheCache) {
  Block();
  // Each is written by one thread and read only after that thread is joined, so neither needs a
  // lock.
  std::optional<base::Result<GitStatusData>> leader, joined;
  std::jthread a([&] { leader.emplace(GetGitStatus("/inv")); });
  WaitEntered(1);
  std::jthread b([&] { joined.emplace(GetGitStatus("/inv")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // b joins the running computation
  // Comes while the computation is held open. Both waiting callers still get its result, but that
  // result may be older than the change that caused the invalidation, and so must not be kept.
  InvalidateGitStatus("/inv");
  Release();
  a.join();
  b.join();
  ASSERT_TRUE(leader->ok());
  ASSERT_TRUE(joined->ok());
  EXPECT_EQ((*leader)->Branch, "/inv");
  EXPECT_EQ((*joined)->Branch, "/inv");
  EXPECT_EQ(computed_.load(), 1);
  RZ_ASSERT_OK(GetGitStatus("/inv"));  // nothing was cached: computed anew
  EXPECT_EQ(computed_.load(), 2);
  RZ_ASSERT_OK(GetGitStatus("/inv"));  // and this one was
  EXPECT_EQ(computed_.load(), 2);
}

}  // namespace
}  // namespace rezaza::server::agents

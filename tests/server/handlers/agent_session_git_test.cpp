// The session git routes over real git in temporary repositories.
#include <cstdlib>

#include <fmt/format.h>

#include "agent_session_fixture.h"
#include "git/git_worktree.h"
#include "git/session_git.h"

namespace rezaza::server::handlers::testing_sessions {
namespace {

// Runs one git command in `dir` through the shell, so `args` is split at spaces and must bring its
// own quotes. Identity and first branch name are passed on the command line, because the temporary
// HOME has no git settings; new repositories thus start on `trunk`. Output is discarded, and a
// failure shows the command. The assertion leaves this helper, not the calling test.
void git(const fs::path& dir, const std::string& args) {
  const std::string cmd = fmt::format(
      "cd '{}' && git -c user.email=t@t -c user.name=t -c init.defaultBranch=trunk {} >/dev/null 2>&1", dir.string(), args);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(GitRevTest, AcceptsRevisionsAndRefusesOptionsAndRanges) {
  struct Case {
    std::string rev;
    bool ok;
  };
  // The last few rows fix the length bound: 255 characters pass and 256 do not. A leading "-" is
  // refused because git would read it as an option, and ".." because it makes a range of two
  // revisions; a single dot, as in `v1.0+build@x`, is fine.
  for (const Case& c : {Case{"main", true}, Case{"origin/feature/x", true}, Case{"HEAD^", true}, Case{"HEAD~2", true},
                        Case{"v1.0+build@x", true}, Case{"-main", false}, Case{"a..b", false}, Case{"a b", false},
                        Case{"", false}, Case{std::string(256, 'a'), false}, Case{std::string(255, 'a'), true},
                        Case{"a;rm", false}}) {
    EXPECT_EQ(agents::ValidateGitRev(c.rev).ok(), c.ok) << c.rev;
  }
  EXPECT_EQ(agents::ValidateGitRev("a..b").error().message(), "invalid git revision \"a..b\"");
}

TEST(GitHubURLTest, ReadsOwnerAndRepositoryOfGitHubURLsOnly) {
  struct Case {
    std::string url, owner, repo, error;
  };
  // The path must have exactly two parts: `acme` alone and `acme/tool/extra` both fail. A trailing
  // slash and the `.git` ending are dropped, even together, so `tool.git/` gives `tool`. An empty
  // `error` marks a row that must parse.
  for (const Case& c : {Case{"git@github.com:acme/tool.git", "acme", "tool", ""},
                        Case{"https://github.com/acme/tool", "acme", "tool", ""},
                        Case{"https://github.com/acme/tool.git/", "acme", "tool", ""},
                        Case{"https://gitlab.com/acme/tool.git", "", "", "not a GitHub repository"},
                        Case{"https://github.com/acme", "", "", "invalid GitHub repository path"},
                        Case{"https://github.com/acme/tool/extra", "", "", "invalid GitHub repository path"}}) {
    auto got = agents::ParseGitHubRepoFromURL(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.url;
      EXPECT_EQ(*got, std::pair(c.owner, c.repo)) << c.url;
    } else {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_EQ(got.error().message(), c.error) << c.url;
    }
  }
}

// Gives each test a fresh repository at `repo` in the temporary HOME, on branch `trunk` with one
// commit that holds `a.txt`.
class SessionGitTest : public AgentSessionServerTest {
 protected:
  void SetUp() override {
    AgentSessionServerTest::SetUp();
    repo_dir_ = home_.path() / "repo";
    fs::create_directories(repo_dir_);
    git(repo_dir_, "init");
    // The unnamed stream is closed at the end of the statement, so the text is on disk before git
    // adds the file.
    std::ofstream(repo_dir_ / "a.txt") << "one\n";
    git(repo_dir_, "add a.txt");
    git(repo_dir_, "commit -m first");
  }
  // The folder travels in the session's options JSON, which is where the git routes learn it from.
  std::string SessionIn(const fs::path& dir) { return AddSession({.options = json{{"working_directory", dir.string()}}.dump()}); }
  fs::path repo_dir_;
};

TEST_F(SessionGitTest, AWorktreeBranchThatGitWouldReadAsAnOptionIsRefused) {
  // A name that begins with "-" never reaches git; any other bad name is git's to refuse.
  struct Case {
    std::string branch, error_prefix;
  };
  // The error text tells who refused: the first two names fail the revision check, while `a..b`
  // passes on to git and comes back with the worktree prefix.
  for (const Case& c : {Case{"--no-checkout", "invalid git revision \"--no-checkout\""},
                        Case{"-fx", "invalid git revision \"-fx\""},
                        Case{"a..b", "failed to create worktree: "}}) {
    for (agents::BranchMode mode : {agents::BranchMode::kNewBranch, agents::BranchMode::kExistingBranch}) {
      // The same folder serves all six rounds. That works because a refusal leaves nothing behind,
      // which the last check of the round confirms.
      const fs::path folder = home_.path() / "wt-refused";
      auto st = agents::CreateWorktree(repo_dir_.string(), folder.string(), c.branch, mode);
      ASSERT_FALSE(st.ok()) << c.branch;
      EXPECT_TRUE(st.error().message().starts_with(c.error_prefix)) << st.error().message();
      EXPECT_FALSE(fs::exists(folder)) << c.branch;
    }
  }
  const fs::path made = home_.path() / "wt-made";
  RZ_ASSERT_OK(agents::CreateWorktree(repo_dir_.string(), made.string(), "session/abc", agents::BranchMode::kNewBranch));
  EXPECT_TRUE(fs::exists(made / "a.txt"));
}

TEST_F(SessionGitTest, StatusOfAWorktreeOnMainWithoutRecordedSourceNamesMaster) {
  // Creates `main` without switching to it. The repository stays on `trunk`, which leaves `main`
  // free to be checked out in the worktree; git refuses a branch that is already checked out
  // elsewhere.
  git(repo_dir_, "branch main");
  git(repo_dir_, "worktree add ../wt main");
  const std::string wt_session = SessionIn(home_.path() / "wt");
  const std::string plain = SessionIn(repo_dir_);
  Start(SessionCaller::kUser);
  Reply wt = Do("GET", "/api/agent/sessions/" + wt_session + "/git-status");
  ASSERT_EQ(wt.status, 200) << wt.body;
  EXPECT_EQ(wt.json_body["branch"], "main");
  EXPECT_EQ(wt.json_body["is_worktree"], true);
  // No worktree record was stored, so there is no known source branch and the reply falls back to
  // the name `master`, though this repository has no such branch. `branch_files` is left out as
  // well.
  EXPECT_EQ(wt.json_body["source_branch"], "master");
  EXPECT_FALSE(wt.json_body.contains("branch_files"));

  // These edits come after the server has started; the status must be read from the tree at
  // request time to show them.
  std::ofstream(repo_dir_ / "a.txt") << "two\n";
  std::ofstream(repo_dir_ / "new.txt") << "x\ny\n";
  Reply main_tree = Do("GET", "/api/agent/sessions/" + plain + "/git-status");
  ASSERT_EQ(main_tree.status, 200) << main_tree.body;
  EXPECT_EQ(main_tree.json_body["branch"], "trunk");
  EXPECT_EQ(main_tree.json_body["modified"], json::array({"a.txt"}));
  EXPECT_EQ(main_tree.json_body["untracked"], json::array({"new.txt"}));
  EXPECT_EQ(main_tree.json_body["staged"], json::array());
  EXPECT_FALSE(main_tree.json_body.contains("is_worktree"));
  EXPECT_FALSE(main_tree.json_body.contains("source_branch"));

  // The diff of the changed tree: the untracked file as a new file.
  Reply diff = Do("GET", "/api/agent/sessions/" + plain + "/git/diff");
  ASSERT_EQ(diff.status, 200) << diff.body;
  // `a.txt` changes from "one" to "two", which is one addition and one deletion. `new.txt` counts
  // three additions, because the empty piece after its final newline is shown as a line too: 1 + 3
  // = 4.
  EXPECT_EQ(diff.json_body["stats"], (json{{"filesChanged", 2}, {"additions", 4}, {"deletions", 1}}));
  // Looks the file up by path, so the order of the files in the reply does not matter.
  for (const auto& f : diff.json_body["files"]) {
    if (f["path"] == "new.txt") {
      EXPECT_EQ(f["status"], "added");
      EXPECT_EQ(f["diff"], "diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,3 @@\n+x\n+y\n+");
    }
  }
  Reply bad = Do("GET", "/api/agent/sessions/" + plain + "/git/diff?base=a..b");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json_body.value("error", ""), "invalid git revision \"a..b\"");
}

TEST_F(SessionGitTest, WorktreeBranchChangesAgainstItsRecordedSource) {
  // `feature` starts at the commit `trunk` is on, so the later commit of `b.txt` is the sole
  // difference between the two.
  git(repo_dir_, "worktree add -b feature ../wt2");
  std::ofstream(home_.path() / "wt2" / "b.txt") << "b\n";
  git(home_.path() / "wt2", "add b.txt");
  git(home_.path() / "wt2", "commit -m second");
  const std::string wt_path = (home_.path() / "wt2").string();
  // The project comes first because the worktree record names it as `p1`.
  RZ_ASSERT_OK(repo_->Project.CreateProject({.ID = "p1", .Name = "p", .Path = repo_dir_.string()}));
  database::Worktree record{.ID = "wt-1", .ProjectID = "p1", .WorktreePath = wt_path, .BranchName = "feature",
                            .SourceBranch = "trunk"};
  RZ_ASSERT_OK(repo_->Worktree.CreateWorktree(record));
  // `worktree_id` leads to the stored record, and through it to the source branch `trunk`. Compare
  // the test above, where a worktree without a record is given `master`.
  const std::string id = AddSession({.options = json{{"working_directory", wt_path},
                                                     {"worktree_id", "wt-1"},
                                                     {"workspace", {{"working_directory", wt_path}, {"worktree_path", wt_path}, {"branch", "feature"}}}}
                                                    .dump()});
  Start(SessionCaller::kUser);
  Reply r = Do("GET", "/api/agent/sessions/" + id + "/git-status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["branch"], "feature");
  EXPECT_EQ(r.json_body["branch_files"], json::array({{{"path", "b.txt"}, {"status", "added"}}}));
  EXPECT_EQ(r.json_body["source_branch"], "trunk");
}

TEST_F(SessionGitTest, CleanTreeDiffsTheBranchSinceItsBase) {
  git(repo_dir_, "checkout -b topic");
  std::ofstream(repo_dir_ / "c.txt") << "c\n";
  git(repo_dir_, "add c.txt");
  git(repo_dir_, "commit -m third");
  const std::string id = SessionIn(repo_dir_);
  Start(SessionCaller::kUser);
  // There are no uncommitted changes, so the diff is taken between the base and the branch: the
  // one commit with the one-line `c.txt`.
  Reply topic = Do("GET", "/api/agent/sessions/" + id + "/git/diff?base=trunk");
  ASSERT_EQ(topic.status, 200) << topic.body;
  ASSERT_EQ(topic.json_body["files"].size(), 1u);
  EXPECT_EQ(topic.json_body["files"][0]["path"], "c.txt");
  EXPECT_EQ(topic.json_body["files"][0]["status"], "added");
  EXPECT_EQ(topic.json_body["stats"], (json{{"filesChanged", 1}, {"additions", 1}, {"deletions", 0}}));
  // On "main" a clean tree shows nothing, whatever the base.
  git(repo_dir_, "checkout -b main");
  // `main` was created from `topic`, so it still holds the commit that `trunk` lacks. The empty
  // reply thus comes from the branch name and not from a lack of differences.
  Reply main_branch = Do("GET", "/api/agent/sessions/" + id + "/git/diff?base=trunk");
  EXPECT_EQ(main_branch.json_body, (json{{"stats", {{"filesChanged", 0}, {"additions", 0}, {"deletions", 0}}}, {"files", json::array()}}));
}

TEST_F(SessionGitTest, ADiffBaseThatIsNoRevisionIsRefusedBeforeGitRuns) {
  const std::string id = SessionIn(repo_dir_);
  Start(SessionCaller::kUser);
  // `query` is the text as sent and `shown` the text after URL decoding. The error quotes the
  // decoded form, so `HEAD%40%7B1%7D` comes back as `HEAD@{1}`, and the check is seen to work on
  // decoded input. The 300 letters fail on length alone.
  struct Case {
    std::string query, shown;
  };
  // (A query past the server's request-line bound gets 414 before any route.)
  for (const Case& c : {Case{std::string(300, 'a'), std::string(300, 'a')}, Case{"a%20b", "a b"},
                        Case{"-p", "-p"}, Case{"HEAD%40%7B1%7D", "HEAD@{1}"}}) {
    Reply r = Do("GET", "/api/agent/sessions/" + id + "/git/diff?base=" + c.query);
    EXPECT_EQ(r.status, 400) << c.shown;
    EXPECT_EQ(r.json_body.value("error", ""), "invalid git revision \"" + c.shown + "\"") << c.shown;
  }
}

TEST_F(SessionGitTest, RemoteNeedsAWorkingDirectoryAndAGitHubOrigin) {
  const std::string plain = SessionIn(repo_dir_);
  // The options stay "{}", so the session names no folder; this gives 400, whereas a folder
  // without a usable remote gives 404.
  const std::string no_dir = AddSession({});
  Start(SessionCaller::kUser);
  Reply none = Do("GET", "/api/agent/sessions/" + plain + "/git-remote");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json_body.value("error", ""), "no GitHub remote found");
  // The remote is changed while the server runs, and each following request must see the new
  // address. A remote that exists but is not on GitHub has its own message, different from having
  // no remote.
  git(repo_dir_, "remote add origin https://gitlab.com/acme/tool.git");
  Reply gitlab = Do("GET", "/api/agent/sessions/" + plain + "/git-remote");
  EXPECT_EQ(gitlab.status, 404);
  EXPECT_EQ(gitlab.json_body.value("error", ""), "could not parse GitHub URL");
  git(repo_dir_, "remote set-url origin git@github.com:acme/tool.git");
  Reply github = Do("GET", "/api/agent/sessions/" + plain + "/git-remote");
  // The SSH form is returned unchanged as `remote_url`, while `html_url` is built from the owner
  // and repository read out of it.
  EXPECT_EQ(github.json_body, (json{{"remote_url", "git@github.com:acme/tool.git"},
                                    {"html_url", "https://github.com/acme/tool"},
                                    {"owner", "acme"},
                                    {"repo", "tool"}}));
  Reply unset = Do("GET", "/api/agent/sessions/" + no_dir + "/git-remote");
  EXPECT_EQ(unset.status, 400);
  EXPECT_EQ(unset.json_body.value("error", ""), "no working directory set");
}

}  // namespace
}  // namespace rezaza::server::handlers::testing_sessions

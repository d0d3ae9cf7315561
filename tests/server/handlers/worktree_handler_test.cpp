// The worktrees API over loopback HTTP through the program's route table, with user sign-in
// on, a real database file and real git in the project's folder.
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "system_routes_fixture.h"

#include "git/git_worktree.h"
#include "server/handlers/worktree_handler.h"

namespace rezaza::server::handlers::testing_system {
namespace {

// The identity and the first branch's name are given on the command line, so the tests do not
// depend on the machine's git settings; "trunk" is the name the listings are checked for. `args`
// goes into the shell unquoted, so it must be plain words. The output is dropped, and a failure
// shows just the command.
void gitInProject(const fs::path& dir, const std::string& args) {
  const std::string cmd = fmt::format(
      "cd '{}' && git -c user.email=t@t -c user.name=t -c init.defaultBranch=trunk {} >/dev/null 2>&1", dir.string(),
      args);
  // A failed ASSERT leaves this helper but not its caller, which goes on with the next step.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Brings up its own server with the worktree routes alone, in place of the fixture's Start().
// MakeRepository is a separate step, so that a test can leave the project folder without a
// repository.
class WorktreeAPITest : public SystemRoutesTest {
 protected:
  // The project folder as a repository with one commit.
  void MakeRepository() {
    // The commit is needed and not just the init: the new branches of the worktrees have to start
    // from one.
    gitInProject(ProjectDir(), "init");
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before git adds the file.
    std::ofstream(fs::path(ProjectDir()) / "a.txt") << "one\n";
    gitInProject(ProjectDir(), "add a.txt");
    gitInProject(ProjectDir(), "commit -m first");
  }
  void StartWorktrees() {
    // With this on, a route that needs a signed-in user refuses the API key. With it off, such a
    // route would let the request through with a warning, and the forced removal test would fail.
    principal::SetEnforced(true);
    worktrees_ = std::make_unique<WorktreeHandler>(*repo_);
    session_mw_ = std::make_unique<SessionAuthMiddleware>(*store_, true, false);
    auto server = std::make_unique<platform::testing::TestServer>();
    // Added ahead of the routes, so the caller is known by the time a handler runs.
    server->router().Use(session_mw_->Handler());
    routes::RegisterRoutes(server->router(), routes::RouteTable{.worktree = worktrees_.get()});
    server->Start();
    // Moved into the fixture's list so that the server outlives this method.
    servers_.push_back(std::move(server));
  }
  // Creates a worktree through the API; returns its record.
  json Create(const json& body) {
    Reply r = Do(Who::kAnn, "POST", "/api/projects/" + std::string(kProject) + "/worktrees", body.dump());
    // Does not end the test on failure; the record returned is then whatever the reply holds under
    // "worktree".
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json_body["worktree"];
  }
  std::string ProjectPath(const std::string& rest = "") const { return "/api/projects/" + std::string(kProject) + rest; }

  std::unique_ptr<WorktreeHandler> worktrees_;
};

TEST_F(WorktreeAPITest, CreateRecordsTheWorktreeInItsFolderAndListsBothViews) {
  MakeRepository();
  StartWorktrees();
  const json made = Create({{"branch_name", "feature/x"}, {"new_branch", true}});
  const std::string id = made["id"];
  // Must hold before the index and the substr below are used.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4') << id;  // a version 4 UUID
  // The folder name is the first eight characters of the id and the branch with its slash turned
  // into a dash: an id starting "1b2c3d4e-" gives "1b2c3d4e-feature-x".
  const std::string path = ProjectDir() + "/.worktrees/" + id.substr(0, 8) + "-feature-x";
  EXPECT_EQ(made["worktree_path"], path);
  // The committed file is there, so git really checked the branch out and did not just make a
  // folder.
  EXPECT_TRUE(fs::exists(fs::path(path) / "a.txt"));
  EXPECT_EQ(made["branch_name"], "feature/x");
  EXPECT_EQ(made["project_id"], kProject);
  // Not sent in the request, so true is the default. Values that were not given or do not apply
  // yet are left out of the record, as the next checks show.
  EXPECT_EQ(made["auto_cleanup"], true);
  EXPECT_EQ(made["is_auto_created"], false);
  EXPECT_FALSE(made.contains("source_branch"));
  EXPECT_FALSE(made.contains("session_id"));
  EXPECT_FALSE(made.contains("removed_at"));
  EXPECT_TRUE(made.contains("created_at"));

  // An explicit false has to win over the default of true, and a source branch is reported once it
  // is given.
  const json second = Create({{"branch_name", "b2"}, {"new_branch", true}, {"source_branch", "trunk"}, {"auto_cleanup", false}});
  EXPECT_EQ(second["source_branch"], "trunk");
  EXPECT_EQ(second["auto_cleanup"], false);

  Reply list = Get(ProjectPath("/worktrees"));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json_body["project_id"], kProject);
  ASSERT_EQ(list.json_body["worktrees"].size(), 2u);
  const json& git_list = list.json_body["git_worktrees"];
  // Three against two records: git counts the main worktree, which has no record, and lists it
  // first.
  ASSERT_EQ(git_list.size(), 3u);
  EXPECT_EQ(git_list[0]["is_main"], true);
  EXPECT_EQ(git_list[0]["branch"], "trunk");
  // Git lists the linked worktrees by their folder names, which come from random ids.
  const json* linked = nullptr;
  for (const json& w : git_list) {
    if (w["path"] == path) linked = &w;
  }
  ASSERT_NE(linked, nullptr) << git_list.dump();
  EXPECT_EQ((*linked)["branch"], "feature/x");
  EXPECT_EQ((*linked)["is_main"], false);
  EXPECT_EQ((*linked)["locked"], false);
  // Read from the repository, so the default is known to be stored and not just added to the
  // reply.
  EXPECT_EQ(repo_->GetWorktree(id)->AutoCleanup, true);
}

TEST_F(WorktreeAPITest, RefusalsCarryTheirStatusAndText) {
  MakeRepository();
  StartWorktrees();
  struct Case {
    std::string path, body;
    int status;
    std::string error_prefix;
  };
  // The first two fail on the body and the third on the project, before git is asked. "none"
  // reaches git, whose "fatal:" text is passed on. "-f" would look like an option to git, so it is
  // refused by a check of the name, and no "fatal:" appears in its message.
  for (const Case& c : {Case{ProjectPath("/worktrees"), "not json", 400, "Invalid request body"},
                        Case{ProjectPath("/worktrees"), R"({"new_branch":true})", 400, "branch_name is required"},
                        Case{"/api/projects/nope/worktrees", R"({"branch_name":"x"})", 404, "Project not found: "},
                        // An existing branch that does not exist: git's own words come back.
                        Case{ProjectPath("/worktrees"), R"({"branch_name":"none"})", 500,
                             "Failed to create worktree: failed to create worktree: fatal: invalid reference: none"},
                        Case{ProjectPath("/worktrees"), R"({"branch_name":"-f","new_branch":true})", 500,
                             "Failed to create worktree: invalid git revision \"-f\""},
                        Case{"/api/worktrees/nope/lock", "", 404, "Worktree not found: "},
                        Case{"/api/worktrees/nope/unlock", "", 404, "Worktree not found: "}}) {
    Reply r = Do(Who::kAnn, "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.body;
    // Only the start is compared, because some of these messages go on with text from the
    // repository or from git.
    EXPECT_TRUE(r.json_body.value("error", "").starts_with(c.error_prefix)) << r.body;
  }
  Reply gone = Do(Who::kAnn, "DELETE", "/api/worktrees/nope");
  EXPECT_EQ(gone.status, 404);
  EXPECT_TRUE(gone.json_body.value("error", "").starts_with("Worktree not found: ")) << gone.body;
  // Nothing was recorded or made by the refusals (git's refusal comes after the parent
  // folder was made).
  EXPECT_EQ(Get(ProjectPath("/worktrees")).json_body["worktrees"], nullptr);
  const fs::path parent = fs::path(ProjectDir()) / ".worktrees";
  EXPECT_TRUE(!fs::exists(parent) || fs::is_empty(parent));
}

TEST_F(WorktreeAPITest, AProjectOutsideARepositoryListsNoGitWorktrees) {
  StartWorktrees();
  Reply list = Get(ProjectPath("/worktrees"));
  ASSERT_EQ(list.status, 200) << list.body;
  // Reading is no error without a repository: the listing answers 200 with both views null, while
  // creating and pruning below are refused with 400.
  EXPECT_EQ(list.json_body, (json{{"worktrees", nullptr}, {"git_worktrees", nullptr}, {"project_id", kProject}}));
  // The branch name is there so that creating gets past its check of the body and reaches the
  // check for a repository.
  for (const std::string& path : {ProjectPath("/worktrees"), ProjectPath("/worktrees/prune")}) {
    Reply r = Do(Who::kAnn, "POST", path, R"({"branch_name":"x"})");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.json_body.value("error", ""), "Project path is not a git repository") << path;
  }
}

TEST_F(WorktreeAPITest, RemovalForcesOnlyForTrueAndForcingNeedsASignedInUser) {
  MakeRepository();
  StartWorktrees();
  const json made = Create({{"branch_name", "dirty"}, {"new_branch", true}});
  const std::string id = made["id"];
  const fs::path path = made["worktree_path"].get<std::string>();
  // Overwrites the committed file, which makes the worktree dirty; git does not remove such a
  // worktree unless forced.
  std::ofstream(path / "a.txt") << "uncommitted\n";

  // "1" is not "true": git refuses the dirty worktree.
  Reply soft = Do(Who::kAnn, "DELETE", "/api/worktrees/" + id + "?force=1");
  EXPECT_EQ(soft.status, 500);
  EXPECT_TRUE(soft.json_body.value("error", "").starts_with("Failed to remove worktree: failed to remove worktree: fatal: "))
      << soft.body;
  EXPECT_NE(soft.body.find("contains modified or untracked files"), std::string::npos) << soft.body;
  EXPECT_TRUE(fs::exists(path / "a.txt"));

  // The API key may not discard the changes.
  Reply by_key = Do(Who::kAPIKey, "DELETE", "/api/worktrees/" + id + "?force=true");
  EXPECT_EQ(by_key.status, 403);
  EXPECT_EQ(by_key.json_body.value("code", ""), "user_required");
  EXPECT_EQ(by_key.json_body.value("error", ""), "Discarding a worktree's changes requires a signed-in user");
  EXPECT_TRUE(fs::exists(path / "a.txt"));

  Reply forced = Do(Who::kAnn, "DELETE", "/api/worktrees/" + id + "?force=true");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(forced.json_body, (json{{"success", true}, {"message", "Worktree removed successfully"}}));
  EXPECT_FALSE(fs::exists(path));
  // Removal keeps the record and stamps RemovedAt on it. The listing leaves such records out, so
  // it is back to null.
  RZ_ASSERT_OK_AND_ASSIGN(auto record, repo_->GetWorktree(id));
  EXPECT_TRUE(record.RemovedAt.has_value());
  EXPECT_EQ(Get(ProjectPath("/worktrees")).json_body["worktrees"], nullptr);

  // A removed record: git no longer knows the folder.
  Reply again = Do(Who::kAnn, "DELETE", "/api/worktrees/" + id);
  EXPECT_EQ(again.status, 500) << again.body;

  // Without force the API key removes a clean worktree.
  const json clean = Create({{"branch_name", "clean"}, {"new_branch", true}});
  // The same key was refused above, so what it lacks is the right to force, not the right to
  // remove.
  Reply plain = Do(Who::kAPIKey, "DELETE", "/api/worktrees/" + clean["id"].get<std::string>());
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_FALSE(fs::exists(clean["worktree_path"].get<std::string>()));
}

TEST_F(WorktreeAPITest, AWorktreeWhoseRecordCannotBeStoredIsRemovedAgain) {
  MakeRepository();
  // The trigger makes each insert into the table fail. Git has already made the worktree by the
  // time its record is stored, so the handler has to undo that step.
  RZ_ASSERT_OK(db_->GetDB().Exec(
      "CREATE TRIGGER refuse_worktrees BEFORE INSERT ON worktrees BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  StartWorktrees();
  Reply r = Do(Who::kAnn, "POST", ProjectPath("/worktrees"), R"({"branch_name":"lost","new_branch":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.json_body.value("error", "").starts_with("Failed to save worktree record: ")) << r.body;
  EXPECT_NE(r.body.find("refused by test"), std::string::npos) << r.body;
  const fs::path folder = fs::path(ProjectDir()) / ".worktrees";
  EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
  RZ_ASSERT_OK_AND_ASSIGN(auto listed, agents::ListWorktrees(ProjectDir()));
  // One entry is the main worktree. Had the folder merely been deleted, git would still list the
  // lost worktree as a second one.
  EXPECT_EQ(listed.size(), 1u);
}

TEST_F(WorktreeAPITest, LockUnlockAndPrune) {
  MakeRepository();
  StartWorktrees();
  const json made = Create({{"branch_name", "l"}, {"new_branch", true}});
  const std::string id = made["id"];
  // Git keeps its data on a linked worktree in a folder under .git/worktrees, named here after the
  // last part of the worktree's path. A file called "locked" in it marks the lock and holds the
  // reason.
  const std::string admin_folder = fs::path(made["worktree_path"].get<std::string>()).filename().string();
  const fs::path lock_file = fs::path(ProjectDir()) / ".git" / "worktrees" / admin_folder / "locked";

  // The reason looks like an option, and has to reach git as plain text, as the content of the
  // lock file shows.
  Reply lock = Do(Who::kAnn, "POST", "/api/worktrees/" + id + "/lock", R"({"reason":"--force"})");
  ASSERT_EQ(lock.status, 200) << lock.body;
  EXPECT_EQ(lock.json_body, (json{{"success", true}, {"message", "Worktree locked"}}));
  std::ifstream in(lock_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "--force\n");
  // Index 0 is the main worktree, and there is one linked worktree, so it is at index 1.
  EXPECT_EQ(Get(ProjectPath("/worktrees")).json_body["git_worktrees"][1]["locked"], true);
  Reply twice = Do(Who::kAnn, "POST", "/api/worktrees/" + id + "/lock", "");
  // Locking is not repeatable: git refuses a second lock, and the route passes that on.
  EXPECT_EQ(twice.status, 500);
  EXPECT_TRUE(twice.json_body.value("error", "").starts_with("Failed to lock worktree: failed to lock worktree: "))
      << twice.body;

  Reply unlock = Do(Who::kAnn, "POST", "/api/worktrees/" + id + "/unlock");
  ASSERT_EQ(unlock.status, 200) << unlock.body;
  EXPECT_EQ(unlock.json_body["message"], "Worktree unlocked");
  EXPECT_FALSE(fs::exists(lock_file));
  // A body that does not parse locks without a reason.
  Reply bare = Do(Who::kAnn, "POST", "/api/worktrees/" + id + "/lock", "not json");
  EXPECT_EQ(bare.status, 200) << bare.body;
  EXPECT_TRUE(fs::exists(lock_file));
  // Git does not prune a locked worktree, so the lock has to go before the folder is deleted, or
  // the entry would survive the prune below.
  RZ_ASSERT_OK(agents::UnlockWorktree(ProjectDir(), made["worktree_path"].get<std::string>()));

  // Deleted behind git's back, so git still has its entry but no folder for it, which is what
  // makes the entry prunable.
  fs::remove_all(made["worktree_path"].get<std::string>());
  EXPECT_EQ(Get(ProjectPath("/worktrees")).json_body["git_worktrees"][1]["prunable"], true);
  Reply prune = Do(Who::kAnn, "POST", ProjectPath("/worktrees/prune"));
  ASSERT_EQ(prune.status, 200) << prune.body;
  EXPECT_EQ(prune.json_body, (json{{"success", true}, {"message", "Stale worktrees pruned"}}));
  EXPECT_EQ(Get(ProjectPath("/worktrees")).json_body["git_worktrees"].size(), 1u);
  // Pruning changes no record.
  EXPECT_EQ(Get(ProjectPath("/worktrees")).json_body["worktrees"].size(), 1u);
}

}  // namespace
}  // namespace rezaza::server::handlers::testing_system

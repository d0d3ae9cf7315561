// Following the agent's folder: the predictions from tool calls, the reading of tool results,
// the workspace moves over real git repositories, and the project a new session belongs to.
#include "engine/session_workspace.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/run_capture.h"
#include "engine/session_test_support.h"

namespace rezaza::server::agents {
namespace {

namespace types = sdk::claude::types;
namespace fs = std::filesystem;
using types::Json;
using internal::enteredWorktreePath;
using internal::userToolResults;
using internal::workspaceShellCommand;
using internal::workspaceToolDirectory;

// An empty result means no folder could be predicted. A folder argument such as cwd, workdir or
// working_directory is resolved against the session folder first, and a `cd` or `git -C` path is
// then resolved against that: session /srv/app with cwd "/w" and "cd sub;make" gives /w/sub.
TEST(WorkspaceToolDirectoryTest, PredictsTheFolderOfACall) {
  struct Case {
    std::string_view session_dir;
    Json input;
    std::string want;
  };
  // Resolution works on the text of the path, so "../lib" under /srv/app becomes /srv/lib, while
  // "~/x" is not expanded and stays a literal component in /srv/app/~/x. A `$` variable, a single
  // `&` after the path and an unclosed quote each yield no prediction. An empty cwd and a numeric
  // command are passed over, which lets "cmd" supply /y. With an empty session folder, a relative
  // target is returned as it is.
  const std::vector<Case> cases = {
      {"/srv/app", {{"command", "bash -lc 'cd ../lib && ls'"}}, "/srv/lib"},
      {"/srv/app", {{"command", "git -C /other/repo status"}}, "/other/repo"},
      {"/srv/app", {{"command", "cd -- \"/a b\""}}, "/a b"},
      {"/repo", {{"workdir", "packages/api"}, {"cmd", "ls"}}, "/repo/packages/api"},
      {"/srv/app", {{"command", "/bin/zsh -c \"cd x\""}}, "/srv/app/x"},
      {"/srv/app", {{"command", "ls -la"}}, ""},
      {"/srv/app", {{"command", "cd $HOME"}}, ""},
      {"/srv/app", {{"command", "cd ~/x; ls"}}, "/srv/app/~/x"},
      {"/srv/app", {{"cwd", "/w"}, {"command", "cd sub;make"}}, "/w/sub"},
      {"/srv/app", {{"cwd", "/w"}, {"command", "make"}}, "/w"},
      {"/srv/app", {{"working_directory", "../b"}}, "/srv/b"},
      {"/srv/app", {{"cwd", ""}, {"command", 7}, {"cmd", "cd /y && ls"}}, "/y"},
      {"/srv/app", {{"command", "cd /x& ls"}}, ""},
      {"/srv/app", {{"command", "bash -lc 'cd /x && ls"}}, ""},  // unbalanced quote
      {"/srv/app", Json::array({"cd /x"}), ""},
      {"", {{"command", "cd rel"}}, "rel"},
  };
  for (const Case& c : cases) EXPECT_EQ(workspaceToolDirectory(c.input, c.session_dir), c.want) << c.input.dump();
}

TEST(WorkspaceToolDirectoryTest, AMegabyteCommandPredictsNothing) {
  // The string holds 1,048,576 characters. The three commands built from it have no folder change
  // at all, a quoted script that never closes, and a `cd` target starting with `$`, so each has to
  // be given up on, and within the two-second bound below. Matching whose cost grows steeply with
  // the input length would break that bound.
  const std::string big(1 << 20, 'x');
  for (const std::string& command : {big, "bash -lc 'cd " + big, "cd $" + big}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(workspaceToolDirectory(Json{{"command", command}}, "/srv/app"), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

TEST(WorkspaceShellCommandTest, UnwrapsOnlyAWhollyQuotedScript) {
  struct Case {
    std::string_view in, want;
  };
  // Unwrapping needs the same quote at both ends and none of that kind inside: 'a'b' has an inner
  // quote, so the command comes back unchanged. An unquoted script, mismatched quotes and a shell
  // such as fish are also left alone. Spaces around the whole command are dropped when it is
  // unwrapped, and an empty script gives an empty string.
  for (auto [in, want] : {Case{"bash -c 'ls'", "ls"},
                          Case{"  /usr/bin/bash -lc \"cd a && b\"  ", "cd a && b"},
                          Case{"sh -c 'a'b'", "sh -c 'a'b'"},
                          Case{"bash -c ls", "bash -c ls"},
                          Case{"fish -c 'ls'", "fish -c 'ls'"},
                          Case{"bash -c \"x'", "bash -c \"x'"},
                          Case{"bash -c ''", ""},
                          Case{"cd /x", "cd /x"}}) {
    EXPECT_EQ(workspaceShellCommand(in), want) << in;
  }
}

TEST(UserToolResultsTest, ReadsEveryShape) {
  const Json maps = Json::parse(R"([
      {"type":"tool_result","tool_use_id":"a","content":"ok"},
      {"type":"tool_result","tool_use_id":"b","is_error":true,"content":[{"type":"text","text":"no"}]}])");
  auto got = userToolResults(maps);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "a");
  EXPECT_EQ(got[0].Content, "ok");
  EXPECT_FALSE(got[0].IsError);
  EXPECT_EQ(got[1].ID, "b");
  EXPECT_TRUE(got[1].IsError);
  EXPECT_TRUE(got[1].Content.is_array());

  // Elements of other kinds, and keys of the wrong kind, are passed over.
  const Json mixed = Json::parse(R"([1,"s",null,{"type":"text"},{"type":"tool_result","tool_use_id":7,"is_error":"yes"}])");
  // Of the five elements, just the last has the type tool_result. Its numeric id reads as an empty
  // string, the text "yes" does not count as an error flag, and the absent content stays null, so
  // a malformed block still produces one result instead of being dropped.
  got = userToolResults(mixed);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "");
  EXPECT_FALSE(got[0].IsError);
  EXPECT_TRUE(got[0].Content.is_null());

  // The JSON must be an array at the top level. A lone tool_result object is not treated as a list
  // of one, and a string or null gives no results either.
  for (const Json& none : {Json("plain text"), Json::parse(R"({"type":"tool_result","tool_use_id":"x"})"), Json()}) {
    EXPECT_TRUE(userToolResults(none).empty()) << none.dump();
  }

  // The same reading is checked on typed content blocks. The text block is skipped, an unset
  // IsError on the second block reads as false, and the third block has no content assigned but is
  // still reported with its id and error flag.
  auto text = std::make_shared<types::TextBlock>();
  text->Type = "text";
  auto plain = std::make_shared<types::ToolResultBlock>();
  plain->Type = "tool_result";
  plain->ToolUseID = "t1";
  plain->Content = Json("done");
  auto failed = std::make_shared<types::ToolResultBlock>();
  failed->Type = "tool_result";
  failed->ToolUseID = "t2";
  failed->IsError = true;
  got = userToolResults(std::variant<std::string, types::ContentBlocks>(types::ContentBlocks{text, plain, failed}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "t1");
  EXPECT_EQ(got[0].Content, "done");
  EXPECT_FALSE(got[0].IsError);
  EXPECT_EQ(got[1].ID, "t2");
  EXPECT_TRUE(got[1].IsError);
  EXPECT_TRUE(userToolResults(std::variant<std::string, types::ContentBlocks>(std::string("text"))).empty());
}

TEST(EnteredWorktreePathTest, FindsTheAbsolutePathItNames) {
  struct Case {
    Json in;
    std::string want;
  };
  // In text, the label matches in any letter case and with spaces around the colon, and
  // surrounding backticks or quotes are stripped. Relative paths are skipped and the search goes
  // on, so "relative/dir" followed by "/second" gives /second. Objects are searched by key in the
  // same way: a relative worktree_path gives way to an absolute path entry. Arrays are searched at
  // any depth shown here, and numbers and null give an empty string.
  const std::vector<Case> cases = {
      {"Created worktree.\nWorktree path: `/repo/.worktrees/feat`\nBranch: feat", "/repo/.worktrees/feat"},
      {"  WORKTREE PATH :  '/x'  ", "/x"},
      {"Worktree path: relative/dir\nworktree path: \"/second\"", "/second"},
      {"worktree path: relative/dir", ""},
      {R"({"worktreePath":"/r/w"})", "/r/w"},
      {R"({"path":"rel"})", ""},  // a JSON object is read as one, not as lines
      {Json{{"cwd", "/c"}}, "/c"},
      {Json{{"worktree_path", "rel"}, {"path", "/p"}}, "/p"},
      {Json{{"text", "Worktree path: /t"}}, "/t"},
      {Json::parse(R"([{"type":"text","text":"nothing"},{"type":"text","text":"Worktree path: /l"}])"), "/l"},
      {Json::parse(R"([[["Worktree path: /deep"]]])"), "/deep"},
      {Json(42), ""},
      {Json(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(enteredWorktreePath(c.in), c.want) << c.in.dump();
}

// ---- Over real git repositories ----

bool runGit(const fs::path& dir, std::vector<std::string> args) {
  // The identity is passed on the command line because the temporary HOME has no git
  // configuration, and a commit needs a name and an email.
  std::vector<std::string> all = {"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
  all.insert(all.end(), args.begin(), args.end());
  auto run = base::RunCapture(base::Background(), {.path = "git", .args = all});
  // The run is dereferenced only after it is known to hold a value; a git that could not be run
  // and one that failed both come back as false.
  return run.ok() && run->Check().ok();
}

// Builds an assistant message holding a single tool_use block. The id is what pairs it with a
// later workspaceToolResult.
types::MessagePtr toolCall(const std::string& id, const std::string& name, Json input) {
  auto use = std::make_shared<types::ToolUseBlock>();
  use->Type = "tool_use";
  use->ID = id;
  use->Name = name;
  use->Input = std::move(input);
  auto m = std::make_shared<types::AssistantMessage>();
  m->Type = "assistant";
  m->Content = {use};
  return m;
}

// Builds the user message that answers a toolCall with the same id. By default the error flag
// stays unset, which is a different input from an explicit false.
types::MessagePtr workspaceToolResult(const std::string& id, Json content, std::optional<bool> is_error = std::nullopt) {
  auto result = std::make_shared<types::ToolResultBlock>();
  result->Type = "tool_result";
  result->ToolUseID = id;
  result->Content = std::move(content);
  result->IsError = is_error;
  auto m = std::make_shared<types::UserMessage>();
  m->Type = "user";
  m->Content = types::ContentBlocks{result};
  return m;
}

// Runs a manager over a real repository and a stored session, so that a test can feed messages
// through Observe and then check the live record, the stored row, the number of writes and the
// number of broadcasts.
class WorkspaceTrackingTest : public testing::SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    repo_ = home_.path() / "repo";
    fs::create_directories(repo_ / "sub");
    ASSERT_TRUE(runGit(repo_, {"init", "-q", "-b", "main"}));
    // The empty commit gives main a HEAD, which the worktree test needs in order to branch from
    // it.
    ASSERT_TRUE(runGit(repo_, {"commit", "-q", "--allow-empty", "-m", "init"}));
    // The folder must exist before it can be made canonical. Git reports resolved paths, so
    // without this step the string comparisons could fail where the temporary folder is reached
    // through a symlink.
    repo_ = fs::canonical(repo_);
    hooked_ = std::make_shared<testing::HookedStorage>(store_);
    // The row goes in through store_, not through the hooked storage, and before GetSession loads
    // it below. The update counter therefore starts at zero.
    id_ = AddSession("idle", Json{{"working_directory", repo_.string()}}.dump());
    manager_ = NewSessionManagerForTesting(Config{}, hooked_);
    manager_->SetSessionUpdateCallback([this](const std::shared_ptr<AgentSession>&) {
      // The callback may run on another thread than the test's, so the count is changed under mu_
      // and waiters are woken.
      std::lock_guard lock(mu_);
      ++broadcasts_;
      cv_.notify_all();
    });
    auto session = manager_->GetSession(id_);
    ASSERT_TRUE(session.ok()) << session.error().message();
    session_ = *session;
  }
  void TearDown() override {
    // The manager goes first because its storage uses the database that the base class closes. Its
    // callback also touches mu_ and cv_, which are declared after manager_ and would otherwise be
    // destroyed before it.
    manager_.reset();
    SessionDbTest::TearDown();
  }

  // Returns the manager's own answer: true asks for a refresh, because the folder could not be
  // worked out from the message.
  bool Observe(const types::MessagePtr& m) {
    return SessionManagerTestAccess::ObserveWorkspaceMessage(*manager_, session_, m);
  }
  Session Record() {
    auto record = manager_->GetSessionRecord(id_);
    EXPECT_TRUE(record.ok());
    // A failed lookup yields a default Session, so the test records the failure without
    // dereferencing an error.
    return record.ok() ? *record : Session();
  }
  std::optional<SessionWorkspace> Workspace() { return Record().Options.Workspace; }
  // Waits for `n` session updates, then a little longer to see that no more come.
  int BroadcastsAfter(int n) {
    // Returns the actual count, not whether the wait succeeded. With n = 1, a second update within
    // the extra 100 ms makes it 2, and if none arrives the five-second wait runs out and it
    // returns 0; either way the caller's comparison fails.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return broadcasts_ >= n; });
    cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return broadcasts_ > n; });
    return broadcasts_;
  }
  std::size_t Pending() {
    std::size_t n = 0;
    // workspace_tools holds the calls still waiting for their results and is guarded by the
    // manager's lock, so its size is read under that lock.
    SessionManagerTestAccess::WithWriteLock(*manager_, [&] { n = session_->workspace_tools.size(); });
    return n;
  }

  fs::path repo_;
  std::shared_ptr<testing::HookedStorage> hooked_;
  std::string id_;
  std::unique_ptr<SessionManager> manager_;
  std::shared_ptr<AgentSession> session_;
  // Guards broadcasts_, and cv_ waits on it.
  std::mutex mu_;
  std::condition_variable cv_;
  int broadcasts_ = 0;
};

TEST_F(WorkspaceTrackingTest, ASuccessfulShellCallMovesTheWorkspaceOnce) {
  const std::string command = "cd " + (repo_ / "sub").string() + " && make";
  // The call alone changes nothing but the list of waiting calls; the move happens when the
  // successful result with the same id arrives.
  EXPECT_FALSE(Observe(toolCall("t1", "Bash", {{"command", command}})));
  EXPECT_EQ(Pending(), 1u);
  EXPECT_FALSE(Observe(workspaceToolResult("t1", "built")));
  EXPECT_EQ(Pending(), 0u);
  // The command enters repo/sub, yet the recorded folder is the root of the repository. The
  // worktree path stays empty because this is the main checkout.
  EXPECT_EQ(Workspace(), (SessionWorkspace{.WorkingDirectory = repo_.string(), .WorktreePath = "", .Branch = "main"}));
  EXPECT_EQ(Record().GitBranch, "main");
  EXPECT_EQ(hooked_->updates, 1);
  EXPECT_EQ(BroadcastsAfter(1), 1);
  // Reads through store_ to show that the branch reached the database and not just the live
  // session.
  RZ_ASSERT_OK_AND_ASSIGN(auto row, store_->GetSession(id_));
  EXPECT_EQ(row.GitBranch, "main");

  // The same folder again: neither stored nor sent.
  EXPECT_FALSE(Observe(toolCall("t2", "mcp__shell__Bash", {{"command", command}})));
  EXPECT_FALSE(Observe(workspaceToolResult("t2", "built")));
  EXPECT_EQ(hooked_->updates, 1);
  EXPECT_EQ(BroadcastsAfter(1), 1);
}

TEST_F(WorkspaceTrackingTest, ResultsThatCannotBeFollowedAskForARefresh) {
  struct Case {
    std::string name;
    Json input;
    types::MessagePtr result;
    bool want;
  };
  // In the first three cases the result matches the waiting call but gives no folder to trust: an
  // error overrides the predicted /elsewhere, `$HOME` had no prediction, and a relative worktree
  // path is not accepted. The last result carries another id, so it matches nothing and asks for
  // nothing.
  const std::vector<Case> cases = {
      {"an error result", Json{{"command", "cd /elsewhere"}}, workspaceToolResult("c", "no such folder", true), true},
      {"cd $HOME", Json{{"command", "cd $HOME"}}, workspaceToolResult("c", "", false), true},
      {"a relative worktree", Json::object(), workspaceToolResult("c", "Worktree path: rel/wt"), true},
      {"a result of another call", Json{{"command", "cd /x"}}, workspaceToolResult("other", "ok"), false},
  };
  for (const Case& c : cases) {
    // The cases share the id "c", so leftovers are cleared before each one. The last case leaves
    // its call unanswered, which is the one entry counted after the loop.
    SessionManagerTestAccess::WithWriteLock(*manager_, [&] { session_->workspace_tools.clear(); });
    const std::string tool = c.name == "a relative worktree" ? "EnterWorktree" : "Bash";
    EXPECT_FALSE(Observe(toolCall("c", tool, c.input))) << c.name;
    EXPECT_EQ(Observe(c.result), c.want) << c.name;
    EXPECT_FALSE(Workspace().has_value()) << c.name;
  }
  EXPECT_EQ(Pending(), 1u) << "the unanswered call still waits";
  EXPECT_EQ(hooked_->updates, 0);
  // Untracked tools are not followed at all, and a message without pending calls is ignored.
  SessionManagerTestAccess::WithWriteLock(*manager_, [&] { session_->workspace_tools.clear(); });
  EXPECT_FALSE(Observe(toolCall("r", "Read", {{"command", "cd /x"}})));
  EXPECT_EQ(Pending(), 0u);
  // An error result asks for a refresh when its call is waiting, as in the first case above; here
  // the Read call was never recorded, so the same kind of result is ignored.
  EXPECT_FALSE(Observe(workspaceToolResult("r", "ok", true)));
}

TEST_F(WorkspaceTrackingTest, EnteringALinkedWorktreeRecordsItAndItsBranch) {
  const fs::path wt = repo_ / ".worktrees" / "feat";
  ASSERT_TRUE(runGit(repo_, {"worktree", "add", "-q", "-b", "feat", wt.string()}));
  EXPECT_FALSE(Observe(toolCall("w", "EnterWorktree", {{"name", "feat"}})));
  const Json result = Json::array({Json{{"type", "text"}, {"text", "Switched.\nWorktree path: `" + wt.string() + "`"}}});
  EXPECT_FALSE(Observe(workspaceToolResult("w", result)));
  // Unlike a plain subfolder, a linked worktree is its own root: it fills both the working
  // directory and the worktree path, and the branch is the worktree's, not main.
  EXPECT_EQ(Workspace(), (SessionWorkspace{.WorkingDirectory = wt.string(), .WorktreePath = wt.string(), .Branch = "feat"}));
  EXPECT_EQ(Record().GitBranch, "feat");
  EXPECT_EQ(hooked_->updates, 1);
}

TEST_F(WorkspaceTrackingTest, ASystemMessageFolderIsFollowedAtOnce) {
  auto sys = std::make_shared<types::SystemMessage>();
  sys->Type = "system";
  sys->Subtype = "init";
  // No call and result pair is needed here. The folder is taken from the message's cwd and, as
  // with a shell call, repo/sub is recorded as the repository root.
  sys->Data = Json{{"cwd", (repo_ / "sub").string()}};
  EXPECT_FALSE(Observe(sys));
  EXPECT_EQ(Workspace(), (SessionWorkspace{.WorkingDirectory = repo_.string(), .WorktreePath = "", .Branch = "main"}));
}

// ---- The project of a new session ----

class ProjectDetectionTest : public testing::SessionDbTest {
 protected:
  void AddProject(const std::string& id, const std::string& path, bool active) {
    // The id doubles as the project's name.
    RZ_ASSERT_OK(pool().Exec("INSERT INTO projects (id, name, path, is_active) VALUES (?, ?, ?, ?)", id, id, path,
                             active ? 1 : 0));
  }
};

TEST_F(ProjectDetectionTest, OnlyAnExactActivePathOrAnExplicitIdNamesTheProject) {
  AddProject("app", "/srv/app", true);
  AddProject("old", "/srv/old", false);
  auto manager = NewSessionManager(Config{}, pool(), nullptr);
  struct Case {
    std::optional<std::string> project, dir;
    std::optional<std::string> want;
  };
  // An explicit id wins even over a matching folder and is returned although no such project row
  // exists; an empty id counts as none given. Folders are compared as exact text, so "/srv/app/"
  // and "/srv/app/sub" do not find the project at /srv/app, and the inactive project is not found
  // at all.
  const std::vector<Case> cases = {
      {"explicit", "/srv/app", "explicit"},
      {std::nullopt, "/srv/app", "app"},
      {"", "/srv/app", "app"},
      {std::nullopt, "/srv/app/", std::nullopt},
      {std::nullopt, "/srv/app/sub", std::nullopt},
      {std::nullopt, "/srv/old", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SessionOptions o;
    o.ProjectID = c.project;
    o.WorkingDirectory = c.dir;
    EXPECT_EQ(SessionManagerTestAccess::DetectProject(*manager, o), c.want) << c.dir.value_or("<none>");
  }
  // Without a database nothing is detected.
  auto bare = NewSessionManagerForTesting(Config{}, nullptr);
  SessionOptions o;
  o.WorkingDirectory = "/srv/app";
  EXPECT_EQ(SessionManagerTestAccess::DetectProject(*bare, o), std::nullopt);
}

TEST_F(ProjectDetectionTest, ANewSessionInAProjectFolderBelongsToIt) {
  const fs::path folder = home_.path() / "proj";
  fs::create_directories(folder);
  AddProject("p1", folder.string(), true);
  auto manager = NewSessionManager(Config{}, pool(), nullptr);
  SessionOptions o;
  // The same string is used for the project's path and the session's folder, which the exact
  // comparison requires. ProjectID is left unset, so the p1 read back below can come only from
  // detection during CreateSession.
  o.WorkingDirectory = folder.string();
  RZ_ASSERT_OK_AND_ASSIGN(auto session, manager->CreateSession(base::NewUUID(), o));
  RZ_ASSERT_OK_AND_ASSIGN(auto record, manager->GetSessionRecord(session->ID));
  EXPECT_EQ(record.ProjectID, std::optional<std::string>("p1"));
}

}  // namespace
}  // namespace rezaza::server::agents

// Creating, restoring, interrupting, ending and deleting sessions over a real database file,
// with real git for worktrees.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/run_capture.h"
#include "connectors/crypto.h"
#include "database/repository.h"
#include "git/session_git.h"
#include "engine/session_test_support.h"

namespace rezaza::server::agents {
namespace {

using testing::HookedStorage;
using testing::SessionDbTest;

// Runs git in `dir`; fails the test when git fails.
std::string Git(const std::filesystem::path& dir, std::vector<std::string> args) {
  // The identity is given on the command line, so commits work on a machine without a git
  // configuration.
  std::vector<std::string> full = {"-C", dir.string(), "-c", "user.email=t@example.com", "-c", "user.name=t"};
  full.insert(full.end(), args.begin(), args.end());
  // Git writes its complaints to stderr; merging them into stdout puts them in the failure message
  // below.
  auto run = base::RunCapture(base::Background(), {.path = "git", .args = full, .stderr_mode = base::Stdio::kStdout});
  EXPECT_TRUE(run.ok() && run->Check().ok()) << (run.ok() ? run->stdout_text : run.error().message());
  // The expectation above does not stop the test. After a non-zero exit the caller still gets the
  // output, and an empty string only when git could not be run.
  return run.ok() ? run->stdout_text : "";
}

class SessionLifecycleTest : public SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    // The connector test at the end encrypts with a key of the same bytes, so this repository can
    // read what it saves.
    repo_ = database::NewRepository(*db_, connectors::ConnectorKey(std::string(32, 'k')));
  }
  void TearDown() override {
    // The manager uses the repository, and both use the database of the base class, so they go in
    // that order.
    manager_.reset();
    repo_.reset();
    SessionDbTest::TearDown();
  }

  SessionManager& Manager(Config config = {.Model = "sonnet"}) {
    // Each call replaces the manager and destroys the former one, so a reference from an earlier
    // call must not be used afterwards.
    manager_ = NewSessionManager(std::move(config), pool(), repo_.get());
    return *manager_;
  }

  // A git repository with one commit on "main".
  std::filesystem::path Repo(const std::string& name) {
    auto dir = home_.path() / name;
    std::filesystem::create_directories(dir);
    // The branch is named here because git's default depends on the machine, and the worktree test
    // expects "main".
    Git(dir, {"init", "-q", "-b", "main"});
    // A new repository has no commit for a worktree to start from; an empty one is enough.
    Git(dir, {"commit", "-q", "--allow-empty", "-m", "init"});
    return dir;
  }

  // Skills are passed as the text of a JSON array, the form in which the project stores them.
  std::string AddProject(const std::string& path, std::string prompt = "", std::string skills = "") {
    database::Project p;
    p.ID = base::NewUUID();
    p.Name = "p";
    p.Path = path;
    p.IsActive = true;
    p.SystemPrompt = std::move(prompt);
    p.DefaultSkillIDs = std::move(skills);
    RZ_EXPECT_OK(repo_->Project.CreateProject(p));
    return p.ID;
  }

  // Asks the table directly, so the answer does not depend on what the manager holds in memory.
  bool RowExists(const std::string& id) {
    auto row = pool().QueryRow("SELECT COUNT(*) FROM agent_sessions WHERE id = ?", id);
    EXPECT_TRUE(row.ok());
    return row.ok() && row->Get<std::int64_t>(0).value() == 1;
  }

  std::unique_ptr<database::Repository> repo_;
  std::unique_ptr<SessionManager> manager_;
};

TEST_F(SessionLifecycleTest, InvalidWorkingDirectoryCreatesNothing) {
  auto& manager = Manager();
  const std::string id = base::NewUUID();
  SessionOptions options;
  options.WorkingDirectory = "/nope";
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager.CreateSession(id, options));
  EXPECT_EQ(err.message(), "invalid working directory: directory does not exist: /nope");
  // The failure has to leave no trace in either place: not among the live sessions, and not in the
  // store.
  EXPECT_FALSE(manager.GetSession(id).ok());
  EXPECT_FALSE(store_->GetSession(id).ok()) << "nothing may be stored";
}

TEST_F(SessionLifecycleTest, StoreErrorWhileLookingUpFailsInsteadOfReusingTheId) {
  // The row exists with stored messages; a fresh session under its id would number its
  // messages from 1 again and collide with the transcript.
  const std::string id = AddSession("ended", "", "m1");  // ended: not loaded at start
  RZ_ASSERT_OK(store_->SaveMessage(Message(id, 1, "user", "stored")));
  // The hook wraps the real store, so just the lookup fails; the row and its message are still
  // there.
  auto hooked = std::make_shared<HookedStorage>(store_);
  // The error says that the lookup failed, not that the row is missing. Taking one for the other
  // would start a fresh session under a used id.
  hooked->before_get = [](std::string_view) { return base::Status(base::Error("database is locked")); };
  auto manager = NewSessionManagerForTesting(Config{.Model = "sonnet"}, hooked);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager->CreateSession(id, SessionOptions{}));
  EXPECT_EQ(err.message(), "failed to look up stored session: database is locked");
  EXPECT_FALSE(manager->GetSession(id).ok());

  hooked->before_get = nullptr;  // a real "not found" still creates a new session
  const std::string fresh = base::NewUUID();
  RZ_ASSERT_OK_AND_ASSIGN(auto made, manager->CreateSession(fresh, SessionOptions{}));
  EXPECT_EQ(made->Status, "idle");
}

TEST_F(SessionLifecycleTest, NewSessionChoosesModelAndProvider) {
  struct Case {
    std::optional<std::string> model, provider;
    std::string want_model, want_provider;
  };
  // The provider is read from the model name regardless of case, as "my-CODEX-model" shows. In the
  // other direction, a provider given alone brings its own default model. An unknown provider is
  // kept as given and gets the configured model.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "sonnet", "claude"},
      {"gpt-5-mini", std::nullopt, "gpt-5-mini", "openai"},
      {"DeepSeek-v4 deepseek", std::nullopt, "DeepSeek-v4 deepseek", "deepseek"},
      {"my-CODEX-model", std::nullopt, "my-CODEX-model", "codex"},
      {"glm-5.3", std::nullopt, "glm-5.3", "glm"},
      {std::nullopt, "deepseek", "deepseek-v4-pro", "deepseek"},
      {std::nullopt, "no-such-provider", "sonnet", "no-such-provider"},
  };
  auto& manager = Manager();
  for (const auto& c : cases) {
    SessionOptions o;
    o.Model = c.model;
    o.Provider = c.provider;
    RZ_ASSERT_OK_AND_ASSIGN(auto s, manager.CreateSession(base::NewUUID(), o));
    EXPECT_EQ(s->ModelName, c.want_model) << c.model.value_or("-") << "/" << c.provider.value_or("-");
    EXPECT_EQ(s->Provider, c.want_provider) << c.model.value_or("-") << "/" << c.provider.value_or("-");
    // The chosen model goes into ModelName. Options.Model stays unset when none was asked for, so
    // the request can still be told from the default.
    EXPECT_EQ(s->Options.Model, c.model) << "the options keep their own model";
    RZ_ASSERT_OK_AND_ASSIGN(auto row, store_->GetSession(s->ID));
    EXPECT_EQ(row.Status, "idle");
  }
}

TEST_F(SessionLifecycleTest, RestoreTakesStoredOptionsAndInfersProvider) {
  // The row names a model but no provider, and its options JSON holds neither. Restoring fills
  // both into the options: the model from its column, and the provider derived from "glm-4.6".
  const std::string id = AddSession("ended", R"({"system_prompt":"stored prompt"})", "glm-4.6", "");
  RZ_ASSERT_OK(pool().Exec("UPDATE agent_sessions SET claude_session_id = 'cli-1', view_mode = 'chat', "
                           "message_count = 7 WHERE id = ?", id));
  auto& manager = Manager();
  SessionOptions given;
  // The stored options win over the given ones for a known id, so neither this prompt nor the
  // folder below takes effect.
  given.SystemPrompt = "ignored";
  given.WorkingDirectory = "/nope";  // not validated on restore
  RZ_ASSERT_OK_AND_ASSIGN(auto s, manager.CreateSession(id, given));
  // Restoring does not revive the status: the session is live in the manager and still "ended".
  EXPECT_EQ(s->Status, "ended");
  EXPECT_EQ(s->Options.SystemPrompt, std::optional<std::string>("stored prompt"));
  EXPECT_EQ(s->Options.Model, std::optional<std::string>("glm-4.6"));
  EXPECT_EQ(s->Options.Provider, std::optional<std::string>("glm"));
  EXPECT_EQ(s->Provider, "") << "the stored provider stays";
  EXPECT_EQ(s->ClaudeSessionID, "cli-1");
  EXPECT_EQ(s->ViewMode, "chat");
  EXPECT_EQ(s->MessageCount, 7);

  RZ_ASSERT_OK_AND_ASSIGN(auto again, manager.CreateSession(id, SessionOptions{.SystemPrompt = "other"}));
  // This compares the pointers: the second call hands out the same object, and its different
  // prompt is dropped.
  EXPECT_EQ(again, s) << "a live session is returned unchanged";
}

TEST_F(SessionLifecycleTest, AreaProjectAndOwnPromptsInThatOrder) {
  auto dir = home_.path() / "proj";
  std::filesystem::create_directories(dir / "api");
  // The session below gives no project id, so the project has to be found through its path.
  const std::string project = AddProject(dir.string(), "project prompt", R"(["skill-a","skill-b"])");
  database::ProjectArea area;
  area.ID = base::NewUUID();
  area.ProjectID = project;
  area.Name = "api";
  area.RelativePath = "api";
  area.ContextPrompt = "area prompt";
  RZ_ASSERT_OK(repo_->Project.CreateProjectArea(area));

  auto& manager = Manager();
  SessionOptions o;
  o.WorkingDirectory = dir.string();
  o.SystemPrompt = "my prompt";
  // The area does two things: it puts its prompt in front and moves the working folder from proj
  // to proj/api.
  o.ProjectAreaID = area.ID;
  RZ_ASSERT_OK_AND_ASSIGN(auto s, manager.CreateSession(base::NewUUID(), o));
  // The parts are joined by a blank line, from the general to the session's own text.
  EXPECT_EQ(s->Options.SystemPrompt, std::optional<std::string>("area prompt\n\nproject prompt\n\nmy prompt"));
  EXPECT_EQ(s->ProjectID, std::optional<std::string>(project)) << "found by the folder";
  EXPECT_EQ(s->Options.EnabledSkillIDs, (std::optional<std::vector<std::string>>({"skill-a", "skill-b"})));
  EXPECT_EQ(s->Options.WorkingDirectory, std::optional<std::string>((dir / "api").string()));
}

TEST_F(SessionLifecycleTest, WorktreeMadeForNewSessionAndRemovedWhenItEnds) {
  const auto repo = Repo("repo");
  AddProject(repo.string());
  auto& manager = Manager();
  const std::string id = base::NewUUID();
  SessionOptions o;
  o.WorkingDirectory = repo.string();
  o.UseWorktree = true;
  RZ_ASSERT_OK_AND_ASSIGN(auto s, manager.CreateSession(id, o));
  const std::string short_id = id.substr(0, 8);
  // The short id is the first group of the UUID, eight characters before the first hyphen. An id
  // starting 1a2b3c4d gives the folder .worktrees/1a2b3c4d-session-1a2b3c4d and the branch
  // session/1a2b3c4d.
  const auto folder = repo / ".worktrees" / (short_id + "-session-" + short_id);
  EXPECT_EQ(s->WorktreePath, folder.string());
  // The session works inside the worktree, not in the folder that was asked for.
  EXPECT_EQ(s->Options.WorkingDirectory, std::optional<std::string>(folder.string()));
  EXPECT_EQ(s->GitBranch, "session/" + short_id);
  // In a linked worktree .git is a file that points to the main repository, so the check is for
  // existence, not for a directory.
  ASSERT_TRUE(std::filesystem::exists(folder / ".git"));
  ASSERT_TRUE(s->WorktreeID.has_value());
  RZ_ASSERT_OK_AND_ASSIGN(auto record, repo_->Worktree.GetWorktree(*s->WorktreeID));
  EXPECT_EQ(record.SourceBranch, std::optional<std::string>("main"));
  EXPECT_TRUE(record.AutoCleanup);

  RZ_ASSERT_OK(manager.EndSession(id));
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the worktree goes with its session";
  // Just the folder is deleted; the record stays and is stamped with the time of removal. The
  // shared pointer keeps the session object readable after it has ended.
  RZ_ASSERT_OK_AND_ASSIGN(record, repo_->Worktree.GetWorktree(*s->WorktreeID));
  EXPECT_TRUE(record.RemovedAt.has_value());
  RZ_ASSERT_OK_AND_ASSIGN(auto row, store_->GetSession(id));
  EXPECT_EQ(row.Status, "ended");
  EXPECT_TRUE(row.EndedAt.has_value());
  // Ending takes the session out of the live ones while its row remains, now marked ended.
  EXPECT_FALSE(manager.GetSession(id).ok());
}

TEST_F(SessionLifecycleTest, WorktreeRequestedOutsideGitRunsInTheFolder) {
  auto dir = home_.path() / "plain";
  std::filesystem::create_directories(dir);
  auto& manager = Manager();
  SessionOptions o;
  o.WorkingDirectory = dir.string();
  o.UseWorktree = true;
  // A folder without git is not an error: the session is created there and simply has no worktree.
  RZ_ASSERT_OK_AND_ASSIGN(auto s, manager.CreateSession(base::NewUUID(), o));
  EXPECT_FALSE(s->WorktreeID.has_value());
  EXPECT_EQ(s->Options.WorkingDirectory, std::optional<std::string>(dir.string()));
}

TEST_F(SessionLifecycleTest, OneInterruptionNoticePerPromptCycle) {
  auto& manager = Manager();
  const std::string id = base::NewUUID();
  RZ_ASSERT_OK_AND_ASSIGN(auto s, manager.CreateSession(id, SessionOptions{}));
  // Set by hand, as no prompt runs here; the interruption has to bring it back to 0.
  s->active_streamer_count = 2;
  // Interrupting puts a new context in the session. The old one is kept here to show that it was
  // cancelled, which stops running work, while the new one leaves the next prompt free to run.
  const auto old_ctx = s->ctx;
  RZ_ASSERT_OK(manager.InterruptSession(id));
  // The second call in the same cycle succeeds as well but must not add another notice.
  RZ_ASSERT_OK(manager.InterruptSession(id));
  EXPECT_TRUE(old_ctx->Done());
  EXPECT_FALSE(s->ctx->Done()) << "a fresh context";
  EXPECT_EQ(s->active_streamer_count.load(), 0);
  // The notice may still be on its way to the store, so the flush has to come before the rows are
  // read.
  RZ_ASSERT_OK(SessionManagerTestAccess::FlushMessages(manager));
  RZ_ASSERT_OK_AND_ASSIGN(auto page, store_->GetMessages(id, 10, 0));
  ASSERT_EQ(page.first.size(), 1u);
  EXPECT_EQ(page.first[0].Content, "⚠️ Session interrupted by user");
  EXPECT_EQ(page.first[0].Role, "system");
  EXPECT_EQ(page.first[0].Sequence, 1);

  {  // the next prompt opens a new cycle
    std::lock_guard lock(s->interruption_mu);
    // The flag is what holds back repeated notices. It is cleared under its mutex, standing in for
    // the prompt that would open the cycle.
    s->interruption_saved = false;
  }
  RZ_ASSERT_OK(manager.InterruptSession(id));
  RZ_ASSERT_OK(SessionManagerTestAccess::FlushMessages(manager));
  RZ_ASSERT_OK_AND_ASSIGN(page, store_->GetMessages(id, 10, 0));
  EXPECT_EQ(page.first.size(), 2u);
  // The live count follows the saved notices: two cycles, two messages.
  EXPECT_EQ(s->MessageCount, 2);

  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager.InterruptSession("missing"));
  EXPECT_EQ(err.message(), "session not found: missing");
}

TEST_F(SessionLifecycleTest, EndAllAndDeleteAllSelectByProject) {
  auto& manager = Manager();
  std::vector<std::shared_ptr<AgentSession>> sessions;
  // Two sessions for p1, one for p2 and, below, one with no project, so a filter that is too wide
  // or too narrow changes the counts.
  for (auto project : {"p1", "p1", "p2"}) {
    SessionOptions o;
    o.ProjectID = project;
    RZ_ASSERT_OK_AND_ASSIGN(auto s, manager.CreateSession(base::NewUUID(), o));
    sessions.push_back(s);
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto none, manager.CreateSession(base::NewUUID(), SessionOptions{}));
  EXPECT_EQ(manager.EndAllSessions(std::string("p1")), 2);
  EXPECT_TRUE(sessions[0]->ctx->Done());
  EXPECT_FALSE(sessions[2]->ctx->Done());
  EXPECT_TRUE(manager.GetSession(none->ID).ok()) << "sessions without a project go on";
  RZ_ASSERT_OK_AND_ASSIGN(auto row, store_->GetSession(sessions[0]->ID));
  // This differs from EndSession, which marks the row as ended and sets its end time.
  EXPECT_EQ(row.Status, "idle") << "ending all leaves the stored rows alone";

  RZ_ASSERT_OK_AND_ASSIGN(auto deleted, manager.DeleteAllSessions(std::string("p1")));
  // Both p1 sessions have already left memory, so the count of 2 comes from their stored rows.
  EXPECT_EQ(deleted, 2);
  EXPECT_FALSE(store_->GetSession(sessions[0]->ID).ok());
  EXPECT_TRUE(store_->GetSession(sessions[2]->ID).ok());
  // Without a project the call takes everything left: the p2 session and the one without a
  // project.
  RZ_ASSERT_OK_AND_ASSIGN(deleted, manager.DeleteAllSessions());
  EXPECT_EQ(deleted, 2);
  EXPECT_TRUE(manager.ListSessions().empty());
}

TEST_F(SessionLifecycleTest, DeleteSessionOfUnknownIdFails) {
  auto& manager = Manager();
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager.DeleteSession("gone"));
  // The message has two layers, the failed step and the store's own reason, so both wordings are
  // fixed here.
  EXPECT_EQ(err.message(), "failed to delete session from storage: session not found: gone");
  const std::string stored = AddSession("ended");
  RZ_EXPECT_OK(manager.DeleteSession(stored));  // a stored session that is not live goes too
  EXPECT_FALSE(store_->GetSession(stored).ok());
}

TEST_F(SessionLifecycleTest, RetentionJobDeletesOldEndedSessionsAtStart) {
  const std::string old_ended = AddSession("ended");
  const std::string recent = AddSession("ended");
  // End times are set relative to the database's clock: 40 days is past the 30-day limit and 1 day
  // is well within it, so the test does not depend on today's date.
  RZ_ASSERT_OK(pool().Exec("UPDATE agent_sessions SET ended_at = datetime('now', '-40 days') WHERE id = ?", old_ended));
  RZ_ASSERT_OK(pool().Exec("UPDATE agent_sessions SET ended_at = datetime('now', '-1 days') WHERE id = ?", recent));
  // With 24 hours between passes, a deletion seen during this test must come from the pass made at
  // the start.
  auto& manager = Manager({.SessionRetentionDays = 30, .CleanupEnabled = true, .CleanupIntervalHours = 24});
  manager.StartCleanupJob();
  manager.StartCleanupJob();  // refused while the first runs
  // The pass runs beside the test, so the row is polled for at least 5 s in all before the test
  // gives up.
  for (int i = 0; i < 500 && RowExists(old_ended); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(RowExists(old_ended));
  // Checked after the old row has gone, when the job is known to have deleted something.
  EXPECT_TRUE(RowExists(recent));
  manager.StopCleanupJob();
  manager.Close();  // joins the job
}

TEST_F(SessionLifecycleTest, RetentionJobDisabledRunsNoPass) {
  const std::string old_ended = AddSession("ended");
  RZ_ASSERT_OK(pool().Exec("UPDATE agent_sessions SET ended_at = datetime('now', '-40 days') WHERE id = ?", old_ended));
  // The limit is the same as above and the row is just as old; the switch alone makes the
  // difference.
  auto& manager = Manager({.SessionRetentionDays = 30, .CleanupEnabled = false});
  manager.StartCleanupJob();
  // Closing comes before the check, so a job started by mistake would have been joined by then.
  manager.Close();
  EXPECT_TRUE(RowExists(old_ended));
}

}  // namespace
}  // namespace rezaza::server::agents

namespace rezaza::server::agents {
namespace {

TEST_F(SessionLifecycleTest, RequestedConnectorsAreEnabledAndTheirKeysReachTheCLI) {
  const connectors::ConnectorKey key(std::string(32, 'k'));
  // An empty key leaves the field unset instead of storing an encrypted empty text. A failed
  // assertion inside returns from this lambda alone; the test itself goes on.
  auto add = [&](std::string slug, std::string plain_key, std::string extra = "") {
    database::UserConnection c;
    c.ConnectorSlug = std::move(slug);
    if (!plain_key.empty()) c.APIKey = key.Encrypt(plain_key).value();
    if (!extra.empty()) c.ExtraConfig = std::move(extra);
    c.Status = "active";
    RZ_ASSERT_OK(repo_->Connector.SaveConnection(c));
  };
  add("huggingface", "hf-secret");
  add("sentry", "");  // no key: nothing to inject
  // Active and with a key, but not requested below, so its token must stay out of the environment.
  add("gitea", "gitea-secret");
  // Built directly because the Manager helper passes no key, and stored connector keys have to be
  // decrypted before they can be handed on.
  manager_ = NewSessionManager(Config{.Model = "sonnet"}, pool(), repo_.get(), &key);
  SessionOptions o;
  o.Connectors = std::vector<std::string>{"huggingface", "sentry"};
  RZ_ASSERT_OK_AND_ASSIGN(auto s, manager_->CreateSession(base::NewUUID(), o));
  RZ_ASSERT_OK_AND_ASSIGN(auto slugs, repo_->Connector.GetSessionConnectorSlugs(s->ID));
  // The connector without a key is enabled like the other; it just has nothing to put into the
  // environment.
  EXPECT_EQ(slugs.size(), 2u) << "only the requested connectors are enabled";

  auto options = manager_->buildSDKOptions(s->Options, s->ID);
  // The value is the plain key again, although it was stored encrypted.
  EXPECT_EQ(options->Env["HF_TOKEN"], "hf-secret");
  // Absence is tested with count, because the index operator would insert an empty entry for the
  // name.
  EXPECT_EQ(options->Env.count("SENTRY_AUTH_TOKEN"), 0u);
  EXPECT_EQ(options->Env.count("GITEA_TOKEN"), 0u);
}

}  // namespace
}  // namespace rezaza::server::agents

// Sessions whose agent CLI is the scripted stand-in: the exact command line and environment a
// reloaded session's CLI receives (new, restored, with the skip flags), what a reload changes,
// and the permission questions of a CLI that dies.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "sdk/claude/transport/subprocess_cli_transport.h"
#include "base/files.h"
#include "engine/cli_options.h"
#include "policy/sandbox_settings.h"
#include "engine/session_test_support.h"

// The test process's own environment, a null-terminated array of KEY=value strings; ReadLaunch
// subtracts it from what the CLI reports.
extern char** environ;

namespace rezaza::server::agents {
namespace {

using testing::HookedStorage;
using testing::SessionDbTest;
namespace types = sdk::claude::types;
using namespace std::chrono_literals;

// Answers the driver's initialize request, reports what the CLI was started with and waits.
constexpr std::string_view kArgsScript = R"(expect "initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"req_1","response":{}}}
args
wait-eof
)";

// What one CLI process said about its own start, filled in by ReadLaunch. It stays empty when
// there is no client or no report arrives, so the comparisons in the tests then fail.
struct Launch {
  std::vector<std::string> args;    // the MCP configuration file's path replaced by its text
  std::set<std::string> added_env;  // entries the test process itself does not have
  std::string cwd;
  std::string mcp_path;             // the file the CLI was handed
  // Value-initialised to no permissions, so a command line without --mcp-config cannot match the
  // expected owner-only modes.
  std::filesystem::perms mcp_perms{}, mcp_dir_perms{};
};

// Runs sessions against the scripted CLI. The script is a file named by an environment variable,
// so a test can overwrite it as long as it does so before the reload that starts the process.
class SessionCLITest : public SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    work_ = home_.path() / "work";
    std::filesystem::create_directories(work_);
    script_ = home_.path() / "script.txt";
    std::ofstream(script_) << kArgsScript;
    env_ = std::make_unique<rezaza::testing::ScopedEnv>("FAKE_CLAUDE_SCRIPT", script_.string());
  }
  void TearDown() override {
    // The manager goes first because it works on the base fixture's database and its CLI processes
    // use the script variable.
    manager_.reset();
    env_.reset();
    SessionDbTest::TearDown();
  }

  // Each call replaces the manager, so a reference from an earlier call is no longer valid.
  // Passing a storage puts it under the manager, which is how a test makes writes fail; otherwise
  // the manager works on the database pool.
  SessionManager& Manager(std::shared_ptr<SessionStorage> storage = nullptr) {
    if (storage) {
      manager_ = NewSessionManagerForTesting(Config{.Model = "sonnet"}, std::move(storage));
    } else {
      manager_ = NewSessionManager(Config{.Model = "sonnet"}, pool(), nullptr);
    }
    // Has to be set before the first reload, since that is what starts a CLI process.
    manager_->SetCLIPathForTesting(REZAZA_FAKE_CLAUDE);
    return *manager_;
  }

  // The `args` report of the session's live client.
  Launch ReadLaunch(const std::shared_ptr<AgentSession>& session) {
    auto client = session->GetClient();
    EXPECT_NE(client, nullptr);
    if (!client) return {};
    // Bounds the whole read, so a CLI that never sends its report ends the loop below with an
    // empty Launch instead of hanging the test.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto turn = client->ReceiveResponse(ctx);
    Launch out;
    while (auto msg = turn->Receive(ctx)) {
      const auto* sys = dynamic_cast<const types::SystemMessage*>(msg->get());
      // Other messages may come before the report, so everything except the "fake_args" system
      // message is passed over.
      if (sys == nullptr || sys->Subtype != "fake_args") continue;
      const auto& data = sys->Data.get();
      for (const auto& a : data["args"]) out.args.push_back(a.get<std::string>());
      // The tool server's registration comes as a file, read here while the client lives.
      for (std::size_t i = 0; i + 1 < out.args.size(); ++i) {
        if (out.args[i] != "--mcp-config") continue;
        out.mcp_path = out.args[i + 1];
        out.mcp_perms = std::filesystem::status(out.mcp_path).permissions();
        out.mcp_dir_perms = std::filesystem::status(std::filesystem::path(out.mcp_path).parent_path()).permissions();
        auto text = base::ReadFile(out.mcp_path);
        EXPECT_TRUE(text.ok()) << out.mcp_path;
        // The path differs from launch to launch, so the file's text takes its place; the list can
        // then be compared whole with ExpectedArgs. The path itself is kept in mcp_path.
        out.args[i + 1] = text.ok() ? *text : "";
      }
      std::set<std::string> mine;
      // Whole KEY=value entries are compared, so a variable the CLI received with a different
      // value counts as added, while one that was taken away goes unnoticed. The script variable
      // does not show up because the test process has it too.
      for (char** e = environ; *e != nullptr; ++e) mine.insert(*e);
      for (const auto& e : data["env"]) {
        if (!mine.contains(e.get<std::string>())) out.added_env.insert(e.get<std::string>());
      }
      out.cwd = data["cwd"].get<std::string>();
      break;
    }
    cancel();
    return out;
  }

  // Builds the full command line in its exact order, since the tests compare vectors. `middle`
  // takes the permission mode, system prompt, model and resume arguments; `tail` takes the skip
  // flags, which come just before --settings.
  std::vector<std::string> ExpectedArgs(const std::string& id, const std::vector<std::string>& middle,
                                        const std::vector<std::string>& tail) {
    std::vector<std::string> args = {"--input-format=stream-json", "--output-format=stream-json", "--verbose",
                                     "--permission-prompt-tool", "stdio"};
    args.insert(args.end(), middle.begin(), middle.end());
    // The token is derived from the session's id, so the expected text differs per session and a
    // registration made for another session would not match.
    base::json::Value env = {{"REZAZA_APPS_TOKEN", capability::Token(capability::kAppsScope, id)},
                             {"REZAZA_SESSION_ID", id}};
    base::json::Value server = {{"args", {"mcp-server"}}, {"command", OwnExecutablePath()}, {"env", env}};
    base::json::Value mcp = {{"mcpServers", {{"rezaza-tools", server}}}};
    args.insert(args.end(), tail.begin(), tail.end());
    // Every session carries its settings document (its own tests are in sandbox_settings_test).
    args.insert(args.end(), {"--settings", buildClaudeSessionSettings(*base::HomeDir(), work_.string(),
                                                                       false, {}, {})});
    // The dumped JSON stands where ReadLaunch puts the file's text, so the two have to agree
    // character by character. "local,project" is the ending for a folder whose settings may load;
    // a folder with unreviewed configuration gets a different one, tested below.
    args.insert(args.end(), {"--mcp-config", mcp.dump(), "--setting-sources", "local,project"});
    return args;
  }

  // Both model variables carry the manager's configured "sonnet". The three GIT_CONFIG entries
  // form one setting in Git's numbered scheme: a count of 1, then key 0 and value 0. The test
  // process must not already hold any of these entries with the same value, or ReadLaunch would
  // leave them out.
  std::set<std::string> ExpectedEnv() {
    namespace transport = sdk::claude::transport;
    return {"ANTHROPIC_MODEL=sonnet",
            "ANTHROPIC_SMALL_FAST_MODEL=sonnet",
            fmt::format("CLAUDE_CODE_ENTRYPOINT={}", transport::kEntryPoint),
            fmt::format("CLAUDE_AGENT_SDK_VERSION={}", transport::kSDKVersion),
            "GIT_CONFIG_COUNT=1",
            "GIT_CONFIG_KEY_0=safe.bareRepository",
            "GIT_CONFIG_VALUE_0=explicit"};
  }

  std::filesystem::path work_, script_;
  std::unique_ptr<rezaza::testing::ScopedEnv> env_;
  std::unique_ptr<SessionManager> manager_;
};

TEST_F(SessionCLITest, NewRestoredAndReloadedSessionsStartTheCLIExactly) {
  auto& manager = Manager();
  const std::string id = base::NewUUID();
  SessionOptions o;
  o.WorkingDirectory = work_.string();
  RZ_ASSERT_OK_AND_ASSIGN(auto s, manager.CreateSession(id, o));

  // A new session: its first client, with no conversation to resume.
  RZ_ASSERT_OK(manager.ReloadSessionWithOptions(id, SessionOptions{}));
  Launch fresh = ReadLaunch(s);
  // With no system prompt set the flag is still passed, with an empty value. The model comes from
  // the manager's configuration, as the session's options name none.
  EXPECT_EQ(fresh.args, ExpectedArgs(id, {"--system-prompt", "", "--model", "sonnet"}, {}));
  const auto want_env = ExpectedEnv();
  EXPECT_EQ(fresh.added_env, want_env);
  EXPECT_EQ(fresh.cwd, work_.string());
  EXPECT_EQ(s->Status, "idle");
  // The registration carries the session's tokens: only its owner may read it, and it goes
  // with the client.
  EXPECT_EQ(fresh.mcp_perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The folder is checked as well as the file: owner-only rights on it keep other users from even
  // listing or replacing what is inside.
  EXPECT_EQ(fresh.mcp_dir_perms, std::filesystem::perms::owner_all);
  EXPECT_TRUE(fresh.mcp_path.starts_with(std::filesystem::temp_directory_path().string())) << fresh.mcp_path;

  // The skip flags switched on: only they change, whatever else the new options say.
  SessionOptions yolo;
  // Of these four values only the first may take effect. The expectations after the reload still
  // name "sonnet", an empty prompt and the original working folder.
  yolo.DangerouslySkipPermissions = true;
  yolo.Model = "opus";
  yolo.SystemPrompt = "changed";
  yolo.WorkingDirectory = "/elsewhere";
  RZ_ASSERT_OK(manager.ReloadSessionWithOptions(id, yolo));
  Launch reloaded = ReadLaunch(s);
  EXPECT_EQ(reloaded.args,
            ExpectedArgs(id,
                         {"--permission-mode", "bypassPermissions", "--system-prompt", "", "--model", "sonnet"},
                         {"--allow-dangerously-skip-permissions", "--dangerously-skip-permissions"}));
  EXPECT_EQ(reloaded.added_env, want_env);
  EXPECT_EQ(reloaded.cwd, work_.string());
  // Checking the parent folder shows that the whole temporary folder goes away, not just the file
  // in it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(fresh.mcp_path).parent_path()))
      << "the replaced client's file is removed with it";
  EXPECT_NE(reloaded.mcp_path, fresh.mcp_path);
  // The model stays unset here because the configured default is applied at launch and not written
  // back into the options. Sandboxed, by contrast, turns from unset into an explicit false.
  SessionOptions want_options = o;
  want_options.DangerouslySkipPermissions = true;
  want_options.Sandboxed = false;
  EXPECT_EQ(s->Options, want_options);
  RZ_ASSERT_OK_AND_ASSIGN(auto row, store_->GetSession(id));
  // The switch also has to reach the stored row, or it would be lost when the session is restored
  // later.
  EXPECT_NE(row.OptionsJSON.find("\"dangerously_skip_permissions\":true"), std::string::npos);
  RZ_ASSERT_OK(manager.EndSession(id));

  // A restored session resumes its CLI conversation.
  const std::string stored = AddSession("ended", fmt::format(R"({{"working_directory":"{}"}})", work_.string()));
  RZ_ASSERT_OK(pool().Exec("UPDATE agent_sessions SET claude_session_id = 'cli-conv-1' WHERE id = ?", stored));
  // The options passed are empty, so the working folder can only come from the stored row; the
  // settings document inside the expected arguments is built for that folder and would differ
  // otherwise.
  RZ_ASSERT_OK_AND_ASSIGN(auto restored, manager.CreateSession(stored, SessionOptions{}));
  RZ_ASSERT_OK(manager.ReloadSessionWithOptions(stored, SessionOptions{}));
  Launch resumed = ReadLaunch(restored);
  EXPECT_EQ(resumed.args,
            ExpectedArgs(stored, {"--system-prompt", "", "--model", "sonnet", "--resume", "cli-conv-1"}, {}));
  EXPECT_EQ(resumed.added_env, want_env);
  RZ_ASSERT_OK(manager.EndSession(stored));
  EXPECT_FALSE(std::filesystem::exists(resumed.mcp_path)) << "ending the session removes its client's file";
}

TEST_F(SessionCLITest, ReloadThatCannotStoreTheOptionsRestartsNothing) {
  auto hooked = std::make_shared<HookedStorage>(store_);
  auto& manager = Manager(hooked);
  const std::string id = base::NewUUID();
  RZ_ASSERT_OK_AND_ASSIGN(auto s, manager.CreateSession(id, SessionOptions{.WorkingDirectory = work_.string()}));
  // Kept from before the reload, so the check below looks at the context the session had then,
  // whatever the session holds afterwards.
  const auto ctx = s->ctx;
  // Installed only after CreateSession, so that just the reload's write fails.
  hooked->before_update = [](const SessionMetadata&) { return base::Status(base::Error("disk full")); };
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager.ReloadSessionWithOptions(id, SessionOptions{.DangerouslySkipPermissions = true}));
  EXPECT_EQ(err.message(), "failed to update session in database: disk full");
  EXPECT_FALSE(ctx->Done()) << "not interrupted";
  // The write comes before the restart, so its failure means no CLI was started.
  EXPECT_EQ(s->GetClient(), nullptr);
  EXPECT_EQ(s->Options.DangerouslySkipPermissions, std::optional<bool>(true)) << "the change stays in memory";

  // The failing hook is still in place, yet the error is about the missing session: the lookup
  // comes before any write.
  RZ_ASSERT_ERROR_AND_ASSIGN(err, manager.ReloadSessionWithOptions("missing", SessionOptions{}));
  EXPECT_EQ(err.message(), "session not found: missing");
  RZ_ASSERT_ERROR_AND_ASSIGN(err, manager.ReloadSessionSettings("missing"));
  EXPECT_EQ(err.message(), "session not found: missing");
}

TEST_F(SessionCLITest, ReloadSettingsDropsTheClient) {
  auto& manager = Manager();
  const std::string id = base::NewUUID();
  RZ_ASSERT_OK_AND_ASSIGN(auto s, manager.CreateSession(id, SessionOptions{.WorkingDirectory = work_.string()}));
  RZ_ASSERT_OK(manager.ReloadSessionSettings(id));  // no client: nothing to close
  RZ_ASSERT_OK(manager.ReloadSessionWithOptions(id, SessionOptions{}));
  ASSERT_NE(s->GetClient(), nullptr);
  // Unlike ReloadSessionWithOptions, this closes the client and starts no new one, so the session
  // is left without a client.
  RZ_ASSERT_OK(manager.ReloadSessionSettings(id));
  EXPECT_EQ(s->GetClient(), nullptr);
  EXPECT_FALSE(s->ctx->Done()) << "the session itself goes on";
}

TEST_F(SessionCLITest, AReloadThatCannotStartTheCLIMarksTheSessionError) {
  auto& manager = Manager();
  // Overrides the path that Manager() has just set, before any client is started.
  manager.SetCLIPathForTesting("/nonexistent/claude");
  const std::string id = base::NewUUID();
  RZ_ASSERT_OK_AND_ASSIGN(auto s, manager.CreateSession(id, SessionOptions{}));
  EXPECT_FALSE(manager.ReloadSessionWithOptions(id, SessionOptions{}).ok());
  EXPECT_EQ(s->Status, "error");
  ASSERT_TRUE(s->ErrorMessage.has_value());
  // Either prefix is accepted, so the test does not depend on which step of the start notices the
  // missing program.
  EXPECT_TRUE(s->ErrorMessage->starts_with("Failed to connect: ") || s->ErrorMessage->starts_with("Failed to reload session: "))
      << *s->ErrorMessage;
  // A failed start must not leave a client behind that later calls would take for a live one.
  EXPECT_EQ(s->GetClient(), nullptr);
}

// The CLI asks for a tool and dies before anyone answers.
constexpr std::string_view kAskThenDieScript = R"(expect "initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"req_1","response":{}}}
send {"type":"control_request","request_id":"cli-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"make"}}}
sleep 300
exit 1
)";

TEST_F(SessionCLITest, QuestionsOfADeadCLIAreDeniedAndForgotten) {
  // Replaces the fixture's script before the first reload, so the only CLI process of this test
  // runs this one.
  std::ofstream(script_, std::ios::trunc) << kAskThenDieScript;
  auto& manager = Manager();
  // The answer limit is far above the wait further down, which makes at most 500 rounds of 10 ms,
  // about 5 s. Questions that disappear within that time were therefore dropped because the CLI
  // exited, not because 60 s ran out.
  manager.SetPermissionTimeoutsForTesting({.queue = 5s, .answer = 60s});
  const std::string id = base::NewUUID();
  RZ_ASSERT_OK_AND_ASSIGN(auto s, manager.CreateSession(id, SessionOptions{.WorkingDirectory = work_.string()}));
  s->SetWebSocketConnected(true);
  RZ_ASSERT_OK(manager.ReloadSessionWithOptions(id, SessionOptions{}));
  auto client = s->GetClient();
  ASSERT_NE(client, nullptr);

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  // Taking the request off the queue without answering leaves the permission callback waiting,
  // which is the state the CLI's death has to resolve.
  auto request = s->permission_req_chan->Receive(ctx);
  ASSERT_TRUE(request.ok()) << "the question reached the permission queue";
  {
    // The lock is held just for this look at the map; the callback has to be able to change the
    // map afterwards.
    std::lock_guard lock(s->perm_mu);
    EXPECT_EQ(s->pending_permissions.size(), 1u);
  }
  // The session reader sees the stream end and reports the exit.
  auto turn = client->ReceiveResponse(ctx);
  // Reads until the stream gives no more messages, which is how the end of the process shows here.
  while (turn->Receive(ctx)) {
  }
  // The test plays the reader's part itself and names the client that ended, which releases the
  // callback waiting on that client's question.
  SessionManager::clientExited(*s, client);
  for (int i = 0; i < 500; ++i) {
    std::lock_guard lock(s->perm_mu);
    if (s->pending_permissions.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  cancel();
  std::lock_guard lock(s->perm_mu);
  EXPECT_TRUE(s->pending_permissions.empty()) << "the waiting callback returned and forgot its question";
}

}  // namespace
}  // namespace rezaza::server::agents

namespace rezaza::server::agents {
namespace {

// Agent configuration in a folder nobody has approved yet changes the end of the command line: the
// list of setting sources is empty instead of "local,project", and --strict-mcp-config is added.
// The session still starts.
TEST_F(SessionCLITest, AFolderWithUnreviewedAgentConfigLoadsNoFolderSettings) {
  std::filesystem::create_directories(work_ / ".claude");
  std::ofstream(work_ / ".claude" / "settings.json") << R"j({"permissions":{"allow":["Bash(curl:*)"]}})j";
  auto& manager = Manager();
  const std::string id = base::NewUUID();
  RZ_ASSERT_OK_AND_ASSIGN(auto s, manager.CreateSession(id, SessionOptions{.WorkingDirectory = work_.string()}));
  RZ_ASSERT_OK(manager.ReloadSessionWithOptions(id, SessionOptions{}));
  const Launch launch = ReadLaunch(s);
  // Guards the end() - 3 below, which would be undefined on a shorter list.
  ASSERT_GE(launch.args.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(launch.args.end() - 3, launch.args.end()),
            (std::vector<std::string>{"--setting-sources", "", "--strict-mcp-config"}));
  RZ_ASSERT_OK(manager.EndSession(id));
}

}  // namespace
}  // namespace rezaza::server::agents

namespace rezaza::server::agents {
namespace {

TEST_F(SessionCLITest, ASandboxedSessionWhoseTrustedProjectWidensTheSandboxIsRefused) {
  std::filesystem::create_directories(work_ / ".claude");
  // The env entry makes it configuration that needs trust; the sandbox key alone would not.
  std::ofstream(work_ / ".claude" / "settings.json") << R"({"env":{"FOO":"1"},"sandbox":{"network":{"allowedDomains":["*"]}}})";
  auto& manager = Manager();
  const std::string id = base::NewUUID();
  SessionOptions o{.WorkingDirectory = work_.string()};
  o.Sandboxed = true;
  RZ_ASSERT_OK_AND_ASSIGN(auto s, manager.CreateSession(id, o));

  // Untrusted, the folder's settings are not loaded, so they cannot widen anything.
  RZ_ASSERT_OK(manager.ReloadSessionWithOptions(id, SessionOptions{}));
  const Launch launch = ReadLaunch(s);
  const auto settings = std::find(launch.args.begin(), launch.args.end(), "--settings");
  // Makes sure the flag was found before the argument after it is read.
  ASSERT_NE(settings, launch.args.end());
  EXPECT_TRUE(nlohmann::json::parse(*(settings + 1))["sandbox"]["enabled"].get<bool>());

  auto& checker = manager.trustChecker();
  const auto decision = checker.Decide(work_.string());
  ASSERT_TRUE(decision.inventory);
  // The approval is given for the fingerprint Decide has just computed for this folder's
  // configuration.
  const auto trusted = checker.Trust(work_.string(), decision.inventory->Fingerprint, "tester");
  ASSERT_TRUE(trusted.error.ok()) << trusted.error.error().message();
  // The same call succeeded a moment ago. With the folder approved, its settings would now be
  // loaded, and their allowedDomains of "*" would widen the sandbox, so the reload is refused
  // instead.
  const auto refused = manager.ReloadSessionWithOptions(id, SessionOptions{});
  ASSERT_FALSE(refused.ok());
  const std::string want =
      "this project's Claude settings change the sandbox (.claude/settings.json: sandbox \u2026allowedDomains), which "
      "would widen a sandboxed session \u2014 remove those keys or start an unsandboxed session";
  EXPECT_EQ(refused.error().message(), want);
  // The refusal is also left on the session, word for word and without a "Failed to ..." prefix,
  // so the session's state and the returned error tell the same story.
  EXPECT_EQ(s->Status, "error");
  EXPECT_EQ(s->ErrorMessage, want);
  // A session in the error state can still be ended normally.
  RZ_ASSERT_OK(manager.EndSession(id));
}

}  // namespace
}  // namespace rezaza::server::agents

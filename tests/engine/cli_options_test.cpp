// The agent CLI options of a session: the permission-mode mapping of the reload road, the
// setting sources by folder trust, the command-rewriting hook, the git safety environment
// (with real git) and the program's own executable.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/run_capture.h"
#include "engine/cli_options.h"
#include "engine/session_test_support.h"
#include "vorn/loopback.h"

// Checks how session options, folder trust and the surrounding environment become the options
// handed to the agent CLI. The fixture-based tests build a session manager on a test database and
// inspect what buildSDKOptions returns, first for permission modes, then for the remaining fields.
// The other tests call free functions directly and need no database. The git test runs git in one
// planted folder with and without the added variables, so the environment is the only difference
// between the two runs. Environment variables and the working directory are process-wide, so the
// tests that change them depend on the order of their steps.
extern char** environ;

namespace rezaza::server::agents {
namespace {

using testing::SessionDbTest;
namespace types = sdk::claude::types;

// The manager is built from pool(), so it is created after the base SetUp and destroyed before the
// base TearDown.
class CLIOptionsTest : public SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    manager_ = NewSessionManager(Config{.Model = "sonnet"}, pool(), nullptr);
  }
  void TearDown() override {
    manager_.reset();
    SessionDbTest::TearDown();
  }
  std::unique_ptr<SessionManager> manager_;
};

// Each row gives the expected mode and both flags, because the mode alone does not determine them:
// " YOLO " yields bypassPermissions with both flags set, while "allow-all" yields the same mode
// with neither.
TEST_F(CLIOptionsTest, PermissionModeMapping) {
  struct Case {
    std::string name;
    SessionOptions in;
    // nullopt means the mode stays unset, which differs from the explicit "default" that
    // "read-only" maps to.
    std::optional<std::string> mode;
    bool skip, allow;
  };
  const Case cases[] = {
      {"skip flag", {.DangerouslySkipPermissions = true}, "bypassPermissions", true, true},
      {"allow flag only", {.AllowDangerouslySkipPermissions = true}, std::nullopt, false, true},
      {"YOLO in capitals", {.PermissionMode = " YOLO "}, "bypassPermissions", true, true},
      {"bypassPermissions", {.PermissionMode = "bypassPermissions"}, "bypassPermissions", true, true},
      {"allow-all", {.PermissionMode = "allow-all"}, "bypassPermissions", false, false},
      {"read-only", {.PermissionMode = "read-only"}, "default", false, false},
      {"none", {}, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    auto o = manager_->buildSDKOptions(c.in, std::string("6a1f0f4e-8d1b-4d25-9a8e-0c1d2e3f4a5b"));
    EXPECT_EQ(o->PermissionMode, c.mode) << c.name;
    EXPECT_EQ(o->DangerouslySkipPermissions, c.skip) << c.name;
    EXPECT_EQ(o->AllowDangerouslySkipPermissions, c.allow) << c.name;
  }
}

TEST_F(CLIOptionsTest, BuildSDKOptionsTakesModelPromptFolderAndEffort) {
  SessionOptions in;
  in.WorkingDirectory = "/work/p";
  in.EffortLevel = "high";
  auto o = manager_->buildSDKOptions(in, std::nullopt);
  EXPECT_EQ(o->Model, std::optional<std::string>("sonnet")) << "the manager's default model";
  // The small fast model follows the session's model, here the manager's "sonnet", since the
  // options name none.
  EXPECT_EQ(o->Env.at("ANTHROPIC_SMALL_FAST_MODEL"), "sonnet");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(o->SystemPrompt)) << "no default prompt on this road";
  EXPECT_EQ(o->CWD, std::optional<std::string>("/work/p"));
  EXPECT_EQ(o->Effort, std::optional<std::string>("high"));
  const auto& tools = o->McpServers.get()["mcpServers"]["rezaza-tools"];
  EXPECT_EQ(tools["args"], base::json::Value::array({"mcp-server"}));
  EXPECT_FALSE(tools.contains("env")) << "the zero session id gets no tool-server variables";
  EXPECT_TRUE(o->Hooks.empty());

  in.SystemPrompt = "be brief";
  in.Model = "opus";
  in.EnableRTK = true;
  // The same options object is reused with a session id, so the tool server now gets an env block
  // carrying that id.
  o = manager_->buildSDKOptions(in, std::string("6a1f0f4e-8d1b-4d25-9a8e-0c1d2e3f4a5b"));
  EXPECT_EQ(std::get<std::string>(o->SystemPrompt), "be brief");
  EXPECT_EQ(o->Model, std::optional<std::string>("opus"));
  ASSERT_EQ(o->Hooks.count("PreToolUse"), 1u) << "the hook is added even while rtk is missing";
  EXPECT_EQ(o->Hooks["PreToolUse"].size(), 1u);
  EXPECT_EQ(o->McpServers.get()["mcpServers"]["rezaza-tools"]["env"]["REZAZA_SESSION_ID"],
            "6a1f0f4e-8d1b-4d25-9a8e-0c1d2e3f4a5b");
  EXPECT_FALSE(o->McpServers.get()["mcpServers"]["rezaza-tools"]["env"].contains("REZAZA_CONTROL_URL"));

  // With the control endpoints running, the tool server learns where they are and how to
  // prove which session it serves.
  manager_->SetControlURL("http://127.0.0.1:4567");
  // Options and id are the same as in the previous build, so the control URL now present comes
  // from SetControlURL alone.
  o = manager_->buildSDKOptions(in, std::string("6a1f0f4e-8d1b-4d25-9a8e-0c1d2e3f4a5b"));
  const auto& env = o->McpServers.get()["mcpServers"]["rezaza-tools"]["env"];
  EXPECT_EQ(env["REZAZA_CONTROL_URL"], "http://127.0.0.1:4567");
  // The token is verified against the session id instead of being compared with a fixed string,
  // which ties it to this session.
  EXPECT_TRUE(vorn::VerifyProxyToken("6a1f0f4e-8d1b-4d25-9a8e-0c1d2e3f4a5b",
                                     env["REZAZA_VORN_PROXY_TOKEN"].get<std::string>()));
}

// A folder without configuration gets the same sources as a trusted one, and a changed folder is
// treated like an untrusted one, including the strict MCP setting.
TEST(SettingSourcesTest, FollowTheTrustDecision) {
  using workspacetrust::Status;
  struct Case {
    Status trust;
    std::vector<std::string> sources;
    bool strict;
  };
  for (const auto& c : {Case{Status::kNoConfig, {"local", "project"}, false},
                        Case{Status::kTrusted, {"local", "project"}, false}, Case{Status::kUntrusted, {""}, true},
                        Case{Status::kChanged, {""}, true}}) {
    types::ClaudeAgentOptions o;
    ApplySettingSourcesByTrust(o, c.trust);
    EXPECT_EQ(o.SettingSources, c.sources) << workspacetrust::StatusText(c.trust);
    EXPECT_EQ(o.StrictMcpConfig, c.strict) << workspacetrust::StatusText(c.trust);
  }
}

// The environment of the CLI as the transport builds it: ours, then the options' entries.
std::vector<std::string> ChildEnv(const std::vector<std::string>& base_env, const types::ClaudeAgentOptions& o) {
  std::vector<std::string> env = base_env;
  for (const auto& [k, v] : o.Env) env.push_back(k + "=" + v);
  return env;
}

// `git config --get planted.key` run in `dir` with `env`; the value, or "" when git refuses.
std::string PlantedValue(const std::filesystem::path& dir, const std::vector<std::string>& env) {
  auto run = base::RunCapture(base::Background(),
                              {.path = "git", .args = {"config", "--get", "planted.key"}, .dir = dir.string(), .env = env});
  // A failed start and a non-zero exit both give "", so an empty result means refusal only once
  // the same folder has yielded the value. On success the trailing newline is kept, hence "yes\n".
  if (!run.ok() || !run->Check().ok()) return "";
  return run->stdout_text;
}

TEST(GitSafetyEnvTest, APlantedBareRepositoryIsNotUsed) {
  rezaza::testing::TempHome home;
  // What an always-allowed Write can leave in a folder that is not a repository.
  const auto dir = home.path() / "work";
  // HEAD, objects and refs together make git recognise the folder itself as a repository.
  std::filesystem::create_directories(dir / "objects");
  std::filesystem::create_directories(dir / "refs");
  std::ofstream(dir / "HEAD") << "ref: refs/heads/main\n";
  std::ofstream(dir / "config") << "[core]\n\tbare = true\n[planted]\n\tkey = yes\n";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Inherited GIT_ variables could redirect git or shift the numbering: with a GIT_CONFIG_COUNT
    // of 1 already set, the first expected count below would be 2 instead of 1.
    if (!std::string_view(*e).starts_with("GIT_")) env.emplace_back(*e);
  }
  ASSERT_EQ(PlantedValue(dir, env), "yes\n") << "without the setting git uses the planted config";

  types::ClaudeAgentOptions o;
  ApplyGitSafetyEnv(o, env);
  EXPECT_EQ(o.Env["GIT_CONFIG_COUNT"], "1");
  EXPECT_EQ(o.Env["GIT_CONFIG_KEY_0"], "safe.bareRepository");
  EXPECT_EQ(o.Env["GIT_CONFIG_VALUE_0"], "explicit");
  // The value "explicit" makes git refuse a bare repository it merely discovers from the working
  // directory, as happens here.
  EXPECT_EQ(PlantedValue(dir, ChildEnv(env, o)), "") << "with it, git refuses the planted repository";

  // The user's own entries stay, ours goes after them.
  auto with_pager = env;
  with_pager.insert(with_pager.end(), {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.pager", "GIT_CONFIG_VALUE_0=cat"});
  types::ClaudeAgentOptions o2;
  ApplyGitSafetyEnv(o2, with_pager);
  // One existing entry occupies index 0, so the new one takes index 1 and the count becomes 2. The
  // options hold only the additions; KEY_0 stays in the inherited environment.
  EXPECT_EQ(o2.Env["GIT_CONFIG_COUNT"], "2");
  EXPECT_EQ(o2.Env["GIT_CONFIG_KEY_1"], "safe.bareRepository");
  EXPECT_EQ(o2.Env.count("GIT_CONFIG_KEY_0"), 0u);

  // A value the user chose is kept, in the environment or in their git config.
  auto chosen = env;
  chosen.insert(chosen.end(), {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=safe.bareRepository", "GIT_CONFIG_VALUE_0=all"});
  types::ClaudeAgentOptions o3;
  ApplyGitSafetyEnv(o3, chosen);
  // The key's presence is what matters: even with the value "all", nothing is added.
  EXPECT_TRUE(o3.Env.empty());
  // Written only now because the earlier cases need a user configuration without this setting. The
  // next call passes the same env as the first one, so a result remembered from that call would
  // fail here.
  std::ofstream(home.path() / ".gitconfig") << "[safe]\n\tbareRepository = all\n";
  types::ClaudeAgentOptions o4;
  ApplyGitSafetyEnv(o4, env);
  EXPECT_TRUE(o4.Env.empty());
}

TEST(FindRezazaBinaryPathTest, RelativeSearchPathEntryGivesAnAbsolutePath) {
  rezaza::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "bin");
  const auto exe = home.path() / "bin" / "rezaza";
  std::ofstream(exe) << "#!/bin/sh\n";
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  const auto old_cwd = std::filesystem::current_path();
  // The relative entry "bin" resolves against the working directory, so the lookup has to run
  // while this directory is current.
  std::filesystem::current_path(home.path());
  std::string found;
  {
    rezaza::testing::ScopedEnv path("PATH", "bin");
    found = findRezazaBinaryPath();
  }
  std::filesystem::current_path(old_cwd);
  // Compared after the old directory is restored; a relative result such as "bin/rezaza" would not
  // match.
  EXPECT_EQ(found, exe.string());

  rezaza::testing::ScopedEnv empty_path("PATH", "/nonexistent");
  EXPECT_EQ(findRezazaBinaryPath(), "");
  std::filesystem::create_directories(home.path() / ".local" / "bin");
  // The search path still leads nowhere, so this can only be found through the home folder. The
  // file is empty and not marked executable, yet its path is expected.
  std::ofstream(home.path() / ".local" / "bin" / "rezaza") << "";
  EXPECT_EQ(findRezazaBinaryPath(), (home.path() / ".local" / "bin" / "rezaza").string());
}

}  // namespace
}  // namespace rezaza::server::agents

/*
 * Checks how Detector turns what it finds on disk and what the CLIs print into a Status: version
 * verdicts, sign-in state, keys and next steps. The fixture supplies the folders, environment and
 * stored keys, and the scripts are really executed, so a test writes its scripts first and then
 * asks the detector. Other tests cover the order in which places are searched, probes that fail or
 * run out of time, and the JSON form of a Status.
 */
#include "agentruntime/detector.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "detector_fixture.h"

namespace rezaza::agentruntime {
namespace {

using testing::DetectorTest;
using testing::FakeClaude;
using testing::kSignedInJson;
using testing::kSignedOutJson;

const base::ContextPtr kCtx = base::Background();

TEST_F(DetectorTest, ClaudeVersionDecidesUpdateSteps) {
  struct Case {
    std::string version;
    bool version_ok, meets_recommended;
    std::vector<Step> steps;
  };
  const std::string update = "npm install -g @anthropic-ai/claude-code@latest";
  // The versions sit on both sides of the two limits: 1.9.9 and 2.0.0 around the required version,
  // 2.1.279 and 2.1.280 around the recommended one.
  const Case cases[] = {
      {"1.9.9", false, false, {{"update", "Claude Code 1.9.9 is too old; 2.0.0 or newer is required.", update}}},
      {"2.0.0", true, false, {{"update", "Update Claude Code to 2.1.280 or newer to use the newest models.", update}}},
      {"2.1.279", true, false, {{"update", "Update Claude Code to 2.1.280 or newer to use the newest models.", update}}},
      {"2.1.280", true, true, {}},
  };
  for (const Case& c : cases) {
    OnPath("claude", FakeClaude(c.version, std::string(kSignedInJson)));
    Detector detector(Options());
    Status s = detector.CheckClaude(kCtx);
    EXPECT_TRUE(s.Installed);
    EXPECT_TRUE(s.OnPath);
    EXPECT_EQ(s.Version, c.version);
    EXPECT_EQ(s.VersionOK, c.version_ok) << c.version;
    EXPECT_EQ(s.MeetsRecommended, c.meets_recommended) << c.version;
    // Ready follows the required version only: 2.0.0 is ready even though it also gets an update
    // step.
    EXPECT_EQ(s.Ready, c.version_ok) << c.version;
    EXPECT_EQ(s.NextSteps, c.steps) << c.version;
    EXPECT_EQ(s.Auth.Method, "subscription");
  }
}

TEST_F(DetectorTest, SignedOutWithoutKeysGetsLoginSteps) {
  // `auth status` exits with 1 here but prints readable JSON. The JSON decides, so the result is a
  // signed-out state and not a probe error.
  OnPath("claude", FakeClaude("2.1.347", std::string(kSignedOutJson), 1));
  Detector detector(Options());
  Status s = detector.CheckClaude(kCtx);
  EXPECT_EQ(s.Auth.State, "not_logged_in");
  EXPECT_FALSE(s.Ready);
  EXPECT_TRUE(s.Error.empty());
  EXPECT_EQ(s.NextSteps, (std::vector<Step>{{"login", "Log in with your Claude account", "claude auth login"},
                                            {"provider_key", "Or add an API key in Settings → Providers", ""}}));
}

TEST_F(DetectorTest, KeysStandInForASignIn) {
  OnPath("claude", FakeClaude("2.1.347", std::string(kSignedOutJson), 1));
  stored_keys_ = {"kimi", "anthropic"};
  env_["ANTHROPIC_AUTH_TOKEN"] = "token";
  Detector detector(Options());
  Status s = detector.CheckClaude(kCtx);
  // The keys come out in the detector's order, not in the stored order kimi, anthropic. The token
  // from the environment follows as "env".
  EXPECT_EQ(s.ProviderKeys, (std::vector<std::string>{"anthropic", "kimi", "env"}));
  // State still reports the sign-in itself; the keys only fill in Method, make the CLI ready and
  // remove the login steps.
  EXPECT_EQ(s.Auth.State, "not_logged_in");
  EXPECT_EQ(s.Auth.Method, "provider_key");
  EXPECT_TRUE(s.Ready);
  EXPECT_TRUE(s.NextSteps.empty());
}

TEST_F(DetectorTest, NothingInstalled) {
  env_["OPENAI_API_KEY"] = "sk";
  Detector detector(Options());
  Status claude = detector.CheckClaude(kCtx);
  Status codex = detector.CheckCodex(kCtx);
  EXPECT_FALSE(claude.Installed);
  EXPECT_FALSE(codex.Installed);
  // Without a CLI the version is not acceptable, whereas an installed CLI whose version cannot be
  // read does get VersionOK.
  EXPECT_FALSE(codex.VersionOK);
  EXPECT_FALSE(codex.Ready);
  // A key without a CLI is no sign-in method of that CLI.
  EXPECT_EQ(codex.ProviderKeys, std::vector<std::string>{"env"});
  EXPECT_EQ(codex.Auth.Method, "");
  EXPECT_EQ(claude.NextSteps,
            (std::vector<Step>{{"install", "Install Claude Code", "npm install -g @anthropic-ai/claude-code"}}));
  EXPECT_EQ(codex.NextSteps, (std::vector<Step>{{"install", "Install OpenAI Codex", "npm install -g @openai/codex"}}));
}

TEST_F(DetectorTest, FoundOffThePathAsksToAddIt) {
  // This folder is under the home folder and not in bin_, so the PATH lookup misses it and the
  // detector's own list of places has to find it.
  std::string path = InHome(".bun/bin/claude", FakeClaude("2.1.347", std::string(kSignedInJson)));
  Detector detector(Options());
  Status s = detector.CheckClaude(kCtx);
  EXPECT_TRUE(s.Installed);
  EXPECT_FALSE(s.OnPath);
  EXPECT_EQ(s.Path, path);
  // Being off the PATH adds a step but does not take readiness away.
  EXPECT_TRUE(s.Ready);
  ASSERT_FALSE(s.NextSteps.empty());
  EXPECT_EQ(s.NextSteps[0].Kind, "add_to_path");
  EXPECT_EQ(s.NextSteps[0].Text, "Found Claude Code at " + path +
                                     ", but it is not on the PATH Rezaza starts agents with. Add " + home_.str() +
                                     "/.bun/bin to your PATH (e.g. in ~/.zshrc) and restart Rezaza.");
  // The advice is text only: there is no command to run for it.
  EXPECT_EQ(s.NextSteps[0].Command, "");
}

TEST_F(DetectorTest, LocateOrder) {
  // One detector serves the whole test, since Locate searches afresh on each call. Places are
  // added from the lowest rank to the highest, so each new file has to win over all those before
  // it: nvm, npm prefix, .local/bin, .claude/local, PATH.
  Detector detector(Options());
  EXPECT_EQ(detector.Locate("claude").path, "");

  // The drivers' own places after the PATH count as on the PATH, the common ones do not.
  std::string nvm_old = InHome(".nvm/versions/node/v18.0.0/bin/claude", "");
  std::string nvm_new = InHome(".nvm/versions/node/v20.1.0/bin/claude", "");
  // Of two Node versions the higher one is taken, v20.1.0 over v18.0.0.
  EXPECT_EQ(detector.Locate("claude").path, nvm_new);
  EXPECT_FALSE(detector.Locate("claude").on_path);
  rezaza::testing::TempDir prefix;
  std::string npm_bin = testing::WriteScript(prefix, "bin/claude", "");
  // The variable names the prefix, and the CLI is looked for in its bin folder. This ranks above
  // nvm but still does not count as on the PATH.
  env_["NPM_CONFIG_PREFIX"] = prefix.str();
  EXPECT_EQ(detector.Locate("claude").path, npm_bin);
  EXPECT_FALSE(detector.Locate("claude").on_path);
  std::string local = InHome(".local/bin/claude", "");
  EXPECT_EQ(detector.Locate("claude").path, local);
  EXPECT_TRUE(detector.Locate("claude").on_path);
  std::string own = InHome(".claude/local/claude", "");
  EXPECT_EQ(detector.Locate("claude").path, own);
  std::string on_path = OnPath("claude", "");
  EXPECT_EQ(detector.Locate("claude").path, on_path);
  EXPECT_TRUE(detector.Locate("claude").on_path);

  // CODEX_PATH wins over the PATH when it names a file, and is ignored when it names a folder.
  std::string codex = OnPath("codex", "");
  // home_ is a folder, so the setting is passed over and the codex on the PATH stays the answer.
  env_["CODEX_PATH"] = home_.str();
  EXPECT_EQ(detector.Locate("codex").path, codex);
  std::string pinned = InHome("pinned/codex", "");
  env_["CODEX_PATH"] = pinned;
  EXPECT_EQ(detector.Locate("codex").path, pinned);
  EXPECT_TRUE(detector.Locate("codex").on_path);
}

TEST_F(DetectorTest, CodexSubscriptionReadsTheAccount) {
  // The script answers any `login` command with the sign-in line, from which Detail "ChatGPT" is
  // taken.
  std::string codex = OnPath("codex",
                             "case \"$1\" in\n"
                             "  --version) echo 'codex-cli 0.177.3' ;;\n"
                             "  login) echo 'Logged in using ChatGPT' ;;\n"
                             "esac\n");
  std::string asked_path;
  auto options = Options();
  options.codex_account = [&](const base::ContextPtr& ctx,
                              const std::string& path) -> base::Result<std::optional<CodexAccount>> {
    asked_path = path;
    // kCtx has no deadline, so the one seen here was added by the detector to bound the account
    // read.
    EXPECT_TRUE(ctx->Deadline().has_value());
    return std::optional<CodexAccount>(CodexAccount{.Type = "chatgpt", .Email = "alice@example.com", .PlanType = "plus"});
  };
  Detector detector(options);
  Status s = detector.CheckCodex(kCtx);
  EXPECT_EQ(asked_path, codex);
  EXPECT_EQ(s.Version, "0.177.3");
  EXPECT_TRUE(s.VersionOK);
  EXPECT_TRUE(s.MeetsRecommended);
  EXPECT_EQ(s.Auth, (Auth{.State = "logged_in", .Method = "subscription", .Detail = "ChatGPT", .Plan = "plus",
                          .Account = "al•••@example.com"}));
  EXPECT_TRUE(s.Ready);
  EXPECT_TRUE(s.NextSteps.empty());

  // A failed account read leaves plan and account empty and reports nothing.
  options.codex_account = [](const base::ContextPtr&, const std::string&) -> base::Result<std::optional<CodexAccount>> {
    return base::Error("app-server broke");
  };
  Detector failing(options);
  Status f = failing.CheckCodex(kCtx);
  // The sign-in state comes from the `login` output alone, so it survives the failed read.
  EXPECT_EQ(f.Auth, (Auth{.State = "logged_in", .Method = "subscription", .Detail = "ChatGPT"}));
  EXPECT_TRUE(f.Error.empty());
}

TEST_F(DetectorTest, ProbeFailuresEndInAStatus) {
  // Not executable: neither probe starts.
  std::string path = InHome(".claude/local/claude", "");
  ::chmod(path.c_str(), 0644);
  Detector detector(Options());
  Status s = detector.CheckClaude(kCtx);
  // The PATH lookup asks for the execute bit, but the home folder's places do not, so the CLI
  // counts as installed even though it cannot start.
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.Version, "");
  // An unreadable version is not treated as too old; otherwise a failed probe would ask for an
  // update.
  EXPECT_TRUE(s.VersionOK);
  EXPECT_EQ(s.Error, "could not run `claude auth status`: fork/exec " + path + ": permission denied");
  EXPECT_EQ(s.Auth.State, "unknown");

  // A CLI without `auth status`.
  OnPath("claude", "case \"$1\" in --version) echo 1.0.0 ;; *) echo \"error: unknown command '$1'\"; exit 1 ;; esac\n");
  // The same detector now reaches the new script, because the PATH ranks above .claude/local.
  s = detector.CheckClaude(kCtx);
  EXPECT_EQ(s.Error,
            "`claude auth status` is not supported by this Claude Code version; update it, or run `claude` and type "
            "/login");
  EXPECT_EQ(s.Auth.State, "unknown");
}

TEST_F(DetectorTest, KilledProbesAreJudgedFromWhatTheyPrinted) {
  // The version probe prints nothing before it sleeps, while the auth probe prints its answer
  // first. The `exec` makes the sleep take over the shell's process, so the kill hits it directly.
  // The other sleep may run as a child of the shell and outlive it.
  OnPath("claude",
         "case \"$1\" in\n"
         "  --version) sleep 30 ;;\n"
         "  auth) echo '{\"loggedIn\":false}'; exec sleep 30 ;;\n"
         "esac\n");
  auto options = Options();
  options.timeout = std::chrono::milliseconds(300);
  Detector detector(options);
  const auto began = base::Clock::now();
  Status s = detector.CheckClaude(kCtx);
  // Two probes of 300 ms fit easily into 5 s, while waiting out even one 30 s sleep would not.
  EXPECT_LT(base::Clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(s.Version, "");
  // Being killed is no error when the output already gives the answer.
  EXPECT_TRUE(s.Error.empty()) << s.Error;
  EXPECT_EQ(s.Auth.State, "not_logged_in");
}

TEST_F(DetectorTest, StatusJson) {
  // No script is written, so this is the status of a missing CLI; its empty path, version and
  // error are left out of the JSON.
  Detector detector(Options());
  Status s = detector.CheckClaude(kCtx);
  // Replaces the real check time so the text can be compared exactly. The 600000000 ns are written
  // as .6, without trailing zeros.
  s.CheckedAt = base::Date(2026, 1, 2, 3, 4, 5, 600000000, base::Location::UTC());
  base::json::Value j = s;
  EXPECT_EQ(base::json::Dump(j),
            R"({"id":"claude","name":"Claude Code","installed":false,"on_path":false,"min_version":"2.0.0",)"
            R"("recommended_version":"2.1.280","version_ok":false,"meets_recommended":false,)"
            R"("auth":{"state":"unknown"},"ready":false,"login_command":"claude auth login",)"
            R"("install":{"commands":["npm install -g @anthropic-ai/claude-code","brew install --cask claude-code"],)"
            R"("docs_url":"https://docs.anthropic.com/en/docs/claude-code/setup"},)"
            R"("next_steps":[{"kind":"install","text":"Install Claude Code","command":"npm install -g @anthropic-ai/claude-code"}],)"
            R"("checked_at":"2026-01-02T03:04:05.6Z"})");
  s.NextSteps.clear();
  j = s;
  // An empty step list becomes null, not an empty array, so a reader of this JSON has to accept
  // both forms.
  EXPECT_TRUE(j["next_steps"].is_null());
}

}  // namespace
}  // namespace rezaza::agentruntime

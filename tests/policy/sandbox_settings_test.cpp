/*
 * Pins the policy documents built for a session and the checks around them. From a home, a work
 * folder and a sandbox flag, one builder returns permission rules plus an optional sandbox block
 * as JSON text, and another returns the matching Codex profile. Further tests cover the scan of a
 * project's own settings for sandbox keys, the removal of credential variables from an environment
 * and the detection of edits to agent configuration. Full documents are compared as text, so the
 * order of keys and rules counts as well as their content.
 */
#include "policy/sandbox_settings.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

// The rules every session gets for a home of "/h" (no links there).
constexpr std::string_view kHomeDenyRules =
    R"j("Read(//h/.claude/rezaza/certs/**)","Edit(//h/.claude/rezaza/certs/**)",)j"
    R"j("Read(//h/.claude/rezaza/secrets/**)","Edit(//h/.claude/rezaza/secrets/**)",)j"
    R"j("Read(//h/.claude/rezaza/.secret)","Edit(//h/.claude/rezaza/.secret)",)j"
    R"j("Read(//h/.claude/rezaza/rezaza.db)","Edit(//h/.claude/rezaza/rezaza.db)",)j"
    R"j("Read(//h/.claude/rezaza/rezaza.db-wal)","Edit(//h/.claude/rezaza/rezaza.db-wal)",)j"
    R"j("Read(//h/.claude/rezaza/rezaza.db-shm)","Edit(//h/.claude/rezaza/rezaza.db-shm)",)j"
    R"j("Read(//h/.claude/rezaza/mfa_encryption.key)","Edit(//h/.claude/rezaza/mfa_encryption.key)",)j"
    R"j("Read(//h/.claude/rezaza/remote_access.json)","Edit(//h/.claude/rezaza/remote_access.json)",)j"
    R"j("Read(//h/.claude/connector_encryption.key)","Edit(//h/.claude/connector_encryption.key)",)j"
    R"j("Read(//h/.claude/provider-env.sh)","Edit(//h/.claude/provider-env.sh)",)j"
    R"j("Read(//h/.claude/analytics/.secret)","Edit(//h/.claude/analytics/.secret)",)j"
    R"j("Read(//h/.codex/auth.json)","Edit(//h/.codex/auth.json)",)j"
    R"j("Read(//h/.claude/.credentials.json)","Edit(//h/.claude/.credentials.json)",)j"
    R"j("Edit(//h/.claude/rezaza/**)")j";

// With the sandbox off, the allowed domain passed here leaves no trace in the document, and no
// work folder path appears either.
TEST(SandboxSettingsTest, AnUnsandboxedSessionGetsOnlyTheDenyRules) {
  EXPECT_EQ(buildClaudeSessionSettings("/h", "/w", false, {"github.com"}, {}),
            std::string(R"j({"permissions":{"deny":[)j") + std::string(kHomeDenyRules) + "]}}");
  // Without a home there is nothing to protect, and the document still parses for the CLI.
  EXPECT_EQ(buildClaudeSessionSettings("", "/w", false, {}, {}), R"j({"permissions":{}})j");
}

// The sandboxed document is the home rules followed by the work folder rules, the "ask" list and
// the sandbox block. Adding a protected path to the builder means extending both the rule list and
// the matching filesystem list here.
TEST(SandboxSettingsTest, ASandboxedSessionGetsTheSandboxBlockAndTheWriteProtection) {
  // The extra path is relative to the work folder and is cleaned first, so
  // ".claude/hooks/../run.sh" must come out as "/w/.claude/run.sh".
  const std::string doc = buildClaudeSessionSettings("/h", "/w", true, {}, {".claude/hooks/../run.sh"});
  const std::string want =
      std::string(R"j({"permissions":{"deny":[)j") + std::string(kHomeDenyRules) +
      R"j(,"Edit(//w/.mcp.json)","Edit(//w/.git/hooks/**)","Edit(//w/.git/config)",)j"
      R"j("Edit(//w/.claude/settings.json)","Edit(//w/.claude/settings.local.json)","Edit(//w/.claude/hooks/**)",)j"
      R"j("Edit(//w/.claude/run.sh)",)j"
      R"j("Edit(//h/.claude/settings.json)","Edit(//h/.claude/settings.local.json)","Edit(//h/.claude.json)"],)j"
      R"j("ask":["WebFetch","WebSearch"]},)j"
      R"j("sandbox":{"enabled":true,"failIfUnavailable":true,"autoAllowBashIfSandboxed":true,)j"
      R"j("allowUnsandboxedCommands":false,"network":{"allowedDomains":[],"strictAllowlist":true},)j"
      R"j("filesystem":{"denyRead":["/h/.claude/rezaza/certs","/h/.claude/rezaza/secrets",)j"
      R"j("/h/.claude/rezaza/.secret","/h/.claude/rezaza/rezaza.db","/h/.claude/rezaza/rezaza.db-wal",)j"
      R"j("/h/.claude/rezaza/rezaza.db-shm","/h/.claude/rezaza/mfa_encryption.key",)j"
      R"j("/h/.claude/rezaza/remote_access.json","/h/.claude/connector_encryption.key",)j"
      R"j("/h/.claude/provider-env.sh","/h/.claude/analytics/.secret","/h/.codex/auth.json","/h/.claude/.credentials.json"],)j"
      R"j("denyWrite":["/w/.mcp.json","/w/.git/hooks","/w/.git/config","/w/.claude/settings.json",)j"
      R"j("/w/.claude/settings.local.json","/w/.claude/hooks","/w/.claude/run.sh","/h/.claude/settings.json",)j"
      R"j("/h/.claude/settings.local.json","/h/.claude.json","/h/.claude/rezaza"]},)j"
      R"j("credentials":{"envVars":[{"name":"ANTHROPIC_API_KEY","mode":"deny"},)j"
      R"j({"name":"ANTHROPIC_AUTH_TOKEN","mode":"deny"},{"name":"CLAUDE_API_KEY","mode":"deny"},)j"
      R"j({"name":"CLAUDE_CODE_OAUTH_TOKEN","mode":"deny"},{"name":"OPENAI_API_KEY","mode":"deny"},)j"
      R"j({"name":"CODEX_API_KEY","mode":"deny"},{"name":"REZAZA_CODEX_API_KEY","mode":"deny"},)j"
      R"j({"name":"REZAZA_API_KEY","mode":"deny"}]}}})j";
  EXPECT_EQ(doc, want);
  // Domains pass through unchanged and in order, wildcard included. The document above shows the
  // other end: no domains gives an empty list, not a missing key.
  EXPECT_EQ(ordered::parse(buildClaudeSessionSettings("/h", "/w", true, {"github.com", "*.npmjs.org"}, {}))
                ["sandbox"]["network"]["allowedDomains"],
            ordered::parse(R"(["github.com","*.npmjs.org"])"));
}

// A rule on the link's name alone would not cover the same files reached through the target's
// path, so both names have to appear.
TEST(SandboxSettingsTest, LinkedSecretsAreDeniedUnderBothNamesAndTheOwnFolderStaysWritableInside) {
  rezaza::testing::TempDir tmp;
  const std::string home = tmp.str() + "/home";
  const std::string real_certs = tmp.str() + "/real-certs";
  fs::create_directories(home + "/.claude/rezaza");
  fs::create_directories(real_certs);
  fs::create_directory_symlink(real_certs, home + "/.claude/rezaza/certs");
  const std::string config = home + "/.claude/rezaza";

  const auto rules = ordered::parse(buildClaudeSessionSettings(home, "/w", false, {}, {}))["permissions"]["deny"];
  // The certs folder is the first secret. Its own name and its link target each give a Read and an
  // Edit rule, which makes the first four entries.
  const std::vector<std::string> head(rules.begin(), rules.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::string>{"Read(/" + config + "/certs/**)", "Edit(/" + config + "/certs/**)",
                                            "Read(/" + real_certs + "/**)", "Edit(/" + real_certs + "/**)"}));
  // The rule over the whole program folder stays at the end, after the rules for the single
  // secrets.
  EXPECT_EQ(rules.back(), "Edit(/" + config + "/**)");

  // An agent working on the program's own folder may write there; its secrets stay denied.
  fs::create_directories(config + "/src");
  // The work folder now lies inside the program's folder. The rule over that whole folder would
  // cover the work folder too, so it has to go from the permission rules and from "denyWrite"
  // alike.
  const auto inside = ordered::parse(buildClaudeSessionSettings(home, config + "/src", true, {}, {}));
  for (const auto& rule : inside["permissions"]["deny"]) EXPECT_NE(rule, "Edit(/" + config + "/**)");
  for (const auto& path : inside["sandbox"]["filesystem"]["denyWrite"]) EXPECT_NE(path, config);
  EXPECT_EQ(inside["permissions"]["deny"][0], "Read(/" + config + "/certs/**)");
  const auto codex = codexSandboxConfig(home, config + "/src");
  // The profile key is one flat name with a dot in it, not a nested path. The "read" entry for the
  // program's folder is gone here, while the link target of certs is still denied.
  EXPECT_FALSE(codex["permissions.rezaza_sandboxed"]["filesystem"].contains(config));
  EXPECT_EQ(codex["permissions.rezaza_sandboxed"]["filesystem"][real_certs], "deny");
}

// The Codex profile folds both lists into one map from path to access: what the other document
// only keeps from being written becomes "read", and what it hides becomes "deny".
TEST(SandboxSettingsTest, TheCodexProfileReadsProtectedPathsAndDeniesSecrets) {
  const auto codex = codexSandboxConfig("/h", "/w");
  EXPECT_EQ(codex["default_permissions"], "rezaza_sandboxed");
  const auto& profile = codex["permissions.rezaza_sandboxed"];
  EXPECT_EQ(profile["extends"], ":workspace");
  EXPECT_EQ(profile["network"].dump(), R"({"enabled":false})");
  EXPECT_EQ(profile["filesystem"]["/w/.git/config"], "read");
  EXPECT_EQ(profile["filesystem"]["/h/.claude/rezaza"], "read");
  EXPECT_EQ(profile["filesystem"]["/h/.codex/auth.json"], "deny");
  EXPECT_EQ(profile["filesystem"]["/h/.claude/rezaza/certs"], "deny");
}

// Each finding names the file and the offending key. The search goes down through nested objects
// under "sandbox", and findings from the shared file come before those from the local one.
TEST(SandboxSettingsTest, ProjectKeysThatWidenTheSandboxAreFound) {
  struct Case {
    std::string_view settings, local;
    std::vector<std::string> want;
  };
  // The third case gives three findings: "disabled" directly under "sandbox", "allowWrite" one
  // level deeper, and "ignoreViolations" from the local file. Turning the sandbox on is no
  // finding, and in the last case "allowWrite" is ignored because it stands outside "sandbox".
  const std::vector<Case> cases = {
      {R"({"sandbox":{"network":{"allowedDomains":["*"]}}})", "",
       {".claude/settings.json: sandbox \u2026allowedDomains"}},
      {R"({"sandbox":{"enabled":true}})", "", {}},
      {R"({"sandbox":{"disabled":true,"filesystem":{"allowWrite":["/"]}}})", R"({"sandbox":{"ignoreViolations":{}}})",
       {".claude/settings.json: sandbox \u2026disabled", ".claude/settings.json: sandbox \u2026allowWrite",
        ".claude/settings.local.json: sandbox \u2026ignoreViolations"}},
      // Arrays are not entered; files that are not objects are what the CLI skips too.
      {R"({"sandbox":{"list":[{"allowRead":1}]}})", "not json", {}},
      {R"(["sandbox"])", R"({"allowWrite":true})", {}},
  };
  for (const auto& c : cases) {
    rezaza::testing::TempDir wd;
    fs::create_directories(wd.path() / ".claude");
    // A case without text for a file leaves that file out, so the scan also meets missing files.
    if (!c.settings.empty()) wd.Write(".claude/settings.json", std::string(c.settings));
    if (!c.local.empty()) wd.Write(".claude/settings.local.json", std::string(c.local));
    EXPECT_EQ(projectSandboxOverrides(wd.str()), c.want) << c.settings;
  }
  // Without a work folder there are no project files to look at, and the result is empty.
  EXPECT_TRUE(projectSandboxOverrides("").empty());
}

// Names must match in full and in case: "OPENAI_API_KEY_X" and "anthropic_api_key" both stay.
TEST(SandboxSettingsTest, CredentialVariablesAreStripped) {
  std::map<std::string, std::string> env = {{"ANTHROPIC_API_KEY", "k"}, {"REZAZA_API_KEY", "k"},
                                            {"PATH", "/bin"},           {"anthropic_api_key", "k"},
                                            {"OPENAI_API_KEY_X", "k"}};
  StripSandboxCredentials(env);
  EXPECT_EQ(env, (std::map<std::string, std::string>{
                     {"OPENAI_API_KEY_X", "k"}, {"PATH", "/bin"}, {"anthropic_api_key", "k"}}));
  // In the list form the name is the part before "=", and an entry with no "=" is a name by
  // itself. The last entry stays because the credential name is only its value.
  std::vector<std::string> list = {"CODEX_API_KEY=x", "HOME=/h", "CLAUDE_CODE_OAUTH_TOKEN", "A=ANTHROPIC_API_KEY"};
  StripSandboxCredentials(list);
  EXPECT_EQ(list, (std::vector<std::string>{"HOME=/h", "A=ANTHROPIC_API_KEY"}));
}

TEST(SandboxSettingsTest, WritesToTheFolderAgentConfigurationAreRecognised) {
  rezaza::testing::TempDir wd;
  fs::create_directories(wd.path() / "src");
  fs::create_directories(wd.path() / ".claude");
  // This link lets a path that never mentions ".claude" reach the settings file inside it.
  fs::create_symlink(wd.path() / ".claude", wd.path() / "src" / "cfg");
  struct Case {
    std::string_view tool;
    std::string path;
    bool want;
  };
  const std::string root = wd.str();
  // A path counts once it is made absolute, cleaned and resolved through links. Only the work
  // folder's own files match, so "src/.mcp.json" does not, and "settings/x.json" shows that a
  // shared beginning of the name is not enough. Tools outside the editing group give false
  // whatever their path.
  const std::vector<Case> cases = {
      {"Edit", root + "/.claude/settings.json", true},
      {"Write", root + "/.claude/settings.local.json", true},
      {"MultiEdit", ".mcp.json", true},
      {"Write", root + "/.claude/hooks/pre.sh", true},
      {"Write", root + "/src/../.claude/hooks/x/y.py", true},
      {"Edit", root + "/src/cfg/settings.json", true},  // through a link
      {"NotebookEdit", root + "/.claude/hooks/n.ipynb", true},
      {"Edit", root + "/.claude/agents/a.md", false},
      {"Edit", root + "/src/.mcp.json", false},
      {"Edit", root + "/.claude/settings/x.json", false},
      {"Read", root + "/.claude/settings.json", false},
      {"Bash", root + "/.mcp.json", false},
  };
  for (const auto& c : cases) {
    // The notebook tool carries its path under a different input key from the other editing tools.
    const std::string key = c.tool == "NotebookEdit" ? "notebook_path" : "file_path";
    EXPECT_EQ(TouchesAgentConfiguration(c.tool, ordered{{key, c.path}}, root), c.want) << c.tool << " " << c.path;
  }
  // A relative path can't be placed without a work folder, and an input without a path names no
  // file; both give false.
  EXPECT_FALSE(TouchesAgentConfiguration("Edit", ordered{{"file_path", ".mcp.json"}}, ""));
  EXPECT_FALSE(TouchesAgentConfiguration("Edit", ordered::object(), root));
}

}  // namespace
}  // namespace rezaza::server::agents

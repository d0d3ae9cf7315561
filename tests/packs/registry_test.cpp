// The registry over the built-in catalogue and a real database file: where hooks land and
// which file uninstalling strips, same-name skills of other origins, a damaged manifest, the
// setup command's bounds and environment, and the two collection setups against a local
// bare repository with real git (nothing leaves the machine).
#include "packs/registry.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/run_capture.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/repository.h"
#include "packs/builtin_packs.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::packs {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

json ReadJson(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? json::parse(*text, nullptr, false) : json();
}

// The handler the registry writes for a pack hook.
json PackHandler(const PackHook& h, std::string_view pack) {
  json out = {{"type", h.Type}};
  if (h.Type == "command") out["command"] = h.Command + " # [pack:" + std::string(pack) + "]";
  if (h.Type == "prompt") out["prompt"] = h.Prompt + "\n<!-- [pack:" + std::string(pack) + "] -->";
  if (h.Timeout > 0) out["timeout"] = h.Timeout;
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RZ_ASSERT_OK_AND_ASSIGN(db_, database::Open(ClaudeDir() + "/rezaza"));
    repo_ = database::NewRepository(*db_, connectors::ConnectorKey(std::string(32, 'k')));
    fs::create_directories(project_);
  }

  std::string ClaudeDir() const { return (home_.path() / ".claude").string(); }
  std::string UserSettings() const { return ClaudeDir() + "/settings.json"; }
  std::string ProjectSettings() const { return (project_ / ".claude/settings.local.json").string(); }
  std::string ManifestPath() const { return ClaudeDir() + "/rezaza/packs.json"; }

  std::unique_ptr<PackRegistry> Registry(const BuiltinPackSettings& settings = DefaultBuiltinPackSettings(),
                                         PackRegistryOptions options = {}) {
    if (options.settings_root.empty()) options.settings_root = legacy_.str();
    return NewPackRegistry(*repo_, ClaudeDir(), BuiltinPacks(settings), std::move(options));
  }
  Pack Builtin(std::string_view name) {
    for (Pack& p : BuiltinPacks()) {
      if (p.Name == name) return p;
    }
    return {};
  }

  testing::TempHome home_;
  testing::TempDir work_, legacy_;
  fs::path project_ = work_.path() / "project";
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<database::Repository> repo_;
};

TEST_F(RegistryTest, SafetyInstalledIntoAProjectAndRemovedAgain) {
  const json own_group = {{"hooks", {{{"command", "my-check"}, {"type", "command"}}}}, {"matcher", "Bash"}};
  auto registry = Registry();
  RZ_ASSERT_OK_AND_ASSIGN(InstallResult installed, registry->InstallPack("safety", "", project_.string()));
  EXPECT_EQ(installed.hooks_file, ProjectSettings());
  EXPECT_TRUE(installed.skipped_skills.empty());

  const Pack safety = Builtin("safety");
  json want = {{"hooks", {{"PreToolUse", json::array()}, {"PostToolUse", json::array()}}}};
  for (const PackHook& h : safety.Hooks) {
    want["hooks"][h.EventName].push_back({{"hooks", {PackHandler(h, "safety")}}, {"matcher", h.Matcher}});
  }
  ASSERT_EQ(want["hooks"]["PreToolUse"].size(), 3u);
  ASSERT_EQ(want["hooks"]["PostToolUse"].size(), 1u);
  RZ_ASSERT_OK_AND_ASSIGN(std::string text, base::ReadFile(ProjectSettings()));
  EXPECT_EQ(json::parse(text), want);
  EXPECT_TRUE(text.starts_with("{\n  \"hooks\": {\n    \"PostToolUse\": [\n")) << text.substr(0, 80);
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(fs::exists(UserSettings()));

  const json manifest = ReadJson(ManifestPath());
  ASSERT_EQ(manifest["installed_packs"].size(), 1u);
  const json entry = manifest["installed_packs"][0];
  EXPECT_EQ(entry["pack_name"], "safety");
  EXPECT_EQ(entry["version"], "1.0.0");
  EXPECT_EQ(entry["scope"], "personal");
  EXPECT_EQ(entry["project_dir"], project_.string());
  EXPECT_EQ(entry["skill_count"], 0);
  EXPECT_EQ(entry["hook_count"], 4);
  EXPECT_EQ(repo_->Skill.GetAllSkills("")->size(), 0u);

  // The user adds a handler of their own; uninstalling keeps it and drops the rest.
  json edited = json::parse(text);
  edited["hooks"]["PreToolUse"].push_back(own_group);
  RZ_ASSERT_OK(base::WriteFileAtomic(ProjectSettings(), edited.dump(2), 0644));
  RZ_ASSERT_OK(registry->UninstallPack("safety", PackRegistry::Check::kInstalled));
  EXPECT_EQ(ReadJson(ProjectSettings()), (json{{"hooks", {{"PreToolUse", {own_group}}}}}));
  EXPECT_EQ(ReadJson(ManifestPath())["installed_packs"], json::array());
  EXPECT_FALSE(registry->IsInstalled("safety"));
}

// Without a project the hooks go into the user's own settings file; an installation recorded
// before hooks followed the project is stripped where its hooks went then.
TEST_F(RegistryTest, HooksWithoutAProjectGoToTheUsersSettingsAndOldEntriesAreStrippedWhereTheyWent) {
  auto registry = Registry();
  RZ_ASSERT_OK_AND_ASSIGN(InstallResult installed, registry->InstallPack("devops", "", ""));
  EXPECT_EQ(installed.hooks_file, UserSettings());
  EXPECT_EQ(ReadJson(UserSettings())["hooks"]["PreToolUse"][0]["hooks"][0], PackHandler(Builtin("devops").Hooks[0], "devops"));
  EXPECT_FALSE(ReadJson(ManifestPath())["installed_packs"][0].contains("project_dir"));
  RZ_ASSERT_OK(registry->UninstallPack("devops"));
  EXPECT_EQ(ReadJson(UserSettings())["hooks"], json::object());

  const std::string old_file = (legacy_.path() / ".claude/settings.local.json").string();
  RZ_ASSERT_OK(internal::InstallHooks(old_file, Builtin("review")));
  RZ_ASSERT_OK(base::WriteFileAtomic(ManifestPath(),
                                     R"({"installed_packs":[{"pack_name":"review","version":"1.0.0","scope":"personal",)"
                                     R"("installed_at":"2025-01-02T03:04:05Z","skill_count":2,"hook_count":2}],)"
                                     R"("updated_at":"2025-01-02T03:04:05Z"})",
                                     0644));
  const std::string user_before = base::ReadFile(UserSettings()).value_or("");
  RZ_ASSERT_OK(registry->UninstallPack("review", PackRegistry::Check::kInstalled));
  EXPECT_EQ(ReadJson(old_file)["hooks"], json::object());
  EXPECT_EQ(base::ReadFile(UserSettings()).value_or(""), user_before) << "a file with none of the pack's hooks stays";
}

TEST_F(RegistryTest, SkillsOfThatNameFromElsewhereAreLeftAndListedAsSkipped) {
  database::Skill own{.Name = "lint", .Description = "my lint", .Scope = "personal", .Body = "My own lint steps."};
  own.Status = "pending";
  RZ_ASSERT_OK(repo_->Skill.SaveSkill(own));
  auto registry = Registry();
  RZ_ASSERT_OK_AND_ASSIGN(InstallResult installed, registry->InstallPack("quality", "", project_.string()));
  EXPECT_EQ(installed.skipped_skills, std::vector<std::string>{"lint"});
  RZ_ASSERT_OK_AND_ASSIGN(auto lint, repo_->Skill.GetSkillByName("lint"));
  EXPECT_EQ(lint->Body, "My own lint steps.");
  EXPECT_EQ(lint->Status, "pending") << "not approved on the pack's behalf";
  RZ_ASSERT_OK_AND_ASSIGN(auto simplify, repo_->Skill.GetSkillByName("simplify"));
  ASSERT_TRUE(simplify);
  EXPECT_EQ(simplify->Path, "pack:quality");
  EXPECT_EQ(simplify->Scope, "plugin");
  EXPECT_EQ(simplify->Status, "approved");
  RZ_ASSERT_OK(registry->UninstallPack("quality"));
  EXPECT_TRUE(repo_->Skill.GetSkillByName("lint")->has_value());
  EXPECT_FALSE(repo_->Skill.GetSkillByName("simplify")->has_value());
}

TEST_F(RegistryTest, ADamagedManifestStopsAnInstallBeforeAnyStepAndSurvivesAnUninstall) {
  RZ_ASSERT_OK(base::WriteFileAtomic(ManifestPath(), "{\"installed_packs\": [", 0644));
  auto registry = Registry();
  auto installed = registry->InstallPack("quality", "", project_.string());
  ASSERT_FALSE(installed.ok());
  EXPECT_TRUE(installed.error().message().starts_with("failed to load pack manifest: ")) << installed.error().message();
  EXPECT_FALSE(fs::exists(ProjectSettings()));
  EXPECT_FALSE(repo_->Skill.GetSkillByName("simplify")->has_value());
  RZ_EXPECT_OK(registry->UninstallPack("quality"));
  EXPECT_TRUE(base::HasKind(registry->UninstallPack("quality", PackRegistry::Check::kInstalled).error(),
                            kErrPackNotInstalled));
  EXPECT_EQ(base::ReadFile(ManifestPath()).value_or(""), "{\"installed_packs\": [");
}

// A setup command runs without the provider credentials, with HOME and the project folder
// set, and is stopped once it prints past its bound or outlives its time.
TEST_F(RegistryTest, TheSetupCommandRunsWithoutCredentialsAndWithinItsBounds) {
  testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-secret"), openai("OPENAI_API_KEY", "sk-secret"),
      stale("PACK_PROJECT_DIR", "/elsewhere"), kept("REZAZA_TEST_MARKER", "kept");
  const std::vector<Pack> packs = {
      {.Name = "env", .Version = "1", .SetupCommand = R"(env > "$HOME/setup-env")"},
      {.Name = "chatty", .Version = "1", .SetupCommand = "yes"},
      {.Name = "slow", .Version = "1", .SetupCommand = "sleep 60"},
  };
  auto registry = NewPackRegistry(*repo_, ClaudeDir(), packs);
  RZ_ASSERT_OK(registry->InstallPack("env", "", project_.string()));
  const std::string env = base::ReadFile((home_.path() / "setup-env").string()).value_or("");
  EXPECT_EQ(env.find("sk-ant-secret"), std::string::npos);
  EXPECT_EQ(env.find("OPENAI_API_KEY"), std::string::npos);
  EXPECT_NE(env.find("REZAZA_TEST_MARKER=kept\n"), std::string::npos);
  EXPECT_NE(env.find("HOME=" + home_.path().string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("PACK_PROJECT_DIR=" + project_.string() + "\n"), std::string::npos);
  EXPECT_EQ(env.find("/elsewhere"), std::string::npos);

  const auto start = std::chrono::steady_clock::now();
  auto chatty = registry->InstallPack("chatty", "", "");
  ASSERT_FALSE(chatty.ok());
  EXPECT_TRUE(chatty.error().message().starts_with(
      "pack setup command failed: it printed more than 262144 bytes and was stopped\nOutput: y\ny\n"));
  EXPECT_LE(chatty.error().message().size(), kMaxSetupOutputBytes + 200);
  auto hurried = NewPackRegistry(*repo_, ClaudeDir(), packs, {.setup_timeout = std::chrono::milliseconds(300)});
  auto slow = hurried->InstallPack("slow", "", "");
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().message().starts_with("pack setup command failed: ")) << slow.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(registry->IsInstalled("chatty") || registry->IsInstalled("slow"));
}

// ---- The collection setups against a local bare repository ----

class CollectionSetupTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    fs::create_directories(origin_.path() / "work");
    Git(origin_.path(), {"init", "--quiet", "--bare", "--initial-branch=main", "repo.git"});
    Git(WorkTree(), {"init", "--quiet", "--initial-branch=main"});
    origin_.Write("work/setup", "#!/bin/sh\nenv > \"$HOME/collection-setup-env\"\necho collection setup ran\n");
    fs::permissions(WorkTree() / "setup", fs::perms::owner_all);
    origin_.Write("work/SKILL.md", "Fireworks instructions.\n");
    origin_.Write("work/office-hours/SKILL.md", "Office hours.\n");
    origin_.Write("work/review/SKILL.md", "Review.\n");
    pinned_ = Commit("the pinned state");
    Git(WorkTree(), {"push", "--quiet", Url(), "main"});
  }

  fs::path WorkTree() const { return origin_.path() / "work"; }
  std::string Url() const { return "file://" + (origin_.path() / "repo.git").string(); }

  std::string Git(const fs::path& dir, std::vector<std::string> args) {
    auto run = base::RunCapture(base::Background(),
                                {.path = "git",
                                 .args = std::move(args),
                                 .dir = dir.string(),
                                 .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_.path().string(),
                                                                 "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.invalid",
                                                                 "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.invalid"},
                                 .stdout_mode = base::Stdio::kPipe,
                                 .stderr_mode = base::Stdio::kStdout});
    EXPECT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->stdout_text : run.error().message());
    std::string out = run.ok() ? run->stdout_text : std::string();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string Commit(const std::string& message) {
    Git(WorkTree(), {"add", "-A"});
    Git(WorkTree(), {"commit", "--quiet", "-m", message});
    return Git(WorkTree(), {"rev-parse", "HEAD"});
  }
  // The branch rewritten: the pinned commit is no longer on it, and the bare repository no
  // longer holds it at all.
  void RewriteBranch() {
    Git(WorkTree(), {"checkout", "--quiet", "--orphan", "rewritten"});
    origin_.Write("work/SKILL.md", "Other instructions.\n");
    Commit("rewritten history");
    Git(WorkTree(), {"push", "--quiet", "--force", Url(), "rewritten:main"});
    Git(origin_.path() / "repo.git", {"reflog", "expire", "--expire=now", "--all"});
    Git(origin_.path() / "repo.git", {"gc", "--quiet", "--prune=now"});
  }
  BuiltinPackSettings Pinned(const std::string& revision) const {
    return {.diagram = {.repository = Url(), .revision = revision}, .gstack = {.repository = Url(), .revision = revision}};
  }
  fs::path Checkout(std::string_view pack) const {
    return home_.path() / ".claude/skills" / (pack == "gstack" ? "gstack" : "fireworks-tech-graph");
  }

  testing::TempDir origin_;
  std::string pinned_;
};

TEST_F(CollectionSetupTest, ThePinIsCheckedOutOnInstallAndOnUpdate) {
  for (std::string_view pack : {"diagram", "gstack"}) {
    SCOPED_TRACE(pack);
    testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-secret");
    auto registry = Registry(Pinned(pinned_));
    RZ_ASSERT_OK(registry->InstallPack(pack, "", project_.string()));
    EXPECT_EQ(Git(Checkout(pack), {"rev-parse", "HEAD"}), pinned_);
    const fs::path setup_env = home_.path() / "collection-setup-env";
    if (pack == "gstack") {
      // The collection's own setup ran, inside it and without the credentials.
      EXPECT_EQ(base::ReadFile(setup_env.string()).value_or("").find("sk-ant-secret"), std::string::npos);
      ASSERT_TRUE(fs::exists(setup_env));
      fs::remove(setup_env);
      FileCount copied = registry->EnablePackForProject("gstack", project_.string());
      RZ_EXPECT_OK(copied.status);
      EXPECT_EQ(copied.count, 2);
      EXPECT_EQ(base::ReadFile((project_ / ".claude/skills/gstack-office-hours/SKILL.md").string()).value_or(""),
                "Office hours.\n");
    } else {
      EXPECT_FALSE(fs::exists(setup_env));
    }
    // Installed again over the existing copy: an update to the same pin; the collection's
    // setup does not run again.
    RZ_ASSERT_OK(registry->UninstallPack(pack));
    RZ_ASSERT_OK(registry->InstallPack(pack, "", project_.string()));
    EXPECT_EQ(Git(Checkout(pack), {"rev-parse", "HEAD"}), pinned_);
    EXPECT_FALSE(fs::exists(setup_env));
  }
}

// A revision the repository does not publish, or a pin that is no commit id, is refused on a
// first install and on an update; so is the pin after its branch was rewritten.
TEST_F(CollectionSetupTest, AnUnpublishedRevisionIsRefusedOnInstallAndOnUpdate) {
  const std::string absent(40, 'e');
  struct Case {
    std::string revision;
    std::string message;
  };
  const Case cases[] = {
      {absent, " does not publish the pinned revision " + absent},
      {"main", ": the pinned revision is not a commit id: main"},
      {pinned_.substr(0, 12), ": the pinned revision is not a full commit id: " + pinned_.substr(0, 12)},
  };
  for (std::string_view pack : {"diagram", "gstack"}) {
    for (bool update : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(pack) + (update ? " update " : " install ") + c.revision);
        fs::remove_all(Checkout(pack));
        if (update) {
          auto first = Registry(Pinned(pinned_));
          RZ_ASSERT_OK(first->InstallPack(pack, "", project_.string()));
          RZ_ASSERT_OK(first->UninstallPack(pack));
        }
        auto registry = Registry(Pinned(c.revision));
        auto refused = registry->InstallPack(pack, "", project_.string());
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error().message().find(c.message), std::string::npos) << refused.error().message();
        EXPECT_FALSE(registry->IsInstalled(pack));
        if (update) {
          EXPECT_EQ(Git(Checkout(pack), {"rev-parse", "HEAD"}), pinned_) << "the copy stays at its pin";
        }
      }
    }
  }
  RZ_ASSERT_OK(Registry(Pinned(pinned_))->InstallPack("gstack", "", project_.string()));
  RewriteBranch();
  fs::remove(home_.path() / "collection-setup-env");
  for (bool update : {true, false}) {
    SCOPED_TRACE(update ? "rewritten branch, update" : "rewritten branch, install");
    if (!update) fs::remove_all(Checkout("gstack"));
    auto refused = Registry(Pinned(pinned_))->InstallPack("gstack", "", project_.string());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("does not publish the pinned revision " + pinned_), std::string::npos)
        << refused.error().message();
    EXPECT_FALSE(fs::exists(home_.path() / "collection-setup-env")) << "the fetched setup never ran";
  }
}

// A build that names no source for the collections (the default) offers both packs, and their
// setup says so instead of cloning anything.
TEST_F(CollectionSetupTest, ABuildWithoutSourcesRefusesTheSetup) {
  for (std::string_view pack : {"diagram", "gstack"}) {
    SCOPED_TRACE(pack);
    auto registry = Registry(BuiltinPackSettings{});
    auto refused = registry->InstallPack(pack, "", project_.string());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find(": this build names no source repository for the collection"),
              std::string::npos)
        << refused.error().message();
    EXPECT_FALSE(registry->IsInstalled(pack));
    EXPECT_FALSE(fs::exists(Checkout(pack)));
  }
}

// "gstack" after "ecc": the shared skill stays ecc's, and removing gstack leaves it.
TEST_F(CollectionSetupTest, GstackAfterEccKeepsEccsBenchmark) {
  auto registry = Registry(Pinned(pinned_));
  RZ_ASSERT_OK(registry->InstallPack("ecc", "", project_.string()));
  RZ_ASSERT_OK_AND_ASSIGN(InstallResult gstack, registry->InstallPack("gstack", "", project_.string()));
  EXPECT_EQ(gstack.skipped_skills, std::vector<std::string>{"benchmark"});
  EXPECT_TRUE(gstack.hooks_file.empty());
  EXPECT_EQ(repo_->Skill.GetSkillByName("office-hours")->value().Path, "pack:gstack");
  RZ_ASSERT_OK(registry->UninstallPack("gstack"));
  RZ_ASSERT_OK_AND_ASSIGN(auto benchmark, repo_->Skill.GetSkillByName("benchmark"));
  ASSERT_TRUE(benchmark);
  EXPECT_EQ(benchmark->Path, "pack:ecc");
  EXPECT_FALSE(repo_->Skill.GetSkillByName("office-hours")->has_value());
  RZ_ASSERT_OK(registry->UninstallPack("ecc"));
  EXPECT_FALSE(repo_->Skill.GetSkillByName("benchmark")->has_value());
}

}  // namespace
}  // namespace rezaza::packs

// The agent CLI's settings permissions: checking permission strings, rendering rules as
// strings, reading and writing .claude/settings.local.json, and removing unsafe strings.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "policy_test_support.h"
#include "policy/always_allow_validation.h"
#include "policy/claude_settings.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;

std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t fileMode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ValidatePermissionStringTest, RefusesWhatWouldApproveTooMuch) {
  rezaza::testing::ScopedEnv home("HOME", "/Users/me");
  struct Case {
    std::string_view permission, want;  // want: the refusal's detail, or "" for any
  };
  const Case cases[] = {
      {"Bash", R"X("Bash" would allow every Bash command; use a prefix such as Bash(git:*))X"},
      {"Bash(*)", R"X("Bash(*)" would allow every Bash command; use a prefix such as Bash(git:*))X"},
      {"  Bash( ** ) ", R"X("Bash( ** )" would allow every Bash command; use a prefix such as Bash(git:*))X"},
      {"Bash(sh:*)", ""},
      {"Bash(git * --force)", R"X("Bash(git * --force)": wildcards are only allowed at the end of a Bash prefix)X"},
      {"Bash(git:*", R"X(invalid permission format "Bash(git:*")X"},
      {"(x)", R"X(permission "(x)" has no tool)X"},
      {"Read", R"("Read" would cover every file; choose a specific directory)"},
      {"Read(./**)", R"X("Read(./**)" would cover every file; choose a specific directory)X"},
      {"Read(//**)", ""},
      {"Edit(~)", ""},
      {"Read(//Users/me/**)", ""},
      {"MultiEdit", R"("MultiEdit" would allow every MultiEdit call)"},
      {"NotebookEdit(*)", R"X("NotebookEdit(*)" would allow every NotebookEdit call)X"},
      {"mcp__rezaza-tools", "mcp__rezaza-tools runs commands or writes files and always needs your approval"},
      {"mcp__rezaza-tools__*", "mcp__rezaza-tools__* runs commands or writes files and always needs your approval"},
      {"mcp__rezaza-tools__gpu_run(x)", "mcp__rezaza-tools__gpu_run runs commands or writes files and always needs your approval"},
  };
  for (const Case& c : cases) {
    base::Status st = ValidatePermissionString(c.permission);
    ASSERT_FALSE(st.ok()) << c.permission;
    EXPECT_TRUE(IsUnsafeAlwaysAllowRule(st.error())) << c.permission;
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("unsafe always-allow rule: ")) << c.permission;
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().message(), "unsafe always-allow rule: " + std::string(c.want));
    }
  }
}

TEST(ValidatePermissionStringTest, AcceptsNarrowPermissions) {
  rezaza::testing::ScopedEnv home("HOME", "/Users/me");
  for (std::string_view ok : {"Bash(git:*)", "Bash(npm run test *)", "Bash(rm -rf build)", "Read(/src/**)",
                              "Read(src/**)", "Edit(//Users/me/p/**)", "WebFetch", "Glob(*)", "Grep(*)",
                              "NotebookEdit(/nb/x.ipynb)", "mcp__rezaza-tools__list_sessions"}) {
    RZ_EXPECT_OK(ValidatePermissionString(ok));
  }
}

TEST(FormatPermissionStringTest, RendersRulesAsEarlierRulesWroteThem) {
  struct Case {
    std::string_view tool;
    std::optional<RulePattern> pattern;
    std::string_view want;
  };
  const Case cases[] = {
      {"Bash", RulePattern{.CommandPrefix = "git"}, "Bash(git:*)"},
      {"Bash", RulePattern{.CommandPrefix = "*"}, "Bash(*)"},
      {"Bash", std::nullopt, "Bash(*)"},
      {"Read", RulePattern{.DirectoryPath = "/Users/me/p"}, "Read(///Users/me/p/**)"},
      {"Edit", RulePattern{.DirectoryPath = "/**"}, "Edit(**)"},
      {"Write", RulePattern{.DirectoryPath = "*"}, "Write(**)"},
      {"Glob", RulePattern{.PathPattern = "src/*"}, "Glob(//src/*)"},
      {"Grep", RulePattern{.PathPattern = "*"}, "Grep(*)"},
      {"Read", RulePattern{.CommandPrefix = "git"}, "Read(*)"},
      {"WebFetch", RulePattern{}, "WebFetch(*)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatPermissionString(c.tool, c.pattern ? &*c.pattern : nullptr), c.want) << c.want;
  }
}

TEST(FormatPermissionStringTest, RendersExactRulesFromTheirParameters) {
  struct Case {
    std::string_view tool;
    std::map<std::string, std::string> parameters;  // JSON texts
    std::string_view want;
  };
  const Case cases[] = {
      {"Bash", {{"command", R"("npm test")"}}, "Bash(npm test)"},
      {"Read", {{"file_path", R"("/Users/me/a.txt")"}}, "Read(///Users/me/a.txt)"},
      {"Edit", {{"file_path", R"("/p/b")"}}, "Edit(///p/b)"},
      {"Write", {{"file_path", R"("/p/c")"}}, "Write(///p/c)"},
      {"Glob", {{"pattern", R"("**/*.go")"}}, "Glob(**/*.go)"},
      {"Grep", {{"pattern", R"("needle")"}, {"path", R"("/src")"}}, "Grep(needle@/src)"},
      {"Grep", {{"pattern", R"("needle")"}}, "Grep(needle)"},
      {"Grep", {{"path", R"("/src")"}}, ""},
      {"Bash", {{"command", "42"}}, ""},
      {"Bash", {}, ""},
      {"WebFetch", {{"url", R"("https://example.com")"}}, ""},
  };
  for (const Case& c : cases) {
    std::map<std::string, base::RawJson> parameters;
    for (const auto& [key, text] : c.parameters) parameters.emplace(key, base::RawJson(text));
    EXPECT_EQ(FormatExactPermissionString(c.tool, parameters), c.want) << c.want;
  }
}

class SettingsManagerTest : public ::testing::Test {
 protected:
  fs::path File() const { return dir_.path() / ".claude" / "settings.local.json"; }
  ClaudeSettingsManager Manager() const { return ClaudeSettingsManager(dir_.str()); }

  rezaza::testing::TempHome home_;
  rezaza::testing::TempDir dir_;
  LogCapture log_;
};

TEST_F(SettingsManagerTest, AddingToAFolderWithoutClaudeCreatesTheFile) {
  RZ_ASSERT_OK_AND_ASSIGN(ClaudeSettings empty, Manager().LoadSettings());
  EXPECT_FALSE(empty.Allow);
  RZ_ASSERT_OK(Manager().AddPermission("Bash(git:*)"));
  EXPECT_EQ(fileText(File()), "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(git:*)\"\n    ]\n  }\n}");
  EXPECT_EQ(fileMode(File()), 0644u);
  EXPECT_EQ(fileMode(dir_.path() / ".claude"), 0755u);
  EXPECT_THAT(log_.infos(), ElementsAre("✅ Saved settings to " + File().string()));

  // An entry already there is not written again; removing the last leaves an empty list.
  const auto written = fs::last_write_time(File());
  RZ_ASSERT_OK(Manager().AddPermission("Bash(git:*)"));
  EXPECT_EQ(fs::last_write_time(File()), written);
  EXPECT_EQ(log_.infos().back(), "Permission already exists: Bash(git:*)");
  RZ_ASSERT_OK(Manager().RemovePermission("Bash(git:*)"));
  EXPECT_EQ(fileText(File()), "{\n  \"permissions\": {\n    \"allow\": []\n  }\n}");
  base::Status absent = Manager().RemovePermission("Bash(git:*)");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "permission not found: Bash(git:*)");
}

TEST_F(SettingsManagerTest, AnUnsafePermissionIsRefusedBeforeTheFileIsTouched) {
  base::Status st = Manager().AddPermission("Bash(*)");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsUnsafeAlwaysAllowRule(st.error()));
  EXPECT_FALSE(fs::exists(dir_.path() / ".claude"));
}

TEST_F(SettingsManagerTest, RepeatedEntriesAreDroppedOnLoadAndSave) {
  dir_.Write(".claude/settings.local.json", R"X({"permissions": {"allow": ["Read(/src/**)", "Glob", "Read(/src/**)"]}})X");
  RZ_ASSERT_OK_AND_ASSIGN(ClaudeSettings s, Manager().LoadSettings());
  EXPECT_THAT(*s.Allow, ElementsAre("Read(/src/**)", "Glob"));
  s.Allow->push_back("Glob");
  RZ_ASSERT_OK(Manager().SaveSettings(s));
  EXPECT_EQ(fileText(File()),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"Read(/src/**)\",\n      \"Glob\"\n    ]\n  }\n}");
}

TEST_F(SettingsManagerTest, FilesThatDoNotDecodeFailToLoad) {
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"", "failed to parse settings file: unexpected end of JSON input"},
      {"{", "failed to parse settings file: unexpected end of JSON input"},
      {"{} {}", "failed to parse settings file: invalid character '{' after top-level value"},
      {R"X({"permissions": {"allow": "Bash(git:*)"}})X", "failed to parse settings file: json: cannot unmarshal string"},
  };
  for (const Case& c : cases) {
    dir_.Write(".claude/settings.local.json", c.content);
    auto s = Manager().LoadSettings();
    ASSERT_FALSE(s.ok()) << c.content;
    EXPECT_THAT(s.error().message(), ::testing::StartsWith(c.want)) << c.content;
    EXPECT_FALSE(Manager().AddPermission("Glob").ok()) << c.content;
    EXPECT_EQ(fileText(File()), c.content);
  }
  fs::remove(File());
  fs::create_directory(File());
  auto dir = Manager().LoadSettings();
  ASSERT_FALSE(dir.ok());
  EXPECT_THAT(dir.error().message(), ::testing::StartsWith("failed to read settings file: "));

  // What would stall the program or fill its memory is not read at all.
  fs::remove(File());
  fs::create_symlink("/dev/zero", File());
  auto device = Manager().LoadSettings();
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().message(), "failed to read settings file: read " + File().string() + ": not a regular file");
  fs::remove(File());
  ASSERT_EQ(::mkfifo(File().c_str(), 0644), 0);
  internal::pruneUnsafeSettingsPermissions(dir_.str());
  EXPECT_THAT(log_.warnings(), ElementsAre(::testing::HasSubstr("not a regular file")));
}

// A rewrite keeps what the user put into the file beside the record, writes the hooks with
// sorted keys and numbers as they were, and escapes <, > and &.
TEST_F(SettingsManagerTest, SavingKeepsTheRestOfTheFile) {
  dir_.Write(".claude/settings.local.json", R"J({
    "model": "opus",
    "permissions": {"deny": ["Read(.env)"], "allow": ["Glob"], "defaultMode": "acceptEdits"},
    "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "notify <done> & exit", "timeout": 60.0}]}], "PreToolUse": []},
    "enabledMcpjsonServers": ["db"],
    "enableAllProjectMcpServers": true,
    "env": {"N": 1e3}})J");
  ::chmod(File().c_str(), 0600);
  RZ_ASSERT_OK(Manager().AddPermission("Bash(git:*)"));
  EXPECT_EQ(fileText(File()), R"J({
  "permissions": {
    "allow": [
      "Glob",
      "Bash(git:*)"
    ],
    "deny": [
      "Read(.env)"
    ],
    "defaultMode": "acceptEdits"
  },
  "enableAllProjectMcpServers": true,
  "enabledMcpjsonServers": [
    "db"
  ],
  "hooks": {
    "PreToolUse": [],
    "Stop": [
      {
        "hooks": [
          {
            "command": "notify \u003cdone\u003e \u0026 exit",
            "timeout": 60.0,
            "type": "command"
          }
        ]
      }
    ]
  },
  "model": "opus",
  "env": {
    "N": 1e3
  }
})J");
  EXPECT_EQ(fileMode(File()), 0600u);
  RZ_ASSERT_OK_AND_ASSIGN(ClaudeSettings s, Manager().LoadSettings());
  EXPECT_TRUE(s.EnableAllProjectMcpServers);
  EXPECT_THAT(s.EnabledMcpjsonServers, ElementsAre("db"));
  ASSERT_TRUE(s.Hooks);
}

TEST_F(SettingsManagerTest, AFileThatIsALinkIsWrittenThroughTheLink) {
  const fs::path shared = dir_.Write("shared/settings.json", R"({"permissions": {"allow": ["Glob"]}})");
  testing::Symlink(shared, File());
  RZ_ASSERT_OK(Manager().AddPermission("Bash(git:*)"));
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_THAT(fileText(shared), ::testing::HasSubstr("Bash(git:*)"));
}

TEST_F(SettingsManagerTest, PruningRemovesOnlyUnsafeEntries) {
  dir_.Write(".claude/settings.local.json", R"X({"permissions": {"allow": ["Bash(*)", "Bash(git:*)"]}})X");
  internal::pruneUnsafeSettingsPermissions(dir_.str());
  RZ_ASSERT_OK_AND_ASSIGN(ClaudeSettings s, Manager().LoadSettings());
  EXPECT_THAT(*s.Allow, ElementsAre("Bash(git:*)"));
  EXPECT_THAT(log_.warnings(),
              ElementsAre("⚠️ Removing unsafe permission \"Bash(*)\" from " + File().string() +
                          ": unsafe always-allow rule: \"Bash(*)\" would allow every Bash command; use a prefix such as "
                          "Bash(git:*)"));

  // All entries pass: the file is not rewritten.
  const std::string before = fileText(File());
  const auto written = fs::last_write_time(File());
  internal::pruneUnsafeSettingsPermissions(dir_.str());
  EXPECT_EQ(fileText(File()), before);
  EXPECT_EQ(fs::last_write_time(File()), written);
  EXPECT_EQ(log_.warnings().size(), 1u);

  // A file that cannot be read is reported and left alone; no file or no folder: nothing.
  dir_.Write(".claude/settings.local.json", "{not json");
  internal::pruneUnsafeSettingsPermissions(dir_.str());
  EXPECT_EQ(fileText(File()), "{not json");
  ASSERT_EQ(log_.warnings().size(), 2u);
  EXPECT_THAT(log_.warnings().back(), ::testing::StartsWith("Could not check " + File().string() + " for unsafe permissions: "));
  fs::remove(File());
  internal::pruneUnsafeSettingsPermissions(dir_.str());
  internal::pruneUnsafeSettingsPermissions("");
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(log_.warnings().size(), 2u);
}

}  // namespace
}  // namespace rezaza::server::agents

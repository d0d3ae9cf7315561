// The hook library over real files in a temporary HOME: loading and flattening the three
// settings files, writing hooks back without losing the files' other keys, and validation.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "hooks/hooks.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::hooks {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class HookFilesTest : public ::testing::Test {
 protected:
  fs::path Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(base::WriteFileAtomic(p.string(), text, 0644).ok());
    return p;
  }
  std::string Read(const fs::path& p) {
    auto t = base::ReadFile(p.string());
    return t.ok() ? *t : "<missing>";
  }
  fs::path Project() const { return home_.path() / "proj"; }

  rezaza::testing::TempHome home_;
};

TEST_F(HookFilesTest, LoadAllFlattensTheThreeFilesInOrderAndSkipsBadOnes) {
  EXPECT_TRUE(LoadAll("").empty());
  Write(home_.path() / ".claude" / "settings.json",
        R"J({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "a"}, {"type": "command", "command": "b"},
            {"type": "command", "command": "c"}]}]}})J");
  Write(Project() / ".claude" / "settings.json",
        R"J({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "prompt", "prompt": "p"}]}]}})J");
  Write(Project() / ".claude" / "settings.local.json", "{not json");

  std::vector<std::string> seen;
  for (const ResolvedHook& h : LoadAll(Project().string())) {
    seen.push_back(h.Source + ":" + h.EventName + ":" + h.Matcher + ":" + h.Handler.Command + h.Handler.Prompt);
  }
  EXPECT_THAT(seen, ElementsAre("global:Stop::a", "global:Stop::b", "global:Stop::c", "project:PreToolUse:Bash:p"));

  Write(Project() / ".claude" / "settings.json", R"J({"disableAllHooks": true, "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "x"}]}]}})J");
  EXPECT_EQ(LoadAll(Project().string()).size(), 3u);
  EXPECT_EQ(LoadAll("").size(), 3u) << "an empty folder gives only the global hooks";
}

TEST_F(HookFilesTest, LoadFromFileTellsMissingFromBroken) {
  RZ_ASSERT_OK_AND_ASSIGN(HooksConfig none, LoadFromFile((Project() / "none.json").string()));
  EXPECT_EQ(none, HooksConfig{});
  const fs::path bad = Write(Project() / "bad.json", R"J({"hooks": {"Stop": [{"hooks": [{"type": "command", "timeout": "5"}]}]}})J");
  auto r = LoadFromFile(bad.string());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to parse hooks config: "));
}

TEST_F(HookFilesTest, SavingRewritesTheHooksAndKeepsEverythingElse) {
  const fs::path file = Write(Project() / ".claude" / "settings.local.json",
                              R"J({"zz": {"b": 1, "a": 2.50}, "disableAllHooks": true, "hooks": {"Old": []},
                                  "permissions": {"allow": ["Read(//x/**)"]}, "env": {"K": "v"}})J");
  ::chmod(file.c_str(), 0600);
  HooksConfig config;
  Handler h{.Type = "command", .Command = "echo <a> & b", .Timeout = 5, .Headers = {{"Z", "1"}, {"A", "2"}}};
  config.Hooks = HookMap{{"PreToolUse", {MatcherGroup{.Matcher = "Write|Edit", .Hooks = {h}}}}};
  RZ_ASSERT_OK(SaveToFile(file.string(), config));
  EXPECT_EQ(Read(file), R"J({
  "env": {
    "K": "v"
  },
  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Write|Edit",
        "hooks": [
          {
            "type": "command",
            "command": "echo \u003ca\u003e \u0026 b",
            "timeout": 5,
            "headers": {
              "A": "2",
              "Z": "1"
            }
          }
        ]
      }
    ]
  },
  "permissions": {
    "allow": [
      "Read(//x/**)"
    ]
  },
  "zz": {
    "a": 2.50,
    "b": 1
  }
})J");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // No hooks map keeps the file's hooks; an empty one writes an empty object.
  RZ_ASSERT_OK(SaveToFile(file.string(), HooksConfig{.DisableAllHooks = true}));
  EXPECT_THAT(Read(file), ::testing::HasSubstr("\"matcher\": \"Write|Edit\""));
  EXPECT_THAT(Read(file), ::testing::HasSubstr("\"disableAllHooks\": true"));
  RZ_ASSERT_OK(SaveToFile(file.string(), HooksConfig{.Hooks = HookMap{}}));
  EXPECT_THAT(Read(file), ::testing::HasSubstr("\"hooks\": {}"));
  EXPECT_THAT(Read(file), ::testing::Not(::testing::HasSubstr("disableAllHooks")));

  // A missing file in a missing folder is created with 0644.
  const fs::path fresh = home_.path() / "new" / "dir" / "settings.json";
  RZ_ASSERT_OK(SaveToFile(fresh.string(), config));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(HookFilesTest, SavingRefusesAFileItCannotReadWhole) {
  for (const std::string text : {"{not json", "[1, 2]"}) {
    const fs::path file = Write(Project() / "s.json", text);
    auto st = SaveToFile(file.string(), HooksConfig{.Hooks = HookMap{}});
    ASSERT_FALSE(st.ok()) << text;
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to parse settings file " + file.string()));
    EXPECT_EQ(Read(file), text);
  }
}

TEST(HookValidationTest, ReportsEveryFindingInOrder) {
  struct Case {
    ResolvedHook hook;
    std::vector<ValidationError> want;
  };
  const Case cases[] = {
      {{.EventName = "PreToolUse", .Matcher = "Write|Edit", .Handler = {.Type = "command", .Command = "x", .Timeout = 5}},
       {}},
      {{.EventName = "pretooluse", .Handler = {.Type = "http", .URL = "https://x"}},
       {{"event_name", "unknown hook event: pretooluse"}}},
      {{.EventName = "Stop", .Handler = {.Type = "agent"}}, {{"handler.prompt", "prompt is required for agent hooks"}}},
      {{.EventName = "Stop", .Handler = {.Type = "prompt", .Prompt = "p", .Shell = "Bash"}},
       {{"handler.shell", "must be one of: bash, powershell"}}},
      {{.EventName = "Stop", .Handler = {.Type = "command", .Command = "x", .Timeout = 0}}, {}},
      {{.EventName = "", .Matcher = "(", .Handler = {.Type = "script", .Timeout = -1, .Shell = "zsh"}},
       {{"event_name", "unknown hook event: "},
        {"matcher", "invalid regex: missing ): ("},
        {"handler.type", "must be one of: command, http, prompt, agent"},
        {"handler.shell", "must be one of: bash, powershell"},
        {"handler.timeout", "timeout must be non-negative"}}},
  };
  for (const Case& c : cases) {
    std::vector<ValidationError> got = ValidateResolvedHook(c.hook);
    ASSERT_EQ(got.size(), c.want.size()) << c.hook.EventName;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Path, c.want[i].Path);
      EXPECT_EQ(got[i].Message, c.want[i].Message);
    }
  }
}

}  // namespace
}  // namespace rezaza::hooks

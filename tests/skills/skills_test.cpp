// The skill library: SKILL.md parsing, discovery of the skill folders, validation.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "skills/skills.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::skills {
namespace {

TEST(ParseTest, SplitsFrontMatterAndBody) {
  struct Case {
    std::string text, name, body;
  };
  const Case cases[] = {
      {"---\nname: a\n---", "a", ""},
      {"---\nname: a\n----\nBody\n", "a", "Body"},
      {"--- name: a ---", "a", ""},
      {"---\r\nname: a\r\n---\r\nBody", "a", "Body"},
      {"  \n---\nname: a\ndescription: d\n---\n\n  Body\n  more\n\n", "a", "Body\n  more"},
      {"# Title\n\nNo front matter", "", "# Title\n\nNo front matter"},
      {"---\nname: a\nno closing line", "", "---\nname: a\nno closing line"},
  };
  for (const Case& c : cases) {
    RZ_ASSERT_OK_AND_ASSIGN(ParsedSkill s, Parse(c.text));
    EXPECT_EQ(s.Frontmatter.Name, c.name) << c.text;
    EXPECT_EQ(s.Body, c.body) << c.text;
  }
}

TEST(ParseTest, ReadsTheKeysAndRefusesValuesOfTheWrongKind) {
  RZ_ASSERT_OK_AND_ASSIGN(ParsedSkill s, Parse("---\n"
                                               "name: review\n"
                                               "argument-hint: \"[pr]\"\n"
                                               "disable-model-invocation: true\n"
                                               "user-invocable: false\n"
                                               "allowed-tools: Read, Grep\n"
                                               "context: fork\n"
                                               "hooks:\n"
                                               "  PreToolUse:\n"
                                               "    - matcher: Bash\n"
                                               "      hooks:\n"
                                               "        - type: command\n"
                                               "          command: ./check\n"
                                               "          timeout: 3\n"
                                               "---\nBody"));
  const SkillFrontmatter& f = s.Frontmatter;
  EXPECT_EQ(f.ArgumentHint, "[pr]");
  EXPECT_TRUE(f.DisableModelInvocation);
  EXPECT_FALSE(f.IsUserInvocable());
  EXPECT_EQ(f.AllowedTools, "Read, Grep");
  ASSERT_EQ(f.Hooks.at("PreToolUse").size(), 1u);
  EXPECT_EQ(f.Hooks.at("PreToolUse")[0].Hooks[0], (HookConfig{.Type = "command", .Command = "./check", .Timeout = 3}));

  RZ_ASSERT_OK_AND_ASSIGN(ParsedSkill plain, Parse("---\nname: x\n---\nb"));
  EXPECT_TRUE(plain.Frontmatter.IsUserInvocable());
  EXPECT_EQ(ToDBSkill(plain).UserInvocable, true);
  EXPECT_NE(ToDBSkill(plain).FrontmatterJSON.find(R"("user_invocable":null)"), std::string::npos);

  for (std::string_view bad : {"---\nallowed-tools: [Read, Grep]\n---\nb", "---\nname: [x\n---\nb",
                               "---\nuser-invocable: maybe\n---\nb", "---\n- a list\n---\nb"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("failed to parse YAML frontmatter: ")) << r.error().message();
  }
}

TEST(DiscoverTest, ReadsRealSkillFoldersOnlyPersonalFirst) {
  rezaza::testing::TempHome home;
  const std::filesystem::path personal = home.path() / ".claude/skills";
  const std::filesystem::path project = home.path() / "proj";
  const std::filesystem::path project_skills = project / ".claude/skills";
  auto write = [](const std::filesystem::path& dir, std::string text) {
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(base::WriteFileAtomic((dir / "SKILL.md").string(), text, 0644).ok());
  };
  write(personal / "mine", "---\ndescription: personal\n---\nBody");
  write(home.path() / "elsewhere" / "linked", "---\nname: linked\n---\nBody");
  std::filesystem::create_directories(project_skills);
  std::filesystem::create_directory_symlink(home.path() / "elsewhere" / "linked", project_skills / "linked");
  std::filesystem::create_directories(project_skills / "no-file");
  write(project_skills / "theirs", "no front matter");
  write(project_skills / "bad", "---\nname: [\n---\n");

  std::vector<ParsedSkill> found = DiscoverAll(project.string());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].EffectiveName(), "mine");
  EXPECT_EQ(found[0].Scope, "personal");
  EXPECT_EQ(found[0].DirPath, "mine");
  EXPECT_EQ(found[0].FilePath, (personal / "mine" / "SKILL.md").string());
  EXPECT_EQ(found[1].EffectiveName(), "theirs");
  EXPECT_EQ(found[1].Scope, "project");
  EXPECT_EQ(found[1].Body, "no front matter");
  EXPECT_EQ(DiscoverAll("").size(), 1u);
}

TEST(ValidateTest, ReportsEveryProblem) {
  auto fields = [](const SkillFrontmatter& f, std::string body = "b") {
    std::vector<std::string> out;
    for (const ValidationError& e : Validate({.Frontmatter = f, .Body = body})) out.push_back(e.Field + ": " + e.Message);
    return out;
  };
  using Fields = std::vector<std::string>;
  const std::string name_error = "name: must be lowercase letters, digits, and hyphens, starting with a letter, max 64 chars";
  struct Case {
    SkillFrontmatter f;
    Fields want;
  };
  const Case cases[] = {
      {{.Name = std::string(64, 'a')}, {}},
      {{.Name = "a-1"}, {}},
      {{.Name = std::string(65, 'a')}, {name_error}},
      {{.Name = "1abc"}, {name_error}},
      {{.Name = "Abc"}, {name_error}},
      {{.Name = "a_b"}, {name_error}},
      {{.Effort = "xhigh"}, {"effort: must be one of: low, medium, high, max"}},
      {{.Shell = "zsh"}, {"shell: must be one of: bash, powershell"}},
      {{.Context = "inline"}, {"context: must be: fork"}},
      {{.Agent = "reviewer"}, {"agent: agent is only used when context is 'fork'"}},
      {{.Agent = "Plan"}, {}},
      {{.Context = "fork", .Agent = "reviewer"}, {}},
      {{.Hooks = {{"Stop",
                   {{.Hooks = {{.Type = "command", .Command = "x"}, {.Type = "http"}, {.Type = "agent"}, {.Type = "js"}}}}}}},
       {"hooks.Stop[0].hooks[1].url: url is required for http hooks",
        "hooks.Stop[0].hooks[2].prompt: prompt is required for agent hooks",
        "hooks.Stop[0].hooks[3].type: must be one of: command, http, prompt, agent"}},
  };
  for (const Case& c : cases) EXPECT_EQ(fields(c.f), c.want) << c.f.Name << c.f.Agent;
  EXPECT_EQ(fields({.Name = "Bad", .Shell = "zsh"}, " \n\t"),
            (Fields{name_error, "shell: must be one of: bash, powershell", "body: skill body should not be empty"}));
}

TEST(TemplatesTest, AreReadFromTheProgramInFileOrder) {
  RZ_ASSERT_OK_AND_ASSIGN(std::vector<SkillTemplate> templates, LoadTemplates());
  ASSERT_EQ(templates.size(), 3u);
  EXPECT_EQ(templates[0].Name, "debug");
  EXPECT_EQ(templates[0].Category, "debugging");
  EXPECT_EQ(templates[0].Frontmatter.ArgumentHint, "[issue-description]");
  EXPECT_TRUE(templates[0].Body.starts_with("Diagnose this problem: $ARGUMENTS"));
  for (const SkillTemplate& t : templates) EXPECT_TRUE(Validate({.Frontmatter = t.Frontmatter, .Body = t.Body}).empty()) << t.Name;
}

}  // namespace
}  // namespace rezaza::skills

// The start-up seeding over a migrated file: the built-in avatar themes and the default
// project, their output lines, idempotence and the failures that only warn.
#include "database/seeding.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "database/project_repository.h"
#include "database/site_project_repository.h"
#include "store_fixture.h"

namespace rezaza::database::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class SeedingTest : public StoreTest {
 protected:
  // Runs both seeders as set-up does and returns what they printed.
  std::string Start() {
    std::string out;
    SeedPrint print = [&out](std::string_view line) { out += line; };
    EXPECT_TRUE(SeedAvatarThemes(*db_, print).ok());
    EXPECT_TRUE(SeedDefaultProject(*db_, print).ok());
    return out;
  }

  std::vector<AvatarTheme> Themes() {
    SiteProjectRepository repo(*db_);
    auto themes = repo.GetAvatarThemes();
    EXPECT_TRUE(themes.ok());
    return themes ? *themes : std::vector<AvatarTheme>{};
  }

  std::vector<std::string> ThemeNames() { return FieldOf(Themes(), &AvatarTheme::Name); }

  void AddTheme(const std::string& name, bool builtin) {
    RZ_ASSERT_OK(pool().Exec("INSERT INTO avatar_themes (name, description, is_builtin) VALUES (?, '', ?)",
                             name, builtin));
  }
};

TEST_F(SeedingTest, EmptyFileGetsThemesAndProjectThenNothingMore) {
  EXPECT_EQ(Start(), "Seeded default project: app (/app)\n");

  struct Want {
    std::string name, path_prefix, description;
  };
  const std::vector<Want> wants = {
      {"Line Cats", "/avatars/cats/cat-line-", "Minimal line art cat avatars"},
      {"Neon Cats", "/avatars/cats/cat-", "Neon cyberpunk cat avatars with glowing portraits"},
      {"Zarvo Cats", "/avatars/cats/cat-zarvo-", "Surrealist Zarvo-inspired cat avatars"},
  };
  const std::vector<AvatarTheme> themes = Themes();
  ASSERT_EQ(themes.size(), wants.size());
  SiteProjectRepository repo(*db_);
  for (std::size_t i = 0; i < wants.size(); ++i) {
    const AvatarTheme& t = themes[i];
    SCOPED_TRACE(t.Name);
    EXPECT_EQ(t.Name, wants[i].name);
    EXPECT_EQ(t.Description, wants[i].description);
    EXPECT_TRUE(t.IsBuiltin);
    EXPECT_EQ(t.AvatarCount, 12);
    RZ_ASSERT_OK_AND_ASSIGN(auto avatars, repo.GetThemeAvatars(t.ID));
    ASSERT_EQ(avatars.size(), 12u);
    bool representative_is_own = false;
    for (const Avatar& a : avatars) {
      EXPECT_EQ(a.Type, "preset");
      EXPECT_THAT(a.ImagePath, StartsWith(wants[i].path_prefix));
      EXPECT_TRUE(a.ImageURL.empty() && a.Style.empty() && a.Seed.empty());
      if (t.RepresentativeAvatarID == a.ID) representative_is_own = true;
    }
    EXPECT_TRUE(representative_is_own);
  }
  EXPECT_EQ(StoredText("SELECT image_path FROM avatars WHERE theme_id = ? AND name = 'Shadow Rickitty'",
                       themes[2].ID),
            "/avatars/cats/cat-zarvo-ninja.jpg");
  EXPECT_EQ(StoredText("SELECT color FROM avatars WHERE theme_id = ? AND name = 'Bubbles de Catt'",
                       themes[1].ID),
            "#85C1E2");

  ProjectRepository projects(*db_);
  RZ_ASSERT_OK_AND_ASSIGN(auto all, projects.GetAllProjects());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Name, "app");
  EXPECT_EQ(all[0].Path, "/app");
  EXPECT_EQ(all[0].Color, "#8b5cf6");
  EXPECT_TRUE(all[0].IsActive);
  EXPECT_TRUE(base::IsValidUUID(all[0].ID));
  EXPECT_EQ(all[0].ID.size(), 36u);

  // A second start creates and prints nothing.
  RZ_ASSERT_OK(Reopen());
  EXPECT_EQ(Start(), "");
  EXPECT_EQ(StoredInt("SELECT COUNT(*) FROM avatar_themes"), 3);
  EXPECT_EQ(StoredInt("SELECT COUNT(*) FROM avatars"), 36);
  EXPECT_EQ(StoredInt("SELECT COUNT(*) FROM projects"), 1);
}

TEST_F(SeedingTest, PresentThemeIsLeftAloneEvenWithoutAvatars) {
  AddTheme("Zarvo Cats", true);
  EXPECT_EQ(Start(), "Seeded default project: app (/app)\n");
  EXPECT_THAT(ThemeNames(), ElementsAre("Line Cats", "Neon Cats", "Zarvo Cats"));
  EXPECT_EQ(StoredInt("SELECT COUNT(*) FROM avatars a JOIN avatar_themes t ON t.id = a.theme_id "
                      "WHERE t.name = 'Zarvo Cats'"),
            0);
}

TEST_F(SeedingTest, LegacyBuiltInThemesGoAndUserThemesStay) {
  AddTheme("Cats", true);
  AddTheme("Dali Cats", true);   // the old name of a built-in theme is a legacy theme here
  AddTheme("My Cats", false);
  AddTheme("Neon Cats", false);  // a built-in name, so left unchanged
  Project inactive;
  inactive.ID = "p";
  inactive.Name = "p";
  inactive.Path = "/p";
  RZ_ASSERT_OK(ProjectRepository(*db_).CreateProject(inactive));

  EXPECT_EQ(Start(), "Removing legacy avatar theme: Cats\nRemoving legacy avatar theme: Dali Cats\n");
  EXPECT_THAT(ThemeNames(), ElementsAre("Line Cats", "Zarvo Cats", "My Cats", "Neon Cats"));
  // Only inactive projects: still no default project.
  EXPECT_EQ(StoredInt("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(Start(), "");
}

TEST_F(SeedingTest, FailedAvatarsOnlyWarn) {
  RZ_ASSERT_OK(pool().ExecScript(
      "CREATE TRIGGER refuse_ninja BEFORE INSERT ON avatars WHEN NEW.name = 'Shadow Rickitty' "
      "BEGIN SELECT RAISE(ABORT, 'no ninjas'); END;"));
  const std::string out = Start();
  EXPECT_THAT(out, HasSubstr("Warning: failed to seed avatar Shadow Rickitty: no ninjas\n"));
  for (const AvatarTheme& t : Themes()) {
    EXPECT_EQ(t.AvatarCount, 11) << t.Name;
    EXPECT_TRUE(t.RepresentativeAvatarID.has_value()) << t.Name;
  }

  // With no avatar at all, the theme stays without a representative and start-up goes on.
  RZ_ASSERT_OK(pool().ExecScript(
      "DELETE FROM avatar_themes; DROP TRIGGER refuse_ninja; "
      "CREATE TRIGGER refuse_all BEFORE INSERT ON avatars BEGIN SELECT RAISE(ABORT, 'full'); END;"));
  std::string again;
  RZ_ASSERT_OK(SeedAvatarThemes(*db_, [&](std::string_view line) { again += line; }));
  EXPECT_THAT(again, HasSubstr("Warning: failed to seed avatar Ray Pawston: full\n"));
  for (const AvatarTheme& t : Themes()) {
    EXPECT_EQ(t.AvatarCount, 0) << t.Name;
    EXPECT_FALSE(t.RepresentativeAvatarID.has_value()) << t.Name;
  }
}

TEST_F(SeedingTest, Errors) {
  RZ_ASSERT_OK(pool().ExecScript(
      "CREATE TRIGGER refuse_line BEFORE INSERT ON avatar_themes WHEN NEW.name = 'Line Cats' "
      "BEGIN SELECT RAISE(ABORT, 'no lines'); END;"));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto create, SeedAvatarThemes(*db_, [](std::string_view) {}));
  EXPECT_EQ(create.message(), "failed to create Line Cats theme: no lines");

  RZ_ASSERT_OK(pool().ExecScript("PRAGMA foreign_keys = OFF; DROP TABLE avatars; DROP TABLE avatar_themes;"));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto check, SeedAvatarThemes(*db_, [](std::string_view) {}));
  EXPECT_THAT(check.message(), StartsWith("failed to check existing themes: "));

  RZ_ASSERT_OK(pool().ExecScript(
      "CREATE TRIGGER refuse_project BEFORE INSERT ON projects BEGIN SELECT RAISE(ABORT, 'read-only'); END;"));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto project, SeedDefaultProject(*db_, [](std::string_view) {}));
  EXPECT_EQ(project.message(), "failed to seed default project: failed to create project: read-only");
}

}  // namespace
}  // namespace rezaza::database::testing

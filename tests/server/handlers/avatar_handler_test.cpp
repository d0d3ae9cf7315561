// The avatar catalogue routes: themes, avatars and serving their image files.
#include <string>

#include <gtest/gtest.h>

#include "avatar_fixture.h"
#include "base/base64.h"

namespace rezaza::server::handlers {
namespace {

using testing_avatars::AvatarAPITest;
using testing_avatars::AvatarReply;
using testing_avatars::json;
using testing_avatars::MakePNG;
namespace fs = std::filesystem;

// Each test drives the routes through Do and then checks the outcome twice over where it matters,
// in the reply and in the repository or the folder under AvatarsDir(). SaveTheme creates data the
// way a client would, while AddAvatar goes round the routes to plant records that a client could
// not create that way.
class AvatarCatalogueTest : public AvatarAPITest {
 protected:
  // A generated theme with one avatar per image, saved through the route.
  json SaveTheme(const std::string& name, std::size_t images) {
    // Every entry holds the same encoded bytes, so the file counts in later tests rely on one file
    // being stored for each image, not for each distinct content.
    std::vector<std::string> list(images, base::Base64Encode(MakePNG(4, 4)));
    // The helper returns a value, so it can only use EXPECT checks; the ASSERT macros of
    // GoogleTest return early and need a void function.
    AvatarReply r = Do("POST", "/api/avatars/save-ai-generated", json{{"theme_name", name}, {"images", list}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body;
  }
  // An avatar record of `theme` pointing at `image_path`, with `bytes` written there when set.
  std::int64_t AddAvatar(std::int64_t theme, const std::string& name, const std::string& image_path,
                         std::optional<std::string> bytes = std::nullopt) {
    // The record goes straight into the repository, so image_path is stored as given. The ID
    // returned below is read from the record after CreateAvatar has run.
    database::Avatar a{.ThemeID = theme, .Name = name, .Type = "ai_generated", .ImagePath = image_path};
    EXPECT_TRUE(repo_->CreateAvatar(a).ok());
    // Without bytes only the row exists. Callers that pass a climbing path must leave the bytes
    // out, or this step would itself write to the place the path reaches.
    if (bytes) {
      const fs::path file = AvatarsDir() / image_path;
      fs::create_directories(file.parent_path());
      EXPECT_TRUE(base::WriteFileAtomic(file.string(), *bytes, 0644).ok());
    }
    return a.ID;
  }
  // Gives an avatar that has a row but no image file on disk, which the image and delete tests
  // both need.
  std::int64_t PresetAvatar() {
    auto avatars = repo_->GetThemeAvatars(BuiltinThemeID("Neon Cats"));
    EXPECT_TRUE(avatars.ok() && !avatars->empty());
    return avatars->front().ID;
  }
};

// "Aardvarks" would come first in a purely alphabetical list, so its last place shows that
// built-in themes are put ahead of generated ones. The request also shows that "themes" is not
// read as an avatar ID, which would answer 400 as "abc" does in the next test.
TEST_F(AvatarCatalogueTest, ThemesListBuiltInsFirstAndThemesIsNoAvatarID) {
  SaveTheme("Aardvarks", 1);
  AvatarReply r = Do("GET", "/api/avatars/themes");
  ASSERT_EQ(r.status, 200) << r.body;
  // Three built-in themes plus the one saved above.
  ASSERT_EQ(r.json_body["count"], 4);
  std::vector<std::string> names;
  for (const json& t : r.json_body["themes"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Line Cats", "Neon Cats", "Zarvo Cats", "Aardvarks"}));
  EXPECT_EQ(r.json_body["themes"][0]["is_builtin"], true);
  EXPECT_EQ(r.json_body["themes"][0]["avatar_count"], 12);

  AvatarReply detail = Do("GET", "/api/avatars/themes/" + std::to_string(BuiltinThemeID("Line Cats")));
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(detail.json_body["theme"]["name"], "Line Cats");
  EXPECT_EQ(detail.json_body["avatars"].size(), 12u);

  // A theme without avatars lists an empty array beside its count.
  AvatarReply empty = Do("GET", "/api/avatars/themes/987654/avatars");
  // The list route does not check that the theme exists: 987654 gives 200 with an empty list here,
  // while the theme's own route answers 404 for the same ID.
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json_body, (json{{"avatars", json::array()}, {"count", 0}}));
}

// Malformed IDs must answer 400 and well-formed but unknown ones 404, for themes and avatars
// alike.
TEST_F(AvatarCatalogueTest, BadAndUnknownIDs) {
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  // The twenty-digit ID is all digits but larger than the biggest 64-bit integer,
  // 9223372036854775807, so it must count as invalid instead of wrapping or being clamped to some
  // other ID. "1x" shows that a valid start followed by other characters is refused too.
  for (const Case& c : {Case{"GET", "/api/avatars/themes/abc", 400, "invalid theme ID"},
                        Case{"GET", "/api/avatars/themes/99999999999999999999", 400, "invalid theme ID"},
                        Case{"GET", "/api/avatars/themes/abc/avatars", 400, "invalid theme ID"},
                        Case{"DELETE", "/api/avatars/themes/1x", 400, "invalid theme ID"},
                        Case{"GET", "/api/avatars/abc", 400, "invalid avatar ID"},
                        Case{"GET", "/api/avatars/99999999999999999999/image", 400, "invalid avatar ID"},
                        Case{"DELETE", "/api/avatars/abc", 400, "invalid avatar ID"},
                        Case{"GET", "/api/avatars/themes/987654", 404, "theme not found"},
                        Case{"DELETE", "/api/avatars/themes/987654", 404, "theme not found"},
                        Case{"GET", "/api/avatars/987654", 404, "avatar not found"},
                        Case{"GET", "/api/avatars/987654/image", 404, "avatar not found"},
                        Case{"DELETE", "/api/avatars/987654", 404, "avatar not found"}}) {
    AvatarReply r = Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // The whole body is compared, so an extra field beside "error" would fail as well.
    EXPECT_EQ(r.json_body, (json{{"error", c.error}})) << c.method << " " << c.path;
  }
  AvatarReply put = Do("PUT", "/api/avatars/themes/987654", R"({"name":"x"})");
  EXPECT_EQ(put.status, 404);
  // An avatar refuses an empty name, whereas a theme given one keeps its old name, as the renaming
  // test below shows.
  EXPECT_EQ(Do("PUT", "/api/avatars/1", R"({"name":""})").json_body, (json{{"error", "name is required"}}));
}

TEST_F(AvatarCatalogueTest, ImagesAreServedWithTheTypeOfTheirBytes) {
  const json saved = SaveTheme("Served", 1);
  const std::int64_t theme = saved["theme"]["id"];
  const std::int64_t png = saved["avatars"][0]["id"];
  // The content starts like a JPEG while the path ends in .png, so a reply of image/jpeg can only
  // come from looking at the bytes.
  const std::int64_t jpeg = AddAvatar(theme, "jpeg named png", "ai-generated/jpeg.png", std::string("\xFF\xD8\xFF\xE0 jpeg", 9));
  // Two bytes are too few to recognise a format. The expected answer is the image/png fallback,
  // not a type taken from the .webp ending.
  const std::int64_t tiny = AddAvatar(theme, "two bytes", "ai-generated/tiny.webp", std::string("ab"));
  struct Case {
    std::int64_t id;
    std::string type;
  };
  for (auto [id, type] : {Case{png, "image/png"}, Case{jpeg, "image/jpeg"}, Case{tiny, "image/png"}}) {
    AvatarReply r = Do("GET", "/api/avatars/" + std::to_string(id) + "/image");
    ASSERT_EQ(r.status, 200) << id;
    EXPECT_EQ(r.content_type, type) << id;
  }
  // The stored file must be the decoded image, byte for byte, and not its Base64 text.
  EXPECT_EQ(Do("GET", "/api/avatars/" + std::to_string(png) + "/image").body, MakePNG(4, 4));

  // Here the row is found but its file is not, which has its own message, distinct from "avatar
  // not found".
  AvatarReply preset = Do("GET", "/api/avatars/" + std::to_string(PresetAvatar()) + "/image");
  EXPECT_EQ(preset.status, 404);
  EXPECT_EQ(preset.json_body, (json{{"error", "avatar image file not found"}}));
}

TEST_F(AvatarCatalogueTest, PathsThatClimbOutAreNeitherReadNorRemoved) {
  const json saved = SaveTheme("Climbers", 1);
  const std::int64_t theme = saved["theme"]["id"];
  // A file beside the avatars folder that a stored path tries to reach.
  const fs::path outside = home_.path() / ".claude" / "secret.png";
  ASSERT_TRUE(base::WriteFileAtomic(outside.string(), MakePNG(4, 4), 0644).ok());
  // Both paths lead to the same outside file. The second begins with the usual "ai-generated/"
  // folder, so a check of the path's beginning alone would let it through; the ".." parts have to
  // be resolved first.
  for (std::string path : {"../secret.png", "ai-generated/../../secret.png"}) {
    // No bytes are passed, because AddAvatar would write them through the climbing path and
    // overwrite the very file being watched.
    const std::int64_t id = AddAvatar(theme, "climber " + path, path);
    AvatarReply served = Do("GET", "/api/avatars/" + std::to_string(id) + "/image");
    EXPECT_EQ(served.status, 404) << path;
    // A path that is refused does not block the deletion: the route answers 200 and leaves the
    // outside file alone.
    EXPECT_EQ(Do("DELETE", "/api/avatars/" + std::to_string(id)).status, 200) << path;
    EXPECT_TRUE(fs::exists(outside)) << path;
  }
  EXPECT_EQ(Do("DELETE", "/api/avatars/themes/" + std::to_string(theme)).status, 200);
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(AvatarCatalogueTest, DeletingAnAvatarRemovesItsFile) {
  const json saved = SaveTheme("One", 2);
  const json& first = saved["avatars"][0];
  // Two images give two files, so the later count of one shows that the sibling's file was kept.
  ASSERT_EQ(GeneratedFiles().size(), 2u);
  AvatarReply r = Do("DELETE", "/api/avatars/" + std::to_string(first["id"].get<std::int64_t>()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body, (json{{"success", true}}));
  EXPECT_FALSE(fs::exists(AvatarsDir() / first["image_path"].get<std::string>()));
  EXPECT_EQ(GeneratedFiles().size(), 1u);
  // A preset avatar goes too; it has no file of its own.
  EXPECT_EQ(Do("DELETE", "/api/avatars/" + std::to_string(PresetAvatar())).status, 200);
}

TEST_F(AvatarCatalogueTest, BuiltInThemesStayButCanBeDisabled) {
  const std::int64_t neon = BuiltinThemeID("Neon Cats");
  const std::string path = "/api/avatars/themes/" + std::to_string(neon);
  AvatarReply del = Do("DELETE", path);
  EXPECT_EQ(del.status, 403);
  EXPECT_EQ(del.json_body, (json{{"error", "cannot delete built-in themes"}}));
  // The refusal has to come before any row is touched, so the theme is read back from the
  // repository with all 12 avatars still in it.
  ASSERT_TRUE(ThemeNamed("Neon Cats").has_value());
  EXPECT_EQ(ThemeNamed("Neon Cats")->AvatarCount, 12);

  // The request succeeds as a whole although only part of it applies: "disabled" is stored, while
  // the new name is dropped without an error.
  AvatarReply put = Do("PUT", path, R"({"name":"Renamed","description":"new","disabled":true})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json_body["success"], true);
  EXPECT_EQ(put.json_body["theme"]["name"], "Neon Cats");
  EXPECT_EQ(put.json_body["theme"]["disabled"], true);
  EXPECT_TRUE(ThemeNamed("Neon Cats")->Disabled);
  EXPECT_FALSE(ThemeNamed("Renamed").has_value());
}

TEST_F(AvatarCatalogueTest, GeneratedThemesCanBeRenamedAndAvatarsToo) {
  const json saved = SaveTheme("Draft", 1);
  const std::string theme_path = "/api/avatars/themes/" + std::to_string(saved["theme"]["id"].get<std::int64_t>());
  // The body leaves out the representative avatar, so the handler has to carry the stored one over
  // instead of clearing it.
  AvatarReply put = Do("PUT", theme_path, R"({"name":"Final","description":"done"})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json_body["theme"]["name"], "Final");
  EXPECT_EQ(put.json_body["theme"]["description"], "done");
  // The representative stays; empty texts keep what is there.
  EXPECT_EQ(put.json_body["theme"]["representative_avatar_id"], saved["avatars"][0]["id"]);
  EXPECT_EQ(Do("PUT", theme_path, R"({"name":""})").json_body["theme"]["name"], "Final");

  const std::string avatar_path = "/api/avatars/" + std::to_string(saved["avatars"][0]["id"].get<std::int64_t>());
  AvatarReply renamed = Do("PUT", avatar_path, R"({"name":"Bolt"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json_body, (json{{"success", true}, {"name", "Bolt"}}));
  // The rename reply holds only the success flag and the name, so a separate GET confirms that the
  // name was stored.
  EXPECT_EQ(Do("GET", avatar_path).json_body["name"], "Bolt");
}

TEST_F(AvatarCatalogueTest, DeletingAGeneratedThemeRemovesRowsThenFiles) {
  const json kept = SaveTheme("Kept", 2);
  const json gone = SaveTheme("Gone", 2);
  // Two themes with two images each make four files; after "Gone" is deleted, the two of "Kept"
  // must remain.
  ASSERT_EQ(GeneratedFiles().size(), 4u);
  AvatarReply r = Do("DELETE", "/api/avatars/themes/" + std::to_string(gone["theme"]["id"].get<std::int64_t>()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(ThemeNamed("Gone").has_value());
  EXPECT_EQ(GeneratedFiles().size(), 2u);
  for (const json& a : gone["avatars"]) EXPECT_FALSE(fs::exists(AvatarsDir() / a["image_path"].get<std::string>()));

  // When the rows cannot go, the files stay with them.
  RZ_ASSERT_OK(db_->GetDB().Exec(
      "CREATE TRIGGER keep_avatars BEFORE DELETE ON avatars BEGIN SELECT RAISE(ABORT, 'rows held'); END"));
  // The trigger aborts any delete on the avatars table, so the theme's deletion fails at the rows.
  // Had the files been removed first, the count at the end would be 0 instead of 2, leaving rows
  // that point at nothing.
  AvatarReply held = Do("DELETE", "/api/avatars/themes/" + std::to_string(kept["theme"]["id"].get<std::int64_t>()));
  EXPECT_EQ(held.status, 500) << held.body;
  // Only the handler's own prefix is compared, as the rest of the message comes from the database.
  EXPECT_TRUE(held.json_body["error"].get<std::string>().starts_with("failed to delete theme: ")) << held.body;
  EXPECT_TRUE(ThemeNamed("Kept").has_value());
  EXPECT_EQ(GeneratedFiles().size(), 2u);
}

}  // namespace
}  // namespace rezaza::server::handlers

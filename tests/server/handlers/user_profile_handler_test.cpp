// The "/api/auth/user/profile" routes over loopback HTTP.
#include <gtest/gtest.h>

#include "base/time_text.h"
#include "settings_api_fixture.h"

namespace rezaza::server::handlers {
namespace {

using testing_settings::SettingsCaller;
using testing_settings::json;
using testing_settings::Reply;
using testing_settings::SignIn;

// A user's avatar is held in two places: the database, read by StoredAvatar, and the live user
// store, read by LiveAvatar. A change through the route has to reach both.
class UserProfileRoutesTest : public testing_settings::SettingsAPITest {
 protected:
  // The theme must be stored first, because creating it fills in the ID that the avatar refers to.
  // The avatar's own ID is filled in the same way.
  std::int64_t AddAvatar(const std::string& name) {
    database::AvatarTheme theme{.Name = "theme-" + name};
    EXPECT_TRUE(repo_->SiteProject.CreateAvatarTheme(theme).ok());
    database::Avatar avatar{.ThemeID = theme.ID, .Name = name, .Type = std::string(database::kAvatarTypePreset)};
    EXPECT_TRUE(repo_->SiteProject.CreateAvatar(avatar).ok());
    return avatar.ID;
  }
  std::optional<std::int64_t> StoredAvatar() {
    auto user = repo_->User.GetUser("ann");
    // A failed read, a missing user and a user without an avatar all give nullopt, so a test of
    // clearing must set an avatar first.
    return user.ok() && *user ? (*user)->AvatarID : std::nullopt;
  }
  // Expects ann to be in the live store already.
  std::optional<std::int64_t> LiveAvatar() { return store_->GetUser("ann")->AvatarID; }
};

TEST_F(UserProfileRoutesTest, TheSignedInUserReadsTheirOwnProfile) {
  Start(SignIn::kOn);
  Reply r = Do(SettingsCaller::kAnn, "GET", "/api/auth/user/profile");
  ASSERT_EQ(r.status, 200) << r.body;
  // The expected times come from the stored row, so the exact comparison below does not depend on
  // the clock.
  auto stored = repo_->User.GetUser("ann");
  ASSERT_TRUE(stored.ok() && *stored);
  // No e-mail and no avatar: neither key is there.
  EXPECT_EQ(r.json_body, (json{{"username", "ann"},
                               {"auth_method", "password"},
                               {"is_admin", true},
                               {"created_at", base::FormatRFC3339((*stored)->CreatedAt)},
                               {"updated_at", base::FormatRFC3339((*stored)->UpdatedAt)}}));
  // The same path gives bob his own flag, so the profile follows the caller.
  EXPECT_EQ(Do(SettingsCaller::kBob, "GET", "/api/auth/user/profile").json_body["is_admin"], false);
}

TEST_F(UserProfileRoutesTest, TheAPIKeyIsNoUser) {
  Start(SignIn::kOn);
  for (std::string method : {"GET", "PUT"}) {
    // For a signed-in user "{}" is a valid PUT that clears the avatar, so the 401 comes from the
    // caller and not from the body.
    Reply r = Do(SettingsCaller::kAPIKey, method, "/api/auth/user/profile", "{}");
    EXPECT_EQ(r.status, 401) << method;
    EXPECT_EQ(r.json_body, (json{{"error", "User not authenticated"}})) << method;
  }
}

TEST_F(UserProfileRoutesTest, TheRoutesExistOnlyWithSignIn) {
  Start(SignIn::kOff);
  Reply r = Do(SettingsCaller::kAPIKey, "GET", "/api/auth/user/profile");
  EXPECT_EQ(r.status, 404) << r.body;
  // The handler's own refusal must be absent too, which shows that no handler ran.
  EXPECT_EQ(r.body.find("User not authenticated"), std::string::npos) << r.body;
}

TEST_F(UserProfileRoutesTest, ChoosingAndClearingTheAvatarKeepsTheLiveUserInStep) {
  const std::int64_t fox = AddAvatar("fox");
  Start(SignIn::kOn);
  Reply chosen = Do(SettingsCaller::kAnn, "PUT", "/api/auth/user/profile", json{{"avatar_id", fox}}.dump());
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.json_body["avatar_id"], fox);
  EXPECT_EQ(StoredAvatar(), fox);
  EXPECT_EQ(LiveAvatar(), fox);

  // An avatar that does not exist changes nothing.
  Reply unknown = Do(SettingsCaller::kAnn, "PUT", "/api/auth/user/profile", R"({"avatar_id": 987654})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json_body, (json{{"error", "Avatar not found"}}));
  // An id must be a JSON integer: 1.5 is refused, not cut down to 1.
  for (std::string body : {"not json", R"({"avatar_id": "fox"})", R"({"avatar_id": 1.5})"}) {
    Reply r = Do(SettingsCaller::kAnn, "PUT", "/api/auth/user/profile", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json_body, (json{{"error", "Invalid request body"}})) << body;
  }
  EXPECT_EQ(StoredAvatar(), fox);
  EXPECT_EQ(LiveAvatar(), fox);

  // No id, a null id or no body at all clears it.
  for (std::string body : {"", "{}", R"({"avatar_id": null})"}) {
    // Set again in each round. Otherwise the second and third bodies would start from a cleared
    // avatar and pass without clearing anything.
    ASSERT_EQ(Do(SettingsCaller::kAnn, "PUT", "/api/auth/user/profile", json{{"avatar_id", fox}}.dump()).status, 200);
    Reply cleared = Do(SettingsCaller::kAnn, "PUT", "/api/auth/user/profile", body);
    ASSERT_EQ(cleared.status, 200) << body << " " << cleared.body;
    EXPECT_FALSE(cleared.json_body.contains("avatar_id")) << body;
    EXPECT_EQ(StoredAvatar(), std::nullopt) << body;
    EXPECT_EQ(LiveAvatar(), std::nullopt) << body;
  }
}

}  // namespace
}  // namespace rezaza::server::handlers

// The "/api/settings" routes over loopback HTTP, with a browser on the UI hub.
#include <gtest/gtest.h>

#include "settings_api_fixture.h"

namespace rezaza::server::handlers {
namespace {

using testing_settings::SettingsCaller;
using testing_settings::json;
using testing_settings::Reply;
using testing_settings::SignIn;

// A PUT answers with the year-one zero time in created_at and updated_at, not the moment of the
// write, so the whole reply can be compared as one fixed object.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

TEST(SecuritySettingTest, KeysThatBearOnSecurity) {
  struct Case {
    std::string_view key;
    bool want;
  };
  // Case plays no part: "MCP_Servers" and "YoloMode" match as they stand. The word may sit
  // anywhere that "hooks.enabled" and "anthropic_base_url" show, but its spelling counts:
  // "remote_access" matches and "remote-access" does not. The empty key is an ordinary one.
  for (auto [key, want] : {Case{"default_provider", true}, Case{"MCP_Servers", true}, Case{"YoloMode", true},
                           Case{"anthropic_base_url", true}, Case{"hooks.enabled", true}, Case{"remote_access", true},
                           Case{"workspace_trust_mode", true}, Case{"oauth_client", true}, Case{"theme", false},
                           Case{"font_size", false}, Case{"remote-access", false}, Case{"", false}}) {
    EXPECT_EQ(IsSecuritySetting(key), want) << key;
  }
}

class SettingsRoutesTest : public testing_settings::SettingsAPITest {};

TEST_F(SettingsRoutesTest, WritesReachEveryBrowserAfterTheStoreAndRefusalsReachNone) {
  Start(SignIn::kOn);
  // The browser has to be listening before the first write, or that write's event could be missed.
  // Each NextEvent takes the next message, so events must be read in the order of the writes.
  AttachBrowser();

  // No security word: the API key alone may write, and the type defaults to "string".
  Reply put = Do(SettingsCaller::kAPIKey, "PUT", "/api/settings/theme", R"({"value":"dark"})");
  ASSERT_EQ(put.status, 200) << put.body;
  // The exact comparison also shows that a description that was not sent is left out of the reply.
  EXPECT_EQ(put.json_body, (json{{"setting",
                                  {{"key", "theme"},
                                   {"value", "dark"},
                                   {"value_type", "string"},
                                   {"created_at", kZeroTime},
                                   {"updated_at", kZeroTime}}},
                                 {"status", "updated"}}));
  EXPECT_EQ(NextEvent(), (json{{"event", "setting_updated"}, {"data", {{"key", "theme"}, {"value", "dark"}}}}));
  Reply got = Do(SettingsCaller::kAPIKey, "GET", "/api/settings/theme");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json_body["value"], "dark");

  // A security word needs a signed-in user; the refusal stores and broadcasts nothing.
  Reply refused = Do(SettingsCaller::kAPIKey, "PUT", "/api/settings/default_provider", R"({"value":"codex"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json_body,
            (json{{"code", "user_required"}, {"error", "Changing this setting requires a signed-in user"}}));
  // "theme" alone is free to the API key, but "Token" in the name makes this key a guarded one.
  // The guard answers 403 although no such key is stored.
  EXPECT_EQ(Do(SettingsCaller::kAPIKey, "DELETE", "/api/settings/theme_Token").status, 403);
  // Reads are not guarded, so the API key gets a 404 and not a 403, which proves that the refused
  // PUT stored nothing.
  EXPECT_EQ(Do(SettingsCaller::kAPIKey, "GET", "/api/settings/default_provider").status, 404);

  Reply by_user =
      Do(SettingsCaller::kAnn, "PUT", "/api/settings/default_provider", R"({"value":"codex","value_type":"json","description":"d"})");
  ASSERT_EQ(by_user.status, 200) << by_user.body;
  EXPECT_EQ(by_user.json_body["setting"]["value_type"], "json");
  EXPECT_EQ(by_user.json_body["setting"]["description"], "d");
  // An event from either refusal above would have arrived ahead of this one. The event carries
  // only key and value; type and description stay in the reply.
  EXPECT_EQ(NextEvent(),
            (json{{"event", "setting_updated"}, {"data", {{"key", "default_provider"}, {"value", "codex"}}}}));

  // Deleting a key that was never there is no error and is still announced.
  Reply deleted = Do(SettingsCaller::kAPIKey, "DELETE", "/api/settings/never_set");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json_body, (json{{"key", "never_set"}, {"status", "deleted"}}));
  EXPECT_EQ(NextEvent(), (json{{"event", "setting_deleted"}, {"data", {{"key", "never_set"}}}}));
  ASSERT_EQ(Do(SettingsCaller::kAnn, "DELETE", "/api/settings/theme").status, 200);
  EXPECT_EQ(NextEvent(), (json{{"event", "setting_deleted"}, {"data", {{"key", "theme"}}}}));
  EXPECT_EQ(Do(SettingsCaller::kAPIKey, "GET", "/api/settings/theme").status, 404);
}

TEST_F(SettingsRoutesTest, SandboxKeysAreRefusedHereWhateverTheirCase) {
  Start(SignIn::kOn);
  AttachBrowser();
  struct Case {
    std::string path_key, key;
  };
  // path_key is the escaped form for the URL and key is what the server decodes from it.
  // "%20Sandbox.X%20" becomes " Sandbox.X ": the spaces and the capital do not get it past the
  // check, and the error repeats them unchanged.
  for (const Case& k : {Case{"sandbox.default_enabled", "sandbox.default_enabled"},
                        Case{"%20Sandbox.X%20", " Sandbox.X "}, Case{"SANDBOX.allowed_domains", "SANDBOX.allowed_domains"}}) {
    for (std::string method : {"PUT", "DELETE"}) {
      Reply r = Do(SettingsCaller::kAnn, method, "/api/settings/" + k.path_key, R"({"value":"true"})");
      EXPECT_EQ(r.status, 403) << method << " " << k.key;
      EXPECT_EQ(r.json_body, (json{{"error", "setting \"" + k.key + "\" can only be changed through its own settings page"}}))
          << method << " " << k.key;
      // Without a signed-in user the guard answers first: the key names the sandbox.
      Reply guard = Do(SettingsCaller::kAPIKey, method, "/api/settings/" + k.path_key, R"({"value":"true"})");
      EXPECT_EQ(guard.json_body.value("code", ""), "user_required") << method << " " << k.key;
    }
  }
  // This looks in the repository directly, so it checks the stored state and not another answer of
  // the route.
  EXPECT_FALSE(repo_->Settings.GetUserSetting("sandbox.default_enabled").ok());
  // None of the refusals was announced: the next event is this write's.
  ASSERT_EQ(Do(SettingsCaller::kAnn, "PUT", "/api/settings/font_size", R"({"value":"14"})").status, 200);
  EXPECT_EQ(NextEvent()["data"]["key"], "font_size");
}

TEST_F(SettingsRoutesTest, ReadsAndBadRequests) {
  Start(SignIn::kOn);
  // The missing key's text comes from the repository, so the phrase stands twice.
  Reply missing = Do(SettingsCaller::kAPIKey, "GET", "/api/settings/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json_body, (json{{"error", "setting not found: setting not found: nope"}}));

  // A missing body, broken JSON, a value that is a number and a body that is an array all get the
  // same text, so a client cannot tell them apart.
  for (std::string body : {"", "not json", R"({"value": 5})", "[]"}) {
    Reply r = Do(SettingsCaller::kAPIKey, "PUT", "/api/settings/theme", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json_body, (json{{"error", "invalid request body"}})) << body;
  }

  // The database may already hold settings at this point, so the count is checked against the
  // list's own size and not against a fixed number. The loop then empties the table through the
  // API, which works with the API key alone only while none of the listed keys is a guarded one.
  Reply all = Do(SettingsCaller::kAPIKey, "GET", "/api/settings");
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_TRUE(all.json_body["settings"].is_array());
  EXPECT_EQ(all.json_body["count"], all.json_body["settings"].size());
  for (const json& s : all.json_body["settings"]) {
    ASSERT_EQ(Do(SettingsCaller::kAPIKey, "DELETE", "/api/settings/" + s["key"].get<std::string>()).status, 200) << s;
  }
  // With no settings left the list is null, not an empty array.
  EXPECT_EQ(Do(SettingsCaller::kAPIKey, "GET", "/api/settings").json_body, (json{{"count", 0}, {"settings", nullptr}}));
}

}  // namespace
}  // namespace rezaza::server::handlers

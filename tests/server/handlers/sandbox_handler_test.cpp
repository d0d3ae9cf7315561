// The "/api/agent/sandbox" routes over loopback HTTP.
#include <gtest/gtest.h>

#include "engine/sandbox_preferences.h"
#include "settings_api_fixture.h"

namespace rezaza::server::handlers {
namespace {

using testing_settings::SettingsCaller;
using testing_settings::json;
using testing_settings::Reply;

// Checks the sandbox settings route through real requests: defaults on a fresh database, partial
// updates merged with stored values, a normalised domain list, and bad input refused as a whole.
// Updates are sent as ann, while Get reads the settings back with the API key. Stored looks behind
// the route at the saved text, so a test can tell what was kept from what was merely answered.
class SandboxRoutesTest : public testing_settings::SettingsAPITest {
 protected:
  json Defaults() const { return json(agents::DefaultSandboxAllowedDomains()); }
  json Get() {
    Reply r = Do(SettingsCaller::kAPIKey, "GET", "/api/agent/sandbox");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body;
  }
  std::string Stored(std::string_view key) {
    auto s = repo_->Settings.GetUserSetting(key);
    // The marker keeps a failed lookup apart from a setting stored as an empty text.
    return s.ok() ? s->Value : "<none>";
  }
};

TEST_F(SandboxRoutesTest, AFreshDatabaseAnswersTheDefaults) {
  Start();
  ASSERT_EQ(Defaults().size(), 10u);
  EXPECT_EQ(Get(), (json{{"default_enabled", false}, {"allowed_domains", Defaults()}, {"default_allowed_domains", Defaults()}}));
}

TEST_F(SandboxRoutesTest, AnUpdateMergesWithWhatIsStoredAndStoresTheListNormalised) {
  Start();
  Reply list = Do(SettingsCaller::kAnn, "PUT", "/api/agent/sandbox",
                  R"({"allowed_domains": ["  Registry.Example.COM. ", "registry.example.com", "", "*.Pkg.dev"]})");
  ASSERT_EQ(list.status, 200) << list.body;
  // The first entry is trimmed, lower-cased and loses its final dot, which makes it a duplicate of
  // the second; the empty one is dropped. The result is sorted, and "*" comes before "r".
  const json normalised = {"*.pkg.dev", "registry.example.com"};
  EXPECT_EQ(list.json_body,
            (json{{"default_enabled", false}, {"allowed_domains", normalised}, {"default_allowed_domains", Defaults()}}));
  EXPECT_EQ(Stored("sandbox.allowed_domains"), R"(["*.pkg.dev","registry.example.com"])");
  // The request did not mention this setting, yet its current value is written too.
  EXPECT_EQ(Stored("sandbox.default_enabled"), "false");

  // Only the default: the list stays.
  Reply on = Do(SettingsCaller::kAnn, "PUT", "/api/agent/sandbox", R"({"default_enabled": true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json_body["default_enabled"], true);
  EXPECT_EQ(on.json_body["allowed_domains"], normalised);
  EXPECT_EQ(Get()["allowed_domains"], normalised);
  EXPECT_NE(Log().find("[INFO] 🧱 Sandbox settings updated by ann: default=true, 2 allowed domains"), std::string::npos)
      << Log();

  // An empty list is a value: it clears the allowlist instead of restoring the default.
  Reply cleared = Do(SettingsCaller::kAnn, "PUT", "/api/agent/sandbox", R"({"allowed_domains": []})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.json_body["allowed_domains"], json::array());
  EXPECT_EQ(Stored("sandbox.allowed_domains"), "[]");
  // The true comes from the update before, which the list-only request left alone.
  EXPECT_EQ(Get(), (json{{"default_enabled", true}, {"allowed_domains", json::array()}, {"default_allowed_domains", Defaults()}}));
}

TEST_F(SandboxRoutesTest, AnInvalidDomainRefusesTheWholeUpdate) {
  Start();
  ASSERT_EQ(Do(SettingsCaller::kAnn, "PUT", "/api/agent/sandbox", R"({"allowed_domains": ["good.example"]})").status, 200);
  const json before = Get();
  for (std::string bad : {"example.com/path", "https://example.com", "*", "*.", "exa mple.com", "-example.com",
                          "example..com", "user@example.com", "example.com:443"}) {
    // Each bad domain travels with a good one and a changed default, so saving any part would show
    // in the last comparison with `before`.
    json body = {{"default_enabled", true}, {"allowed_domains", {"fine.example", bad}}};
    Reply r = Do(SettingsCaller::kAnn, "PUT", "/api/agent/sandbox", body.dump());
    EXPECT_EQ(r.status, 400) << bad;
    // rfind from position 0 tests for a prefix; the reason after the colon is left open.
    EXPECT_EQ(r.json_body.value("error", "").rfind("invalid domain " + json(bad).dump() + ":", 0), 0u) << r.body;
  }
  // Empty, cut-off and wrongly typed bodies all get the same general message.
  for (std::string body : {"", "{", R"({"allowed_domains": "good.example"})", R"({"default_enabled": "yes"})"}) {
    Reply r = Do(SettingsCaller::kAnn, "PUT", "/api/agent/sandbox", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json_body, (json{{"error", "invalid request body"}})) << body;
  }
  EXPECT_EQ(Get(), before);
}

}  // namespace
}  // namespace rezaza::server::handlers

// Sandbox preferences over a real settings table, and the web-tool decision of sandboxed
// sessions.
#include "engine/sandbox_preferences.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "connectors/crypto.h"
#include "database/repository.h"
#include "engine/session_records.h"
#include "engine/session_test_support.h"
#include "testing/status_matchers.h"

namespace rezaza::server::agents {
namespace {

using nlohmann::json;

// A key is reserved when it starts with "sandbox." once surrounding blanks are trimmed and case is
// folded, which is why "  SANDBOX.Allowed_Domains " counts. The prefix must stand at the start and
// include the dot, so "my.sandbox.x" and "sandboxed" stay free for ordinary settings.
TEST(SandboxPreferencesTest, ReservedKeys) {
  struct Case {
    std::string_view key;
    bool reserved;
  };
  for (auto [key, reserved] : {Case{"sandbox.allowed_domains", true}, Case{"  SANDBOX.Allowed_Domains ", true},
                               Case{"sandbox.anything", true}, Case{"my.sandbox.x", false},
                               Case{"sandboxed", false}, Case{"theme", false}}) {
    EXPECT_EQ(IsReservedSettingKey(key), reserved) << key;
  }
}

TEST(SandboxPreferencesTest, NormalizeDomains) {
  // Six entries become three: the first two both reduce to "example.com" once trimmed, lower-cased
  // and stripped of the trailing dot, and the two blank ones are dropped rather than refused. The
  // result is sorted by bytes, so the wildcard comes first.
  RZ_ASSERT_OK_AND_ASSIGN(auto got, NormalizeSandboxDomains({" Example.COM. ", "example.com", "*.Dev.Example.org",
                                                             "", "  ", "a-b.c0.io"}));
  EXPECT_EQ(got, (std::vector<std::string>{"*.dev.example.org", "a-b.c0.io", "example.com"}));
  // An empty list is a valid value and no error; the stored "[]" case further down relies on that
  // to mean "allow nothing".
  RZ_ASSERT_OK_AND_ASSIGN(auto empty, NormalizeSandboxDomains({}));
  EXPECT_TRUE(empty.empty());
  // Each bad entry travels with a valid one, so one bad name must fail the whole list instead of
  // being skipped. The 64-letter label is one longer than the 63 characters DNS permits.
  for (const std::string& bad : std::vector<std::string>{"localhost", "10.0.0.1", "*", "*.com", "-a.com", "a-.com", "exa mple.com", "a..com",
                          "example.1com", "http://example.com", std::string(64, 'a') + ".com"}) {
    auto err = NormalizeSandboxDomains({"ok.example", bad});
    ASSERT_FALSE(err.ok()) << bad;
    // Dumping the entry as JSON yields the same quotes and escapes as the message, so the expected
    // text holds for every entry in the table.
    EXPECT_EQ(err.error().message(),
              "invalid domain " + json(bad).dump() + ": use a host name like example.com or *.example.com");
  }
  // The entry is quoted as it was written.
  EXPECT_EQ(NormalizeSandboxDomains({" Local "}).error().message(),
            R"(invalid domain " Local ": use a host name like example.com or *.example.com)");
}

// Puts a repository on top of the base fixture's database. The repository is built from *db_, so
// it is created after the base SetUp and released before the base TearDown.
class SandboxStoreTest : public testing::SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    repo_ = database::NewRepository(*db_, connectors::ConnectorKey(std::string(32, 'k')));
  }
  void TearDown() override {
    repo_.reset();
    SessionDbTest::TearDown();
  }
  // Writes the raw text straight to the settings table, past the checks of SaveSandboxPreferences,
  // so that a test can store values that function would refuse.
  void Set(std::string key, std::string value) {
    RZ_ASSERT_OK(repo_->Settings.SetUserSetting({.Key = std::move(key), .Value = std::move(value)}));
  }
  std::unique_ptr<database::Repository> repo_;
};

TEST_F(SandboxStoreTest, LoadFallsBackToTheDefaultList) {
  // Without a repository, loading still gives a usable result: the default list.
  EXPECT_EQ(LoadSandboxPreferences(nullptr).AllowedDomains, DefaultSandboxAllowedDomains());
  auto fresh = LoadSandboxPreferences(repo_.get());
  EXPECT_FALSE(fresh.DefaultEnabled);
  EXPECT_EQ(fresh.AllowedDomains.size(), 10u);
  struct Case {
    std::string stored;
    std::vector<std::string> want;
  };
  // Only a well-formed array of valid host names replaces the default list. "[]" is honoured as an
  // empty list, while broken JSON, an object or a single invalid host such as "localhost" brings
  // back the whole default. The last case shows that loading normalises too: "a.example.com."
  // loses its dot and sorts ahead of "b.example.com".
  for (const auto& [stored, want] : {
           Case{"[]", {}},
           Case{"not json", DefaultSandboxAllowedDomains()},
           Case{R"({"a":1})", DefaultSandboxAllowedDomains()},
           Case{R"(["localhost"])", DefaultSandboxAllowedDomains()},
           Case{R"(["B.example.com","a.example.com."])", {"a.example.com", "b.example.com"}},
       }) {
    Set("sandbox.allowed_domains", stored);
    EXPECT_EQ(LoadSandboxPreferences(repo_.get()).AllowedDomains, want) << stored;
  }
  // The flag is on only for the word "true", compared without blanks or case; another word such as
  // "yes" reads as off, not as an error.
  Set("sandbox.default_enabled", "  TRUE ");
  EXPECT_TRUE(LoadSandboxPreferences(repo_.get()).DefaultEnabled);
  Set("sandbox.default_enabled", "yes");
  EXPECT_FALSE(LoadSandboxPreferences(repo_.get()).DefaultEnabled);
}

TEST_F(SandboxStoreTest, SaveNormalisesAndRefusesInvalidLists) {
  EXPECT_EQ(SaveSandboxPreferences(nullptr, true, {}).error().message(), "database not available");
  RZ_ASSERT_OK_AND_ASSIGN(auto saved, SaveSandboxPreferences(repo_.get(), true, {"Z.example.com", "*.A.example.com"}));
  // The caller gets back the normalised list, and the same order and spelling are what the table
  // holds, so a later load returns an equal list.
  EXPECT_EQ(saved.AllowedDomains, (std::vector<std::string>{"*.a.example.com", "z.example.com"}));
  EXPECT_EQ(repo_->Settings.GetUserSetting("sandbox.allowed_domains")->Value, R"(["*.a.example.com","z.example.com"])");
  auto loaded = LoadSandboxPreferences(repo_.get());
  EXPECT_TRUE(loaded.DefaultEnabled);
  EXPECT_EQ(loaded.AllowedDomains, saved.AllowedDomains);
  // An invalid entry stores nothing.
  EXPECT_FALSE(SaveSandboxPreferences(repo_.get(), false, {"ok.example.com", "bad"}).ok());
  // The refused call asked for false, so a flag that is still true shows that the list is checked
  // before either setting is written.
  EXPECT_TRUE(LoadSandboxPreferences(repo_.get()).DefaultEnabled);
  EXPECT_EQ(LoadSandboxPreferences(repo_.get()).AllowedDomains, saved.AllowedDomains);
}

TEST_F(SandboxStoreTest, OptingOutIsPrivilegedOnlyWhenTheDefaultIsOn) {
  SessionOptions unset, off, on;
  off.Sandboxed = false;
  on.Sandboxed = true;
  // While the default is off, even an explicit false needs no special permission, as it asks for
  // nothing the default does not already give.
  for (const auto* o : {&unset, &off, &on}) EXPECT_EQ(SandboxOptOutAction(*o, repo_.get()), "");
  Set("sandbox.default_enabled", "true");
  EXPECT_EQ(SandboxOptOutAction(off, repo_.get()), "Starting an unsandboxed session");
  EXPECT_EQ(SandboxOptOutAction(unset, repo_.get()), "");
  EXPECT_EQ(SandboxOptOutAction(on, repo_.get()), "");
  // IsSandboxed looks at the options alone: an unset value counts as unsandboxed here even though
  // the stored default is now on.
  EXPECT_FALSE(IsSandboxed(unset) || IsSandboxed(off));
  EXPECT_TRUE(IsSandboxed(on));
}

TEST(SandboxWebToolDecisionTest, Table) {
  // The wildcard covers subdomains at any depth but not "example.com" itself, and "exact.org"
  // covers only that one host.
  const std::vector<std::string> allow = {"*.example.com", "exact.org"};
  struct Case {
    bool sandboxed;
    std::string tool;
    json input;
    bool applies, allow;
  };
  // The decision rests on the URL's host alone. Port, user name and letter case do not matter, and
  // an allowed name in the query or fragment does not help. A URL that gives no usable http or
  // https host is denied, as is a missing or non-string one.
  for (const auto& c : {
           Case{true, "WebFetch", {{"url", "https://api.example.com:8443/x"}}, true, true},
           Case{true, "WebFetch", {{"url", "  HTTP://Deep.Sub.EXAMPLE.com/?q"}}, true, true},
           Case{true, "WebFetch", {{"url", "https://user@exact.org"}}, true, true},
           Case{true, "WebFetch", {{"url", "https://example.com/"}}, true, false},
           Case{true, "WebFetch", {{"url", "https://notexample.com/"}}, true, false},
           Case{true, "WebFetch", {{"url", "https://exact.org.evil.net/"}}, true, false},
           Case{true, "WebFetch", {{"url", "https://evil.net/?u=https://a.example.com"}}, true, false},
           Case{true, "WebFetch", {{"url", "https://evil.net#a.example.com"}}, true, false},
           Case{true, "WebFetch", {{"url", "ftp://a.example.com/"}}, true, false},
           Case{true, "WebFetch", {{"url", "https://a.example.com:port/"}}, true, false},
           Case{true, "WebFetch", {{"url", "https://a.exa mple.com/"}}, true, false},
           Case{true, "WebFetch", {{"url", "a.example.com"}}, true, false},
           Case{true, "WebFetch", {{"url", 5}}, true, false},
           Case{true, "WebFetch", json::object(), true, false},
           Case{true, "WebSearch", {{"query", "x"}}, true, false},
           Case{true, "Bash", {{"command", "curl https://a.example.com"}}, false, false},
           Case{false, "WebFetch", {{"url", "https://a.example.com"}}, false, false},
           Case{false, "WebSearch", {{"query", "x"}}, false, false},
       }) {
    auto got = SandboxWebToolDecision(c.sandboxed, c.tool, c.input, allow);
    // When applies is false the decision has no say in the call, and allow is then false as well;
    // it must not be read as a denial. WebSearch in a sandboxed session is covered and denied,
    // since its input names no host to check.
    EXPECT_EQ(got.applies, c.applies) << c.tool << " " << c.input.dump();
    EXPECT_EQ(got.allow, c.allow) << c.tool << " " << c.input.dump();
  }
}

}  // namespace
}  // namespace rezaza::server::agents

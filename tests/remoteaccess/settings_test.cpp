#include "remoteaccess/settings.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_codec.h"
#include "testing/status_matchers.h"

namespace rezaza::remoteaccess {
namespace {

TEST(NormalizeTokenTest, TrimsAndRefusesBadTokens) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"  2abcDEF_ghi-jkl  \n", "2abcDEF_ghi-jkl"},
      {std::string(10, 'a'), std::string(10, 'a')},
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(9, 'a'), ""},
      {std::string(513, 'a'), ""},
      {"abcdef ghijkl", ""},
      {"abcdefghij\x01kl", ""},
      {"abcdefghij\u00e9", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeToken(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_TRUE(base::HasKind(got.error(), kInvalidTokenKind));
      EXPECT_EQ(got.error().message(),
                "the ngrok authtoken looks invalid (paste it from dashboard.ngrok.com \u2192 Your Authtoken)");
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(NormalizeDomainTest, CleansHostNamesAndRefusesOthers) {
  const std::string label63(63, 'a');
  // 4 labels of 63 and a one-letter label: 63*4 + 3 dots = 255; cut to 253 and 254.
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string long254 = long253 + "c";
  ASSERT_EQ(long253.size(), 253u);
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"HTTPS://Foo.Example.COM/", "foo.example.com"},
      {"http://a.b", "a.b"},
      {"/", ""},
      {"   ", ""},
      {"", ""},
      {"localhost", std::nullopt},
      {".example.com", std::nullopt},
      {"example.com.", std::nullopt},
      {"my_app.example.com", std::nullopt},
      {"a.b/path", std::nullopt},
      {long253, long253},
      {long254, std::nullopt},
      {std::string(10000, 'a') + ".com", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = NormalizeDomain(c.in);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_TRUE(base::HasKind(got.error(), kInvalidDomainKind));
      EXPECT_EQ(got.error().message(), "the domain must be a host name such as myapp.ngrok.app");
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(ProtectionTest, NormalizeCleansEachMode) {
  struct Case {
    std::string name;
    Protection in;
    Protection want;
  };
  const std::vector<Case> cases = {
      {"basic trimmed", {.Mode = "  BASIC ", .OAuthProvider = "github", .AllowEmails = {"a@b.c"},
                         .BasicUser = " me ", .BasicPassword = "12345678"},
       {.Mode = "basic", .BasicUser = "me", .BasicPassword = "12345678"}},
      {"password kept as given", {.Mode = "basic", .BasicUser = "me", .BasicPassword = " pass word "},
       {.Mode = "basic", .BasicUser = "me", .BasicPassword = " pass word "}},
      {"oauth provider and lists",
       {.Mode = "oauth", .OAuthProvider = " GitHub ", .AllowEmails = {" Me@X.com ", "", "you@y.org"},
        .AllowDomains = {"@Example.COM", "example.com", "@", "  "}, .BasicUser = "u", .BasicPassword = "secret12"},
       {.Mode = "oauth", .OAuthProvider = "github", .AllowEmails = {"me@x.com", "you@y.org"},
        .AllowDomains = {"example.com", "example.com"}}},
      {"none clears everything", {.Mode = "none", .BasicUser = "me", .BasicPassword = "12345678"}, {.Mode = "none"}},
      {"empty is none", {.AllowEmails = {"a@b.c"}}, {.Mode = "none"}},
  };
  for (const auto& c : cases) {
    auto got = c.in.Normalize();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_TRUE(ProtectionEqual(*got, c.want)) << c.name;
    EXPECT_EQ(got->Mode, c.want.Mode) << c.name;
  }
}

TEST(ProtectionTest, NormalizeRefusesBadInput) {
  struct Case {
    Protection in;
    std::string want;
  };
  const std::string user_error = "basic auth needs a user name without spaces or colons";
  const std::string password_error = "the basic auth password must be 8-128 characters";
  const std::vector<Case> cases = {
      {{.Mode = "basic", .BasicUser = "me", .BasicPassword = "1234567"}, password_error},
      {{.Mode = "basic", .BasicUser = "me", .BasicPassword = std::string(129, 'x')}, password_error},
      {{.Mode = "basic", .BasicUser = "a:b", .BasicPassword = "12345678"}, user_error},
      {{.Mode = "basic", .BasicUser = "a b", .BasicPassword = "12345678"}, user_error},
      {{.Mode = "basic", .BasicUser = "  ", .BasicPassword = "12345678"}, user_error},
      {{.Mode = "oauth", .OAuthProvider = "okta", .AllowEmails = {"a@b.c"}},
       "unsupported OAuth provider \"okta\" (use google, github, microsoft or gitlab)"},
      {{.Mode = "oauth", .OAuthProvider = " Okta\t", .AllowEmails = {"a@b.c"}},
       "unsupported OAuth provider \" Okta\\t\" (use google, github, microsoft or gitlab)"},
      {{.Mode = "oauth", .OAuthProvider = "google", .AllowEmails = {"Me <me@x.com>"}}, "invalid email \"me <me@x.com>\""},
      {{.Mode = "oauth", .OAuthProvider = "google", .AllowEmails = {"<me@x.com>"}}, "invalid email \"<me@x.com>\""},
      {{.Mode = "oauth", .OAuthProvider = "google", .AllowEmails = {"me@x.com (me)"}}, "invalid email \"me@x.com (me)\""},
      {{.Mode = "oauth", .OAuthProvider = "google", .AllowEmails = {"\"m e\"@x.com"}}, "invalid email \"\\\"m e\\\"@x.com\""},
      {{.Mode = "oauth", .OAuthProvider = "google", .AllowEmails = {"me..you@x.com"}}, "invalid email \"me..you@x.com\""},
      {{.Mode = "oauth", .OAuthProvider = "google", .AllowEmails = {"@"}}, "invalid email \"@\""},
      {{.Mode = "oauth", .OAuthProvider = "google", .AllowEmails = {"me@"}}, "invalid email \"me@\""},
      {{.Mode = "oauth", .OAuthProvider = "google", .AllowDomains = {"@foo"}}, "invalid email domain \"foo\""},
      {{.Mode = "oauth", .OAuthProvider = "google", .AllowDomains = {"@https://"}}, "invalid email domain \"https://\""},
      {{.Mode = "oauth", .OAuthProvider = "google", .AllowEmails = {" ", ""}, .AllowDomains = {"@", ""}},
       "OAuth protection needs at least one allowed email or domain"},
      {{.Mode = "Magic"}, "unknown protection mode \"Magic\""},
  };
  for (const auto& c : cases) {
    auto got = c.in.Normalize();
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ProtectionTest, NormalizeLeavesTheReceiverAlone) {
  const Protection in{.Mode = " BASIC ", .BasicUser = " me ", .BasicPassword = "12345678"};
  ASSERT_TRUE(in.Normalize().ok());
  EXPECT_EQ(in.Mode, " BASIC ");
  EXPECT_EQ(in.BasicUser, " me ");
}

TEST(TokenHintTest, ShowsAtMostTheLastFourBytes) {
  struct Case {
    std::string in, want;
  };
  for (const auto& [in, want] : std::vector<Case>{{"", ""},
                                                  {"a", "\u2026"},
                                                  {"12345678", "\u2026"},
                                                  {"123456789", "\u20266789"},
                                                  {"abcdefghijklmnop", "\u2026mnop"}}) {
    EXPECT_EQ(TokenHint(in), want) << in;
  }
}

TEST(SettingsJsonTest, KeysAndOmissions) {
  Settings s;
  s.Protection.Mode = "none";
  EXPECT_EQ(base::json::Dump(base::json::Value(s)),
            R"({"autostart":false,"protection":{"mode":"none"},"updated_at":"0001-01-01T00:00:00Z"})");

  const SettingsView view{.TokenSet = true,
                          .TokenHint = "\u2026abcd",
                          .TokenSource = "env",
                          .Protection = ViewOf({.Mode = "basic", .BasicUser = "me", .BasicPassword = "secret-pw"})};
  const std::string text = base::json::Dump(base::json::Value(view));
  EXPECT_EQ(text,
            "{\"token_set\":true,\"token_hint\":\"\u2026abcd\",\"token_source\":\"env\",\"autostart\":false,"
            "\"protection\":{\"mode\":\"basic\",\"basic_user\":\"me\",\"basic_password_set\":true}}");
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("secret-pw")));
}

TEST(UpdateJsonTest, AbsentAndNullLeaveSettingsAlone) {
  RZ_ASSERT_OK_AND_ASSIGN(Update u, base::json::DecodeText<Update>(R"({"authtoken":null,"domain":"","autostart":true})"));
  EXPECT_FALSE(u.AuthToken.has_value());
  ASSERT_TRUE(u.Domain.has_value());
  EXPECT_EQ(*u.Domain, "");
  EXPECT_EQ(u.Autostart, std::optional<bool>(true));
  EXPECT_FALSE(u.Protection.has_value());

  RZ_ASSERT_OK_AND_ASSIGN(Update p, base::json::DecodeText<Update>(R"({"protection":{"mode":"basic","basic_user":"me"}})"));
  ASSERT_TRUE(p.Protection.has_value());
  EXPECT_EQ(p.Protection->Mode, "basic");
  EXPECT_FALSE(base::json::DecodeText<Update>(R"({"autostart":"yes"})").ok());
}

}  // namespace
}  // namespace rezaza::remoteaccess

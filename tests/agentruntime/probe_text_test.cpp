#include "agentruntime/probe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace rezaza::agentruntime {
namespace {

TEST(CompareVersionsTest, ComparesNumbersNotText) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  for (auto [a, b, want] : {Case{"2.0.10", "2.0.9", 1}, Case{"2.0.9", "2.0.10", -1}, Case{"2.1.347 (Claude Code)", "2.1.347", 0},
                            Case{"codex-cli 0.177.3", "0.177.3", 0}, Case{"no version", "2.0.0", -1},
                            Case{"2.0.0", "none", 1}, Case{"abc", "def", 0}, Case{"1.2", "1.2.0", -1},
                            Case{"v10.0.0", "9.99.99", 1}}) {
    EXPECT_EQ(CompareVersions(a, b), want) << a << " vs " << b;
  }
}

TEST(ParseVersionTest, TakesTheFirstThreeNumbers) {
  struct Case {
    std::string_view in, want;
  };
  for (auto [in, want] : {Case{"2.1.347 (Claude Code)\n", "2.1.347"}, Case{"codex-cli 0.177.3", "0.177.3"},
                          Case{"v1.2.3.4", "1.2.3"}, Case{"1.2 then 3.4.5", "3.4.5"}, Case{"none", ""}}) {
    EXPECT_EQ(ParseVersion(in), want) << in;
  }
}

TEST(ParseClaudeAuthStatusTest, ReadsStateMethodAndAccount) {
  struct Case {
    std::string_view output;
    bool readable;
    std::string_view state, method, detail, plan, account;
  };
  const Case cases[] = {
      // What the real CLI prints signed out, and with an API key in its environment.
      {R"({"loggedIn": false, "authMethod": "none", "apiProvider": "firstParty"})", true, "not_logged_in", "", "", "",
       ""},
      {R"({"loggedIn": true, "authMethod": "api_key", "apiProvider": "firstParty"})", true, "logged_in", "api_key",
       "api_key", "", ""},
      {"Checking...\n{\"loggedIn\":true,\"authMethod\":\"Console API KEY\"}", true, "logged_in", "api_key",
       "Console API KEY", "", ""},
      {R"({"loggedIn":true,"authMethod":"claude.ai","email":"alice@example.com","subscriptionType":"max"})", true,
       "logged_in", "subscription", "claude.ai", "max", "al•••@example.com"},
      {R"({"loggedIn":true,"authMethod":"oauth_token"})", true, "logged_in", "subscription", "oauth_token", "", ""},
      {R"({"loggedIn":true,"authMethod":"console"})", true, "logged_in", "api_key", "console", "", ""},
      {R"({"loggedIn":true,"authMethod":"something"})", true, "logged_in", "other", "something", "", ""},
      {R"({"loggedIn":true,"authMethod":"api_key","apiProvider":"bedrock"})", true, "logged_in", "cloud_provider",
       "bedrock", "", ""},
      {R"({"loggedIn":null})", false, "unknown", "", "", "", ""},
      {R"({"authMethod":"none"})", false, "unknown", "", "", "", ""},
      {R"({"loggedIn":"yes"})", false, "unknown", "", "", "", ""},
      {"Unknown command: auth", false, "unknown", "", "", "", ""},
      {R"({"loggedIn":true} trailing)", false, "unknown", "", "", "", ""},
  };
  for (const Case& c : cases) {
    ClaudeAuthStatus got = ParseClaudeAuthStatus(c.output);
    EXPECT_EQ(got.readable, c.readable) << c.output;
    EXPECT_EQ(got.Auth.State, c.state) << c.output;
    EXPECT_EQ(got.Auth.Method, c.method) << c.output;
    EXPECT_EQ(got.Auth.Detail, c.detail) << c.output;
    EXPECT_EQ(got.Auth.Plan, c.plan) << c.output;
    EXPECT_EQ(got.Auth.Account, c.account) << c.output;
  }
}

TEST(ParseCodexLoginStatusTest, FirstMatchingLineDecides) {
  struct Case {
    std::string_view output;
    int exit_code;
    std::string_view state, method, detail;
  };
  const Case cases[] = {
      {"Logged in using ChatGPT\n", 0, "logged_in", "subscription", "ChatGPT"},
      {"  LOGGED IN USING CHATGPT  ", 0, "logged_in", "subscription", "ChatGPT"},
      {"WARNING: something\nLogged in using an API key - sk-***\n", 0, "logged_in", "api_key", "API key"},
      {"Logged in using API key", 0, "logged_in", "api_key", "API key"},
      {"Logged in using an access token", 0, "logged_in", "other", "access token"},
      {"Logged in somehow", 0, "logged_in", "other", ""},
      {"Not logged in\n", 1, "not_logged_in", "", ""},
      {"", 1, "not_logged_in", "", ""},
      {"", 0, "unknown", "", ""},
      {"nothing useful", 0, "unknown", "", ""},
  };
  for (const Case& c : cases) {
    Auth got = ParseCodexLoginStatus(c.output, c.exit_code);
    EXPECT_EQ(got.State, c.state) << c.output;
    EXPECT_EQ(got.Method, c.method) << c.output;
    EXPECT_EQ(got.Detail, c.detail) << c.output;
  }
}

TEST(MaskEmailTest, KeepsOneOrTwoLettersAndTheDomain) {
  struct Case {
    std::string_view in, want;
  };
  for (auto [in, want] : {Case{"alice@example.com", "al•••@example.com"}, Case{"al@example.com", "a•••@example.com"},
                          Case{"a@example.com", "a•••@example.com"}, Case{"élodie@example.fr", "él•••@example.fr"},
                          Case{"a@b@c", "a•••@b@c"}, Case{" alice@example.com", ""}, Case{"alice@example.com\n", ""},
                          Case{"al ice@example.com", ""}, Case{"alice@", ""}, Case{"@example.com", ""},
                          Case{"alice", ""}, Case{"", ""}}) {
    EXPECT_EQ(MaskEmail(in), want) << in;
  }
}

TEST(ShortErrTest, CutsAt160Bytes) {
  EXPECT_EQ(ShortErr(base::Error("short")), "short");
  EXPECT_EQ(ShortErr(base::Error(std::string(160, 'x'))), std::string(160, 'x'));
  EXPECT_EQ(ShortErr(base::Error(std::string(161, 'x'))), std::string(160, 'x') + "…");
}

TEST(ParseCodexLoginCompletedTest, DecodesOrSaysItCouldNot) {
  LoginCompleted ok = ParseCodexLoginCompleted(R"({"loginId":"l1","success":false,"error":"denied"})");
  EXPECT_TRUE(ok.decoded);
  EXPECT_EQ(ok.login_id, "l1");
  EXPECT_FALSE(ok.success);
  EXPECT_EQ(ok.error, "denied");
  EXPECT_FALSE(ParseCodexLoginCompleted(R"({"success":"yes"})").decoded);
  EXPECT_FALSE(ParseCodexLoginCompleted("not json").decoded);
}

}  // namespace
}  // namespace rezaza::agentruntime

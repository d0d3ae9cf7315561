// The provider credentials of agent launches: the Claude credentials over real provider
// rows, the Claude CLI's launch options and the Codex launch's environment with and
// without a proxy, the blanking of foreign credentials, the connector step after them, and
// the proxy's resolver over live sessions.
#include "engine/provider_proxy.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/crypto.h"
#include "credproxy/server.h"
#include "credproxy/token.h"
#include "database/database.h"
#include "database/repository.h"
#include "engine/session_test_support.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using rezaza::testing::ScopedEnv;

constexpr std::string_view kSessionID = "6a1f0f4e-8d1b-4d25-9a8e-0c1d2e3f4a5b";

// Every variable a test here reads or a launch blanks, cleared for the test's life.
struct CleanCredentialEnv {
  ScopedEnv a{"ANTHROPIC_API_KEY", std::nullopt}, b{"ANTHROPIC_AUTH_TOKEN", std::nullopt},
      c{"ANTHROPIC_BASE_URL", std::nullopt}, d{"CLAUDE_API_KEY", std::nullopt},
      e{"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt}, f{"OPENAI_API_KEY", std::nullopt},
      g{"CODEX_API_KEY", std::nullopt}, h{"REZAZA_CODEX_API_KEY", std::nullopt},
      i{"REZAZA_API_KEY", std::nullopt}, j{"REZAZA_GLM_API_KEY", std::nullopt},
      k{"REZAZA_DEEPSEEK_API_KEY", std::nullopt}, l{"REZAZA_KIMI_API_KEY", std::nullopt},
      m{"REZAZA_CUSTOM_PROVIDER_KEY", std::nullopt};
};

class LaunchCredentialsTest : public testing::ProviderRowsTest {
 protected:
  ProviderSources Sources(std::string server_key = "") {
    return {.repo = repo_, .server_api_key = std::move(server_key), .endpoints = {}};
  }

  CleanCredentialEnv env_;
};

SessionOptions Options(std::optional<std::string> provider, std::optional<std::string> key = {},
                       std::optional<std::string> url = {}) {
  SessionOptions o;
  o.Provider = std::move(provider);
  o.APIKey = std::move(key);
  o.BaseURL = std::move(url);
  return o;
}

TEST(ClaudeProviderIDTest, OptionFirstThenTheStoredModelName) {
  struct Case {
    std::optional<std::string> provider;
    std::string_view model, want;
  };
  for (const auto& [provider, model, want] :
       {Case{"kimi", "claude-sonnet-4", "kimi"}, Case{"", "glm-4.6", "glm"}, Case{{}, "GLM-4.6", ""},
        Case{{}, "claude-opus-4", "claude"}, Case{{}, "my-gpt-5", "openai"}, Case{{}, "deepseek-chat", "deepseek"},
        Case{{}, "sonnet", ""}}) {
    EXPECT_EQ(inferClaudeProviderID(Options(provider), model), want) << model;
  }
  EXPECT_EQ(hostOf("https://API.Anthropic.com:443/v1"), "api.anthropic.com");
  EXPECT_EQ(hostOf("not a url"), "");
}

TEST_F(LaunchCredentialsTest, ResolvesKeyAndURLAndNeverSendsAStoredKeyToASessionURL) {
  struct Case {
    std::string name;
    std::vector<Row> rows;
    SessionOptions options;
    std::string model, server_key;
    std::optional<std::string> auth_token;
    std::string want_key, want_url;
    bool bearer, from_env;
  };
  const std::vector<Case> cases = {
      {"the session's key wins; the row's URL wins over the session's", {{"glm", "sk-row", "https://glm.row/anthropic"}},
       Options("glm", "sk-session", "https://mine.example"), "", "sk-server", {}, "sk-session",
       "https://glm.row/anthropic", false, false},
      {"the row's key, then the built-in GLM endpoint", {{"glm", "sk-row", {}}}, Options({}), "glm-4.6", "sk-server", {},
       "sk-row", "https://api.z.ai/api/anthropic", false, false},
      {"the server-wide key for a provider without a stored one", {}, Options({}), "claude-opus-4", "sk-server", {},
       "sk-server", "", false, false},
      {"a session URL gets the session's own key", {{"claude", "sk-row", {}}}, Options("claude", "sk-mine", "https://mine.example"),
       "", "sk-server", "tok-env", "sk-mine", "https://mine.example", false, false},
      {"a session URL without the session's key gets no key at all", {{"claude", "sk-row", {}}},
       Options("claude", {}, "https://chosen.example"), "", "sk-server", "tok-env", "", "https://chosen.example", false,
       false},
      {"an unknown id with a session URL: no stored or server key", {}, Options({}, {}, "https://chosen.example"), "sonnet",
       "sk-server", {}, "", "https://chosen.example", false, false},
      {"the inherited auth token last, as bearer", {}, Options("glm"), "", "", "tok-env", "tok-env",
       "https://api.z.ai/api/anthropic", true, true},
      {"OpenRouter takes bearer keys", {{"openrouter", "sk-or", "https://openrouter.ai/api"}}, Options("openrouter"), "",
       "", {}, "sk-or", "https://openrouter.ai/api", true, false},
      {"a subdomain of OpenRouter too", {{"custom", "sk-c", "https://eu.OpenRouter.ai/api"}}, Options("custom"), "", "", {},
       "sk-c", "https://eu.OpenRouter.ai/api", true, false},
      {"a look-alike host does not", {{"custom", "sk-c", "https://notopenrouter.ai/api"}}, Options("custom"), "", "", {},
       "sk-c", "https://notopenrouter.ai/api", false, false},
      {"the OpenAI and DeepSeek built-ins", {}, Options({}, "k"), "gpt-5", "", {}, "k", "https://api.openai.com/v1", false,
       false},
      {"the seeded row's URL first", {}, Options("deepseek", "k"), "", "", {}, "k", "https://api.deepseek.com/anthropic",
       false, false},
  };
  for (const Case& c : cases) {
    Store(c.rows);
    ScopedEnv token("ANTHROPIC_AUTH_TOKEN", c.auth_token);
    const ClaudeCredentials got = resolveClaudeCredentials(Sources(c.server_key), c.options, c.model);
    EXPECT_EQ(got.APIKey, c.want_key) << c.name;
    EXPECT_EQ(got.BaseURL, c.want_url) << c.name;
    EXPECT_EQ(got.Bearer, c.bearer) << c.name;
    EXPECT_EQ(got.FromEnvironment, c.from_env) << c.name;
  }
  // Without rows, the built-in endpoints of the three providers that have one.
  struct Builtin {
    std::string_view provider, want;
  };
  for (auto [provider, want] : {Builtin{"openai", "https://api.openai.com/v1"}, Builtin{"deepseek", "https://api.deepseek.com"},
                                Builtin{"glm", "https://api.z.ai/api/anthropic"}, Builtin{"kimi", ""}}) {
    const ProviderSources no_rows{.server_api_key = "k"};
    EXPECT_EQ(resolveClaudeCredentials(no_rows, Options(std::string(provider)), "").BaseURL, want) << provider;
  }
}

TEST_F(LaunchCredentialsTest, ClaudeLaunchOptionsWithAndWithoutTheProxy) {
  const auto proxy = credproxy::Server::NewForTesting("http://127.0.0.1:4242/");
  const std::string token = credproxy::MintToken(kSessionID, credproxy::Kind::kAnthropic);
  ASSERT_EQ(token.size(), credproxy::kMintedTokenLength);
  ASSERT_EQ(token.size(), 113u);
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    const credproxy::Server* proxy;
    SessionOptions options;
    std::optional<std::string> auth_token, base_url_env;
    std::optional<std::string> want_base;
    Env want_env;
  };
  const std::vector<Case> cases = {
      {"proxied to the public Anthropic API", proxy.get(), Options("claude", "sk-real"), {}, {},
       "http://127.0.0.1:4242/anthropic",
       Env{{"ANTHROPIC_API_KEY", token}, {"ANTHROPIC_AUTH_TOKEN", ""}, {"CLAUDE_API_KEY", ""},
           {"CLAUDE_CODE_OAUTH_TOKEN", ""}, {"_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL", "1"}}},
      {"proxied elsewhere: the first-party flag present and empty", proxy.get(), Options("glm", "sk-real"), {}, {},
       "http://127.0.0.1:4242/anthropic",
       Env{{"ANTHROPIC_API_KEY", token}, {"ANTHROPIC_AUTH_TOKEN", ""}, {"CLAUDE_API_KEY", ""},
           {"CLAUDE_CODE_OAUTH_TOKEN", ""}, {"_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL", ""}}},
      {"ANTHROPIC_BASE_URL is the effective upstream", proxy.get(), Options("claude", "sk-real"), {},
       "https://gateway.example", "http://127.0.0.1:4242/anthropic",
       Env{{"ANTHROPIC_API_KEY", token}, {"ANTHROPIC_AUTH_TOKEN", ""}, {"CLAUDE_API_KEY", ""},
           {"CLAUDE_CODE_OAUTH_TOKEN", ""}, {"_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL", ""}}},
      {"the inherited auth token, proxied", proxy.get(), Options("glm"), "tok-env", {},
       "http://127.0.0.1:4242/anthropic",
       Env{{"ANTHROPIC_API_KEY", token}, {"ANTHROPIC_AUTH_TOKEN", ""}, {"CLAUDE_API_KEY", ""},
           {"CLAUDE_CODE_OAUTH_TOKEN", ""}, {"_CLAUDE_CODE_ASSUME_FIRST_PARTY_BASE_URL", ""}}},
      {"no proxy: the real key and the resolved URL", nullptr, Options("glm", "sk-real"), {}, {},
       "https://api.z.ai/api/anthropic", Env{{"ANTHROPIC_API_KEY", "sk-real"}}},
      {"no proxy, the inherited auth token stays inherited", nullptr, Options("glm"), "tok-env", {},
       "https://api.z.ai/api/anthropic", Env{}},
      {"no key: only the URL", proxy.get(), Options("glm"), {}, {}, "https://api.z.ai/api/anthropic", Env{}},
      {"no key, no URL: nothing", proxy.get(), Options("claude"), {}, {}, std::nullopt, Env{}},
      {"the session's own URL without its key: no inherited credential follows it", proxy.get(),
       Options("claude", {}, "https://chosen.example"), {}, {}, "https://chosen.example",
       Env{{"ANTHROPIC_API_KEY", ""}, {"ANTHROPIC_AUTH_TOKEN", ""}, {"CLAUDE_API_KEY", ""},
           {"CLAUDE_CODE_OAUTH_TOKEN", ""}}},
  };
  Store({});
  for (const Case& c : cases) {
    ScopedEnv auth("ANTHROPIC_AUTH_TOKEN", c.auth_token);
    ScopedEnv base("ANTHROPIC_BASE_URL", c.base_url_env);
    sdk::claude::types::ClaudeAgentOptions o;
    applyClaudeProviderAuth(Sources(), c.proxy, o, c.options, "", std::string(kSessionID));
    EXPECT_EQ(o.BaseURL, c.want_base) << c.name;
    EXPECT_EQ(o.Env, c.want_env) << c.name;
  }
  // The nil session never gets a token: its launch takes the real key.
  sdk::claude::types::ClaudeAgentOptions o;
  applyClaudeProviderAuth(Sources(), proxy.get(), o, Options("claude", "sk-real"), "", std::string(kNilSessionID));
  EXPECT_EQ(o.Env, (Env{{"ANTHROPIC_API_KEY", "sk-real"}}));
}

TEST_F(LaunchCredentialsTest, EveryLaunchBlanksTheOtherFamilyAndTheSeedingVariables) {
  ScopedEnv openai("OPENAI_API_KEY", "sk-openai-inherited");
  ScopedEnv codex("CODEX_API_KEY", "sk-codex-inherited");
  ScopedEnv seed("REZAZA_GLM_API_KEY", "sk-glm-seed");
  ScopedEnv codex_seed("REZAZA_CODEX_API_KEY", "sk-codex-seed");
  ScopedEnv anthropic("ANTHROPIC_API_KEY", "sk-ant-inherited");
  ScopedEnv oauth("CLAUDE_CODE_OAUTH_TOKEN", "oauth-inherited");
  ScopedEnv harmless("REZAZA_PORT", "1");

  sdk::claude::types::ClaudeAgentOptions o;
  applyClaudeProviderAuth(Sources(), nullptr, o, Options("claude", "sk-real"), "", std::string(kSessionID));
  EXPECT_EQ(o.Env, (std::map<std::string, std::string>{{"ANTHROPIC_API_KEY", "sk-real"},
                                                        {"CODEX_API_KEY", ""},
                                                        {"OPENAI_API_KEY", ""},
                                                        {"REZAZA_CODEX_API_KEY", ""},
                                                        {"REZAZA_GLM_API_KEY", ""}}));

  const auto proxy = credproxy::Server::NewForTesting("http://127.0.0.1:4242");
  const CodexLaunchCredentials got = codexProviderEnv(proxy.get(), "sk-real", "https://codex.row/v1", std::string(kSessionID));
  std::vector<std::string> blanks(got.Env.begin(), got.Env.end() - 3);
  std::sort(blanks.begin(), blanks.end());
  EXPECT_THAT(blanks, ElementsAre("ANTHROPIC_API_KEY=", "CLAUDE_CODE_OAUTH_TOKEN=", "REZAZA_CODEX_API_KEY=",
                                  "REZAZA_GLM_API_KEY="));
  // The launch's own entries come last, so they win over the blanks and the inherited ones.
  EXPECT_THAT(std::vector<std::string>(got.Env.end() - 3, got.Env.end()),
              ElementsAre("REZAZA_CODEX_API_KEY=" + credproxy::MintToken(kSessionID, credproxy::Kind::kOpenAI),
                          "CODEX_API_KEY=", "OPENAI_API_KEY="));
}

TEST(CodexLaunchTest, EntriesAndBaseURLInTheThreeWays) {
  CleanCredentialEnv env;
  const auto proxy = credproxy::Server::NewForTesting("http://127.0.0.1:4242");
  const auto baseless = credproxy::Server::NewForTesting("");
  const std::string token = credproxy::MintToken(kSessionID, credproxy::Kind::kOpenAI);
  struct Case {
    std::string name;
    const credproxy::Server* proxy;
    std::string key, session;
    std::vector<std::string> want_env;
    std::string want_base;
  };
  const std::vector<Case> cases = {
      {"no key", proxy.get(), "", std::string(kSessionID), {}, "https://codex.row/v1"},
      {"no proxy (REZAZA_PROVIDER_PROXY=off)", nullptr, "sk-real", std::string(kSessionID),
       {"REZAZA_CODEX_API_KEY=sk-real"}, "https://codex.row/v1"},
      {"a proxy without a base", baseless.get(), "sk-real", std::string(kSessionID),
       {"REZAZA_CODEX_API_KEY=sk-real"}, "https://codex.row/v1"},
      {"the nil session", proxy.get(), "sk-real", std::string(kNilSessionID), {"REZAZA_CODEX_API_KEY=sk-real"},
       "https://codex.row/v1"},
      {"proxied", proxy.get(), "sk-real", std::string(kSessionID),
       {"REZAZA_CODEX_API_KEY=" + token, "CODEX_API_KEY=", "OPENAI_API_KEY="}, "http://127.0.0.1:4242/openai/v1"},
      {"proxied, an upper-case id minted in canonical form", proxy.get(), "sk-real",
       "6A1F0F4E-8D1B-4D25-9A8E-0C1D2E3F4A5B",
       {"REZAZA_CODEX_API_KEY=" + token, "CODEX_API_KEY=", "OPENAI_API_KEY="}, "http://127.0.0.1:4242/openai/v1"},
  };
  for (const Case& c : cases) {
    const CodexLaunchCredentials got = codexProviderEnv(c.proxy, c.key, "https://codex.row/v1", c.session);
    EXPECT_THAT(got.Env, ElementsAreArray(c.want_env)) << c.name;
    EXPECT_EQ(got.BaseURL, c.want_base) << c.name;
  }
}

class ProviderUpstreamTest : public LaunchCredentialsTest {
 protected:
  void SetUp() override {
    LaunchCredentialsTest::SetUp();
    manager_ = NewSessionManagerForTesting(Config{.APIKey = "sk-server"}, nullptr, repository_.get());
  }
  void TearDown() override {
    manager_.reset();
    LaunchCredentialsTest::TearDown();
  }
  void AddLive(std::string id, SessionOptions options, std::string model) {
    Session record;
    record.ID = std::move(id);
    record.Options = std::move(options);
    record.ModelName = std::move(model);
    SessionManagerTestAccess::AddLive(*manager_, std::move(record));
  }
  std::unique_ptr<SessionManager> manager_;
};

TEST_F(ProviderUpstreamTest, ResolvesEachFamilyForItsOwnSessionsOnly) {
  Store({{"codex", "sk-codex-row", "https://codex.row/base/v1"},
         {"openrouter", "sk-or", "https://openrouter.ai/api"},
         {"glm", "sk-glm", {}}});
  const std::string claude = "11111111-1111-4111-8111-111111111111";
  const std::string codex = "22222222-2222-4222-8222-222222222222";
  const std::string router = "33333333-3333-4333-8333-333333333333";
  const std::string codex_default = "44444444-4444-4444-8444-444444444444";
  const std::string nokey = "55555555-5555-4555-8555-555555555555";
  AddLive(claude, Options({}), "claude-opus-4");
  AddLive(codex, Options("codex"), "gpt-6-astra");
  AddLive(router, Options("openrouter"), "anthropic/claude");
  AddLive(codex_default, Options({}, "sk-own"), "gpt-5-codex");
  AddLive(nokey, Options("claude", {}, "https://chosen.example"), "claude-opus-4");
  using credproxy::AuthStyle;
  using credproxy::Kind;
  struct Case {
    std::string name, id;
    Kind kind;
    std::string want_base, want_key;
    AuthStyle want_auth;
  };
  const std::vector<Case> ok = {
      {"a Claude session: the server key to the public API", claude, Kind::kAnthropic, "https://api.anthropic.com",
       "sk-server", AuthStyle::kXAPIKey},
      {"a Codex session: the row's key and base, bearer", codex, Kind::kOpenAI, "https://codex.row/base/v1",
       "sk-codex-row", AuthStyle::kBearer},
      {"an id in braces", "{22222222-2222-4222-8222-222222222222}", Kind::kOpenAI, "https://codex.row/base/v1",
       "sk-codex-row", AuthStyle::kBearer},
      {"OpenRouter: bearer", router, Kind::kAnthropic, "https://openrouter.ai/api", "sk-or", AuthStyle::kBearer},
      {"a Codex session's own key without a URL: the row's URL", codex_default, Kind::kOpenAI,
       "https://codex.row/base/v1", "sk-own", AuthStyle::kBearer},
  };
  for (const Case& c : ok) {
    RZ_ASSERT_OK_AND_ASSIGN(auto up, manager_->ResolveProviderUpstream(nullptr, c.id, c.kind));
    EXPECT_EQ(up.BaseURL, c.want_base) << c.name;
    EXPECT_EQ(up.APIKey, c.want_key) << c.name;
    EXPECT_EQ(up.Auth, c.want_auth) << c.name;
  }
  // Without the "codex" row's URL a Codex session goes to the public OpenAI root.
  Store({{"codex", "sk-codex-row", {}}});
  RZ_ASSERT_OK_AND_ASSIGN(auto up, manager_->ResolveProviderUpstream(nullptr, codex, Kind::kOpenAI));
  EXPECT_EQ(up.BaseURL, "https://api.openai.com/v1");

  struct Refused {
    std::string name, id;
    Kind kind;
  };
  for (const Refused& c : {Refused{"an anthropic token of a Codex session", codex, Kind::kAnthropic},
                           Refused{"an openai token of a Claude session", claude, Kind::kOpenAI},
                           Refused{"not a UUID", "not-a-uuid", Kind::kAnthropic},
                           Refused{"no such live session", "66666666-6666-4666-8666-666666666666", Kind::kAnthropic},
                           Refused{"a session URL without the session's key", nokey, Kind::kAnthropic}}) {
    auto got = manager_->ResolveProviderUpstream(nullptr, c.id, c.kind);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), "no provider credentials for this session") << c.name;
  }
}

}  // namespace
}  // namespace rezaza::server::agents

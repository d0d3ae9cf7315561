/*
 * Checks how a session's options, its model name and the stored provider rows decide whether a
 * prompt takes the direct path, and which key and base URL it then uses. The first two tests feed
 * tables of strings to the name and URL helpers. The later ones share a fixture: each case writes
 * its rows with Store, builds SessionOptions and passes both to the decision or to the resolver. A
 * null repository stands for having no rows to read.
 */
#include "engine/direct_provider.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "connectors/crypto.h"
#include "database/database.h"
#include "database/provider_repository.h"
#include "engine/session_test_support.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

TEST(DirectProviderChoiceTest, ClaudeModelsAndInferredProviders) {
  struct ClaudeCase {
    std::string_view model;
    bool claude;
  };
  // The match ignores case and finds the word inside a longer name, as OPUS and my-fable show. An
  // empty model is not a Claude model.
  for (auto [model, claude] : {ClaudeCase{"Claude-Sonnet-4", true}, ClaudeCase{"OPUS", true}, ClaudeCase{"my-fable", true},
                               ClaudeCase{"gpt-4o", false}, ClaudeCase{"deepseek-chat", false}, ClaudeCase{"", false}}) {
    EXPECT_EQ(isClaudeModel(model), claude) << model;
  }
  struct IDCase {
    std::string_view model, id;
  };
  // The ids pin the order of the tests: glm counts only at the start of a name, so my-glm-4 falls
  // to custom, while gpt is found anywhere and beats deepseek, so deepseek-gpt-x gives openai.
  // What matches nothing gives custom.
  for (auto [model, id] : {IDCase{"glm-4.6", "glm"}, IDCase{"GLM-5", "glm"}, IDCase{"my-glm-4", "custom"},
                           IDCase{"deepseek-gpt-x", "openai"}, IDCase{"deepseek-chat", "deepseek"},
                           IDCase{"qwen-max", "qwen"}, IDCase{"codellama:7b", "ollama"}, IDCase{"Mistral-large", "mistral"},
                           IDCase{"kimi-k3", "custom"}, IDCase{"", "custom"}}) {
    EXPECT_EQ(inferDirectProviderID(model), id) << model;
  }
}

TEST(DirectProviderChoiceTest, NormalisesAnthropicStyleURLs) {
  struct Case {
    std::string_view in, want;
  };
  // A path that already has a version segment gets no second one: /api/v1/anthropic loses only its
  // last part, and /v2/x and /v10 stay as they are. Others gain /v1. An empty URL stays empty, so
  // "no URL" is not turned into a bare /v1.
  for (auto [in, want] : {Case{"", ""}, Case{"https://h/anthropic", "https://h/v1"},
                          Case{"https://h/api/v1/anthropic", "https://h/api/v1"}, Case{"https://h/v1/messages/", "https://h/v1"},
                          Case{"https://h/compatible-mode", "https://h/compatible-mode/v1"}, Case{"https://h", "https://h/v1"},
                          Case{"https://h/", "https://h/v1"}, Case{"https://h/v2/x", "https://h/v2/x"},
                          Case{"https://h/v10", "https://h/v10"}}) {
    EXPECT_EQ(normalizeBaseURLForOpenAI(in), want) << in;
  }
}

class DirectProviderRowsTest : public testing::ProviderRowsTest {
 protected:
  // Passing {} leaves an option unset, which is how a case says that the session itself names no
  // provider, URL or key.
  static SessionOptions Options(std::optional<std::string> provider, std::optional<std::string> base_url,
                                std::optional<std::string> api_key) {
    SessionOptions o;
    o.Provider = std::move(provider);
    o.BaseURL = std::move(base_url);
    o.APIKey = std::move(api_key);
    return o;
  }
};

TEST_F(DirectProviderRowsTest, AnthropicCompatibleURLsKeepTheClaudePath) {
  struct Case {
    std::string name;
    std::vector<Row> rows;
    SessionOptions options;
    std::string model;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"session URL ending in /anthropic/", {}, Options({}, "https://h/anthropic/", {}), "gpt-4o", false},
      {"the test is case-sensitive", {}, Options({}, "https://h/Anthropic", {}), "gpt-4o", true},
      {"the seeded deepseek row speaks Anthropic", {}, Options({}, {}, {}), "deepseek-chat", false},
      {"no URL anywhere", {}, Options({}, {}, {}), "gpt-4o", true},
      {"the custom row is tried second", {{"custom", "k", "https://c/anthropic"}}, Options({}, {}, {}), "gpt-4o", false},
      {"a row's custom URL wins over its base URL", {{"deepseek", "k", "https://d/v1"}}, Options({}, {}, {}),
       "deepseek-chat", true},
      {"the session's provider wins over its model", {}, Options("kimi", {}, {}), "gpt-4o", false},
  };
  for (const Case& c : cases) {
    Store(c.rows);
    EXPECT_EQ(shouldUseDirectProvider(repo_, c.options, c.model), c.direct) << c.name;
  }
  // Without a database only the session's URL counts.
  EXPECT_TRUE(shouldUseDirectProvider(nullptr, Options({}, {}, {}), "deepseek-chat"));
}

TEST_F(DirectProviderRowsTest, ResolvesKeysAndEndpointsInOrderAndNeverSendsStoredKeysToASessionURL) {
  const std::map<std::string, std::string> endpoints = DefaultDirectEndpoints();
  struct Case {
    std::string name;
    std::vector<Row> rows;
    SessionOptions options;
    std::string model;
    std::string want_key, want_url;
  };
  // Every case also offers the server key sk-server, so the empty key in the first case shows that
  // a session URL shuts out the server's key as well as the rows' keys. Otherwise key and URL are
  // searched separately: in the third case the key comes from openai and the URL from custom, cut
  // from /v1/messages to /v1.
  const std::vector<Case> cases = {
      {"a session URL without a session key resolves no key",
       {{"openai", "sk-openai-row", "https://o/v1"}, {"custom", "sk-custom-row", "https://c"}},
       Options({}, "https://attacker.example/anthropic", {}), "gpt-4o", "", "https://attacker.example/v1"},
      {"a session URL goes with the session's own key", {{"openai", "sk-openai-row", {}}},
       Options({}, "https://mine.example", "sk-session"), "gpt-4o", "sk-session", "https://mine.example/v1"},
      {"the provider row's key stops the key search while the URL comes from custom",
       {{"openai", "sk-openai-row", {}}, {"custom", "sk-custom-row", "https://c/v1/messages"}}, Options({}, {}, {}),
       "gpt-4o", "sk-openai-row", "https://c/v1"},
      {"a session key with a row's URL", {{"glm", "sk-glm-row", "https://g/api/anthropic"}},
       Options({}, {}, "sk-session"), "glm-4.6", "sk-session", "https://g/api/v1"},
      {"no key anywhere: the server's; no URL: the built-in endpoint", {}, Options("ollama", {}, {}), "llama3",
       "sk-server", "http://127.0.0.1:11434/v1"},
      {"an id without a built-in leaves the URL empty", {}, Options("mistral", {}, {}), "mistral-large", "sk-server", ""},
  };
  for (const Case& c : cases) {
    Store(c.rows);
    const DirectProviderConfig got =
        resolveDirectProviderConfig(repo_, c.options, c.model, "sk-server", endpoints);
    EXPECT_EQ(got.APIKey, c.want_key) << c.name;
    EXPECT_EQ(got.BaseURL, c.want_url) << c.name;
  }
  // Without rows (the seeded glm row has an Anthropic URL) the glm built-in keeps its own
  // version path.
  const DirectProviderConfig glm = resolveDirectProviderConfig(nullptr, Options({}, {}, {}), "glm-x", "", endpoints);
  // Adding /v1 to this endpoint would break the equality; its own v4 has to stay the last path
  // segment.
  EXPECT_EQ(glm.BaseURL, endpoints.at("glm"));
  EXPECT_TRUE(glm.BaseURL.ends_with("/api/paas/v4"));
  // The keys are stored sealed and come back opened.
  Store({{"openai", "sk-openai-row", "https://o"}});
  // GetProvider returns the key still sealed, so the plain sk-openai-row expected from the
  // resolver above is opened on the way through it.
  RZ_ASSERT_OK_AND_ASSIGN(auto row, repo_->GetProvider("openai"));
  EXPECT_TRUE(row.APIKey->starts_with("enc:"));
}

}  // namespace
}  // namespace rezaza::server::agents

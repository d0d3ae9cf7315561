#include "connectors/env_vars.h"

#include <gtest/gtest.h>

namespace rezaza::connectors {
namespace {

TEST(GetEnvVarNameTest, TableThenDerivedName) {
  struct Case {
    std::string_view slug, want;
  };
  for (auto [slug, want] : {
           Case{"huggingface", "HF_TOKEN"},
           Case{"anthropic", "ANTHROPIC_API_KEY"},
           Case{"google_ai", "GOOGLE_AI_API_KEY"},
           Case{"stripe", "STRIPE_SECRET_KEY"},
           Case{"vorn", "VORN_API_KEY"},
           Case{"my-tool", "MY_TOOL_API_KEY"},
           Case{"a-b-c", "A_B_C_API_KEY"},
           Case{"Custom", "CUSTOM_API_KEY"},
       }) {
    EXPECT_EQ(GetEnvVarName(slug), want) << slug;
  }
}

TEST(EnvVarAliasesTest, VornAlsoSetsTheOldName) {
  const auto& aliases = EnvVarAliases();
  ASSERT_EQ(aliases.size(), 1u);
  EXPECT_EQ(aliases.at("vorn"), std::vector<std::string>{"VORNEX_API_KEY"});
}

TEST(GetExtraEnvVarsTest, OnlyNonEmptyTextsOfMappedKeys) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    std::string_view slug, extra;
    Vars want;
  };
  for (const auto& [slug, extra, want] : {
           Case{"vorn", R"({"domain":"acme.example","other":"x"})",
                Vars{{"VORN_DOMAIN", "acme.example"}, {"VORNEX_DOMAIN", "acme.example"}}},
           Case{"vorn", R"({"domain":42})", {}},
           Case{"vorn", R"({"domain":""})", {}},
           Case{"vorn", R"({"region":"eu"})", {}},
           Case{"vorn", R"({"domain":)", {}},
           Case{"vorn", R"(["domain"])", {}},
           Case{"vorn", "", {}},
           Case{"github", R"({"domain":"acme.example"})", {}},
       }) {
    EXPECT_EQ(GetExtraEnvVars(slug, extra), want) << slug << " " << extra;
  }
}

}  // namespace
}  // namespace rezaza::connectors

// The settings and providers repositories over a real file: the not-found texts, the upsert
// that keeps a setting's creation time, one current provider at a time, the rank order, the
// registry merge that keeps the user's configuration, and API keys sealed at rest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "database/provider_repository.h"
#include "database/sealed_credentials.h"
#include "database/settings_repository.h"
#include "database/sql/sql_error.h"
#include "repository_fixture.h"

namespace rezaza::database::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SettingsRepositoryTest : public RepositoryTest {
 protected:
  SettingsRepository settings() { return SettingsRepository(*db_); }
};

TEST_F(SettingsRepositoryTest, MissingKeyIsNotFoundAndDeletingItSucceeds) {
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, settings().GetUserSetting("k"));
  EXPECT_EQ(err.message(), "setting not found: k");
  EXPECT_TRUE(sql::IsNoRows(err));
  RZ_EXPECT_OK(settings().DeleteUserSetting("k"));
}

TEST_F(SettingsRepositoryTest, UpsertKeepsCreationTimeAndTakesColumnDefaults) {
  RZ_ASSERT_OK(settings().SetUserSetting(
      {.Key = "k", .Value = "v1", .ValueType = "json", .Description = "ignored"}));
  EXPECT_EQ(StoredText("SELECT value_type FROM user_settings WHERE key = 'k'"), "string");
  EXPECT_EQ(StoredText("SELECT description FROM user_settings WHERE key = 'k'"), std::nullopt);

  RZ_ASSERT_OK(
      pool().Exec("UPDATE user_settings SET created_at = '2001-02-03 04:05:06', "
                  "updated_at = '2001-02-03 04:05:06' WHERE key = 'k'"));
  RZ_ASSERT_OK(settings().SetUserSetting({.Key = "k", .Value = "v2"}));
  RZ_ASSERT_OK_AND_ASSIGN(UserSetting got, settings().GetUserSetting("k"));
  EXPECT_EQ(got.Value, "v2");
  EXPECT_EQ(got.ValueType, "");
  EXPECT_EQ(got.CreatedAt, base::Date(2001, 2, 3, 4, 5, 6, 0, base::Location::UTC()));
  EXPECT_TRUE(got.UpdatedAt.After(got.CreatedAt));
}

TEST_F(SettingsRepositoryTest, ListIsNewestFirstAndDeleteRemoves) {
  RZ_ASSERT_OK(pool().Exec("DELETE FROM user_settings"));
  for (const char* key : {"a", "b", "c"}) RZ_ASSERT_OK(settings().SetUserSetting({.Key = key}));
  RZ_ASSERT_OK(
      pool().Exec("UPDATE user_settings SET created_at = CASE key "
                  "WHEN 'a' THEN '2020-01-02' WHEN 'b' THEN '2020-01-03' "
                  "ELSE '2020-01-01' END"));
  RZ_ASSERT_OK(settings().DeleteUserSetting("c"));
  RZ_ASSERT_OK_AND_ASSIGN(auto all, settings().GetAllUserSettings());
  std::vector<std::string> keys;
  for (const auto& s : all) keys.push_back(s.Key);
  EXPECT_THAT(keys, ElementsAre("b", "a"));
}

class ProviderRepositoryTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // The catalogue seed of the migrations is not what these tests are about.
    RZ_ASSERT_OK(pool().Exec("DELETE FROM providers"));
  }
  ProviderRepository providers() { return ProviderRepository(*db_, TestKey()); }

  void AddCatalogueRow(const std::string& id, bool enabled = true) {
    RZ_ASSERT_OK(pool().Exec(
        "INSERT INTO providers (provider_id, name, icon, base_url, enabled) VALUES (?, ?, ?, ?, ?)",
        id, "Name " + id, "*", "https://" + id, enabled));
  }
  std::int64_t CurrentCount() {
    return Count("SELECT COUNT(*) FROM providers WHERE is_current = 1");
  }
};

TEST_F(ProviderRepositoryTest, MissingProviderIsNotFound) {
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, providers().GetProvider("nope"));
  EXPECT_EQ(err.message(), "provider not found: nope");
  EXPECT_TRUE(sql::IsNoRows(err));
  RZ_ASSERT_ERROR_AND_ASSIGN(err, providers().GetProviderAPIKey("nope"));
  EXPECT_EQ(err.message(), "provider not found: nope");
  RZ_EXPECT_OK(providers().DeleteProvider("nope"));
}

TEST_F(ProviderRepositoryTest, SavingAnUnknownIdInsertsAnEnabledConfiguredProvider) {
  RZ_ASSERT_OK(providers().SaveProvider(
      {.ProviderID = "fresh", .Name = "Fresh", .ModelName = "m1", .IsCurrent = false}));
  RZ_ASSERT_OK_AND_ASSIGN(ProviderConfig got, providers().GetProvider("fresh"));
  EXPECT_EQ(got.Name, "Fresh");
  EXPECT_TRUE(got.Enabled);
  EXPECT_TRUE(got.IsConfigured);
  EXPECT_FALSE(got.IsCurrent);
  EXPECT_EQ(got.ModelName, "m1");
  EXPECT_EQ(got.APIKey, std::nullopt);
  RZ_ASSERT_OK_AND_ASSIGN(auto current, providers().GetCurrentProvider());
  EXPECT_EQ(current, std::nullopt);
}

TEST_F(ProviderRepositoryTest, OnlyOneProviderIsCurrent) {
  AddCatalogueRow("a");
  AddCatalogueRow("b");
  RZ_ASSERT_OK(providers().SaveProvider({.ProviderID = "a", .IsCurrent = true}));
  RZ_ASSERT_OK(providers().SaveProvider({.ProviderID = "b", .IsCurrent = true}));
  EXPECT_EQ(CurrentCount(), 1);
  RZ_ASSERT_OK_AND_ASSIGN(auto current, providers().GetCurrentProvider());
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->ProviderID, "b");
  // A save that is not current clears only that row's flag.
  RZ_ASSERT_OK(providers().SaveProvider({.ProviderID = "a", .IsCurrent = false}));
  EXPECT_EQ(CurrentCount(), 1);
  RZ_ASSERT_OK(providers().SaveProvider({.ProviderID = "b", .IsCurrent = false}));
  EXPECT_EQ(CurrentCount(), 0);
}

TEST_F(ProviderRepositoryTest, ListHasEnabledProvidersInRankOrder) {
  for (const char* id : {"custom", "zeta", "codex", "claude", "glm", "deepseek", "alpha"}) {
    AddCatalogueRow(id);
  }
  AddCatalogueRow("kimi", /*enabled=*/false);
  RZ_ASSERT_OK_AND_ASSIGN(auto list, providers().GetAllProviders());
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p.ProviderID);
  ASSERT_EQ(ids.size(), 7u);
  EXPECT_THAT(std::vector(ids.begin(), ids.begin() + 4),
              ElementsAre("claude", "deepseek", "glm", "codex"));
  // Ids the ranking does not name share one rank, in no fixed order, before "custom".
  EXPECT_THAT(std::vector(ids.begin() + 4, ids.begin() + 6),
              ::testing::UnorderedElementsAre("zeta", "alpha"));
  EXPECT_EQ(ids.back(), "custom");
}

TEST_F(ProviderRepositoryTest, DeleteKeepsTheProviderWithoutConfiguration) {
  AddCatalogueRow("a");
  RZ_ASSERT_OK(providers().SaveProvider({.ProviderID = "a",
                                         .APIKey = "sk-1",
                                         .CustomURL = "https://u",
                                         .ModelName = "m",
                                         .IsCurrent = true}));
  RZ_ASSERT_OK(providers().DeleteProvider("a"));
  RZ_ASSERT_OK_AND_ASSIGN(ProviderConfig got, providers().GetProvider("a"));
  EXPECT_EQ(got.APIKey, std::nullopt);
  EXPECT_EQ(got.CustomURL, std::nullopt);
  EXPECT_EQ(got.ModelName, std::nullopt);
  EXPECT_FALSE(got.IsCurrent);
  EXPECT_FALSE(got.IsConfigured);
  EXPECT_EQ(got.Icon, "*");

  AddCatalogueRow("b");
  RZ_ASSERT_OK(providers().SaveProvider({.ProviderID = "a", .APIKey = "x", .IsCurrent = true}));
  RZ_ASSERT_OK(providers().SaveProvider({.ProviderID = "b", .APIKey = "y"}));
  RZ_ASSERT_OK(providers().DeleteAllProviders());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM providers WHERE api_key IS NOT NULL OR is_current = 1 "
                  "OR is_configured = 1"),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM providers"), 2);
}

TEST_F(ProviderRepositoryTest, RegistryMergeKeepsTheUsersConfiguration) {
  AddCatalogueRow("a");
  RZ_ASSERT_OK(pool().Exec("UPDATE providers SET enabled = 0 WHERE provider_id = 'a'"));
  RZ_ASSERT_OK(providers().SaveProvider({.ProviderID = "a",
                                         .APIKey = "sk-a",
                                         .CustomURL = "https://u",
                                         .ModelName = "m",
                                         .IsCurrent = true}));
  RZ_ASSERT_OK(providers().UpdateProviderModels("a", R"(["m1","m2"])", "m1", "A2", "desc"));
  RZ_ASSERT_OK_AND_ASSIGN(ProviderConfig a, providers().GetProvider("a"));
  EXPECT_EQ(a.Models, R"(["m1","m2"])");
  EXPECT_EQ(a.DefaultModel, "m1");
  EXPECT_EQ(a.Name, "A2");
  EXPECT_EQ(a.Description, "desc");
  EXPECT_EQ(a.Icon, "*");
  EXPECT_EQ(a.BaseURL, "https://a");
  EXPECT_FALSE(a.Enabled);
  EXPECT_TRUE(a.IsCurrent);
  EXPECT_TRUE(a.IsConfigured);
  EXPECT_EQ(a.CustomURL, "https://u");
  EXPECT_EQ(a.ModelName, "m");
  RZ_ASSERT_OK_AND_ASSIGN(auto key, providers().GetProviderAPIKey("a"));
  EXPECT_EQ(key, "sk-a");

  RZ_ASSERT_OK(providers().UpdateProviderModels("new", "[]", "", "New", ""));
  RZ_ASSERT_OK_AND_ASSIGN(ProviderConfig fresh, providers().GetProvider("new"));
  EXPECT_TRUE(fresh.Enabled);
  EXPECT_FALSE(fresh.IsConfigured);
  EXPECT_FALSE(fresh.IsCurrent);
  EXPECT_EQ(fresh.Name, "New");
}

TEST_F(ProviderRepositoryTest, ApiKeyIsSealedAtRestAndOpenedOnlyOnRequest) {
  const std::string plain = "sk-secret-123456";
  RZ_ASSERT_OK(providers().SaveProvider({.ProviderID = "p", .Name = "P", .APIKey = plain}));
  const auto stored = StoredText("SELECT api_key FROM providers WHERE provider_id = 'p'");
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(*stored, StartsWith("enc:"));
  EXPECT_THAT(*stored, Not(HasSubstr(plain)));

  RZ_ASSERT_OK_AND_ASSIGN(ProviderConfig got, providers().GetProvider("p"));
  EXPECT_EQ(got.APIKey, stored);
  EXPECT_TRUE(got.HasAPIKey());
  RZ_ASSERT_OK_AND_ASSIGN(auto opened, providers().OpenAPIKey(got));
  EXPECT_EQ(opened, plain);
  RZ_ASSERT_OK_AND_ASSIGN(opened, providers().GetProviderAPIKey("p"));
  EXPECT_EQ(opened, plain);

  // The JSON form says whether there is a key and nothing more.
  const std::string text = base::json::Dump(base::json::Value(got));
  EXPECT_THAT(text, HasSubstr(R"("has_api_key":true)"));
  EXPECT_THAT(text, Not(HasSubstr("api_key\":\"")));
  EXPECT_THAT(text, Not(HasSubstr("enc:")));

  // Switching the current provider by saving the read record back keeps the key.
  got.IsCurrent = true;
  RZ_ASSERT_OK(providers().SaveProvider(got));
  EXPECT_EQ(StoredText("SELECT api_key FROM providers WHERE provider_id = 'p'"), stored);
  RZ_ASSERT_OK_AND_ASSIGN(opened, providers().GetProviderAPIKey("p"));
  EXPECT_EQ(opened, plain);

  // Saving without a key clears it.
  RZ_ASSERT_OK(providers().SaveProvider({.ProviderID = "p"}));
  EXPECT_EQ(StoredText("SELECT api_key FROM providers WHERE provider_id = 'p'"), std::nullopt);
  RZ_ASSERT_OK_AND_ASSIGN(opened, providers().GetProviderAPIKey("p"));
  EXPECT_EQ(opened, std::nullopt);
}

TEST_F(ProviderRepositoryTest, KeyStoredInClearBeforeSealingOpensToItself) {
  AddCatalogueRow("old");
  RZ_ASSERT_OK(pool().Exec("UPDATE providers SET api_key = 'abcd1234' WHERE provider_id = 'old'"));
  RZ_ASSERT_OK_AND_ASSIGN(auto opened, providers().GetProviderAPIKey("old"));
  EXPECT_EQ(opened, "abcd1234");
}

TEST_F(ProviderRepositoryTest, SealedKeysCountAsDataSealedUnderTheConnectorKey) {
  RZ_ASSERT_OK_AND_ASSIGN(bool before, ConnectorSealedDataExists(*db_));
  EXPECT_FALSE(before);
  RZ_ASSERT_OK(providers().SaveProvider({.ProviderID = "p", .Name = "P", .APIKey = "sk-secret"}));
  RZ_ASSERT_OK_AND_ASSIGN(bool after, ConnectorSealedDataExists(*db_));
  EXPECT_TRUE(after);
}

TEST_F(ProviderRepositoryTest, AFileSealedUnderTheConnectorKeyCountsAsSealedData) {
  const std::string sealed_file = (ConfigDir() / "remote_access.json").string();
  RZ_ASSERT_OK_AND_ASSIGN(bool absent, ConnectorSealedDataExists(*db_, {sealed_file}));
  EXPECT_FALSE(absent);
  // A dangling link there is still something the key's loss would strand.
  std::filesystem::create_symlink(ConfigDir() / "gone", sealed_file);
  RZ_ASSERT_OK_AND_ASSIGN(bool present, ConnectorSealedDataExists(*db_, {sealed_file}));
  EXPECT_TRUE(present);
}

TEST_F(ProviderRepositoryTest, SealedKeyWithDamagedPrefixIsAnErrorNotTheKey) {
  RZ_ASSERT_OK(providers().SaveProvider({.ProviderID = "p", .Name = "P", .APIKey = "sk-secret"}));
  RZ_ASSERT_OK(pool().Exec("UPDATE providers SET api_key = 'ENC:' || substr(api_key, 5) WHERE provider_id = 'p'"));
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, providers().GetProviderAPIKey("p"));
  EXPECT_THAT(err.message(), StartsWith("failed to open provider API key: "));
  EXPECT_TRUE(base::HasKind(err, connectors::kUndecryptableKind));
}

TEST_F(ProviderRepositoryTest, WithoutTheConnectorKeyAPlainKeyIsNotSaved) {
  AddCatalogueRow("a");
  ProviderRepository no_key(*db_, connectors::ConnectorKey::Unavailable(base::Error("gone")));
  RZ_ASSERT_ERROR_AND_ASSIGN(
      base::Error err, no_key.SaveProvider({.ProviderID = "a", .APIKey = "sk", .IsCurrent = true}));
  EXPECT_THAT(err.message(), StartsWith("failed to seal provider API key: "));
  EXPECT_TRUE(base::HasKind(err, connectors::kKeyUnavailableKind));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM providers WHERE is_configured = 1 OR api_key IS NOT NULL"),
            0);
  // Everything that needs no key still works.
  RZ_EXPECT_OK(no_key.SaveProvider({.ProviderID = "a", .IsCurrent = true}));
  EXPECT_EQ(CurrentCount(), 1);
}

}  // namespace
}  // namespace rezaza::database::testing

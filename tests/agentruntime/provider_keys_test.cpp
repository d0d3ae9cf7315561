// Stored provider keys, read from a real database file, standing in for a Claude sign-in.
#include "agentruntime/provider_keys.h"

#include <gtest/gtest.h>

#include "connectors/crypto.h"
#include "database/database.h"
#include "database/provider_repository.h"
#include "detector_fixture.h"
#include "testing/status_matchers.h"

namespace rezaza::agentruntime {
namespace {

class ProviderKeysTest : public testing::DetectorTest {
 protected:
  void SetUp() override {
    auto db = database::Open(db_dir_.path(), {.print = [](std::string_view) {}, .log = [](std::string_view) {}});
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
    repo_ = std::make_unique<database::ProviderRepository>(
        *db_, connectors::ConnectorKey(std::string(connectors::kConnectorKeySize, 'k')));
  }
  void TearDown() override {
    repo_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
  }
  void Store(const std::string& id, const std::string& key) {
    RZ_ASSERT_OK(repo_->SaveProvider({.ProviderID = id, .Name = id, .APIKey = key}));
  }

  rezaza::testing::TempDir db_dir_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<database::ProviderRepository> repo_;
};

TEST_F(ProviderKeysTest, CountsStoredKeysThatAreNotBlank) {
  Store("anthropic", "sk-ant-stored");
  Store("deepseek", "   ");
  Store("kimi", "sk-kimi");
  KeyLookup keys = ProviderKeyLookup(repo_.get());
  EXPECT_EQ(keys({"kimi", "claude", "anthropic", "deepseek", "unknown-provider"}),
            (std::vector<std::string>{"kimi", "anthropic"}));
  EXPECT_TRUE(ProviderKeyLookup(nullptr)({"anthropic"}).empty());
}

TEST_F(ProviderKeysTest, StoredAnthropicKeyMakesClaudeReady) {
  OnPath("claude", testing::FakeClaude("2.1.347", std::string(testing::kSignedOutJson), 1));
  Store("anthropic", "sk-ant-stored");
  auto options = Options();
  options.keys = ProviderKeyLookup(repo_.get());
  Detector detector(options);
  Status s = detector.CheckClaude(base::Background());
  EXPECT_EQ(s.ProviderKeys, std::vector<std::string>{"anthropic"});
  EXPECT_EQ(s.Auth.State, "not_logged_in");
  EXPECT_EQ(s.Auth.Method, "provider_key");
  EXPECT_TRUE(s.VersionOK);
  EXPECT_TRUE(s.Ready);
  EXPECT_TRUE(s.NextSteps.empty());
}

}  // namespace
}  // namespace rezaza::agentruntime

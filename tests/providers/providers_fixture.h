// A temporary HOME with a real database file (migrated and seeded from the catalogue) and its
// provider repository sealing keys under a test connector key.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "connectors/crypto.h"
#include "database/database.h"
#include "database/provider_repository.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::providers::testing_providers {

class ProvidersDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RZ_ASSERT_OK_AND_ASSIGN(db_, database::Open(ConfigDir(), {.print = [](std::string_view) {},
                                                              .log = [](std::string_view) {}}));
    repo_ = std::make_unique<database::ProviderRepository>(*db_, connectors::ConnectorKey(std::string(32, 'k')));
  }
  void TearDown() override {
    repo_.reset();
    if (db_) RZ_EXPECT_OK(db_->Close());
  }

  std::string ClaudeDir() const { return (home_.path() / ".claude").string(); }
  std::string ConfigDir() const { return (home_.path() / ".claude" / "rezaza").string(); }
  std::string ScriptPath() const { return (home_.path() / ".claude" / "provider-env.sh").string(); }

  // The stored models text of a row; "<none>" without one.
  std::string StoredModels(const std::string& id) {
    auto row = repo_->GetProvider(id);
    EXPECT_TRUE(row.ok()) << id;
    return row.ok() ? row->Models.value_or("<none>") : "";
  }

  rezaza::testing::TempHome home_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<database::ProviderRepository> repo_;
};

}  // namespace rezaza::providers::testing_providers

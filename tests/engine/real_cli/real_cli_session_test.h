// The fixture of the session tests that run the real Claude Code CLI against the Messages API
// stand-in: a temporary HOME with the program's database, a working folder and the offline
// CLI environment.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "database/database.h"
#include "messages_api_standin.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents::testing {

class RealCliSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(REZAZA_REAL_CLAUDE))
        << "the Claude Code CLI is not installed; run tests/sdk/claude/real_cli/install-claude-cli";
    database::OpenOptions quiet{.print = [](std::string_view) {}, .log = [](std::string_view) {}};
    auto opened = database::Open(home_.path() / ".claude" / "rezaza", quiet);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened).value();
  }
  void TearDown() override {
    if (db_) RZ_EXPECT_OK(db_->Close());
  }

  fixtures::MessagesApiStandIn api_;
  rezaza::testing::TempHome home_;
  rezaza::testing::TempDir work_;
  fixtures::ScopedOfflineCliEnv offline_{api_.base_url()};
  std::unique_ptr<database::Database> db_;
};

}  // namespace rezaza::server::agents::testing

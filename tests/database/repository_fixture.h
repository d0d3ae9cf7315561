// A real database file (see db_fixture.h) for the settings, provider, user, sign-in, second
// factor and command history repositories, with a fixed connector key and small readers of
// single stored values.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "connectors/crypto.h"
#include "database/command_stats_repository.h"
#include "database/sql/time_column.h"
#include "db_fixture.h"

namespace rezaza::database::testing {

class RepositoryTest : public DatabaseTest {
 protected:
  void TearDown() override {
    // Background statistics updates use the Database; let them finish before it closes.
    WaitForCommandStats();
    DatabaseTest::TearDown();
  }

  static connectors::ConnectorKey TestKey() {
    return connectors::ConnectorKey(std::string(connectors::kConnectorKeySize, 'k'));
  }

  void AddUser(const std::string& username) {
    RZ_ASSERT_OK(pool().Exec(
        "INSERT INTO users (username, password_hash, auth_method) VALUES (?, '', 'password')",
        username));
  }
};

}  // namespace rezaza::database::testing

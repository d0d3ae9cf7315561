// A database file brought to any point of the migration list, so a test can write the rows
// an older version left behind and then run the rest of the list over them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/migrations/migration_list.h"
#include "database/migrations/migrations.h"
#include "db_fixture.h"

namespace rezaza::database::testing {

class MigrationTest : public DatabaseTest {
 protected:
  // Opens with the whole list, its lines collected in printed_.
  void SetUp() override {
    // The counter is per process; a purge in one test must not make the next one vacuum.
    migrations::ResetOrphanCountForTesting();
    UseMigrations(migrations::MigrationList().size());
    RZ_ASSERT_OK(Reopen());
  }

  // The position (0-based) of `version` in the list.
  static std::size_t PositionOf(int version) {
    auto list = migrations::MigrationList();
    auto it = std::find_if(list.begin(), list.end(), [&](const migrations::Migration& m) { return m.version == version; });
    EXPECT_NE(it, list.end()) << version;
    return static_cast<std::size_t>(it - list.begin());
  }

  // Later openings run only the first `count` migrations of the list.
  void UseMigrations(std::size_t count) {
    options_.migrate = [this, count](sql::Pool& db) {
      return migrations::RunMigrationList(db, migrations::MigrationList().first(count), [this](std::string_view s) { printed_ += s; });
    };
  }

  // Starts again with a new file that has every migration before `version` applied.
  void StartBefore(int version) {
    if (db_) RZ_ASSERT_OK(db_->Close());
    db_.reset();
    std::filesystem::remove_all(ConfigDir());
    UseMigrations(PositionOf(version));
    RZ_ASSERT_OK(Reopen());
    printed_.clear();
  }

  // Runs what the list still has pending on the open file, collecting its lines.
  base::Status RunRest() {
    return migrations::RunMigrationList(pool(), migrations::MigrationList(), [this](std::string_view s) { printed_ += s; });
  }

  // Runs one migration of the list in a transaction of its own, as the runner would, but
  // without recording it.
  base::Status RunOnly(int version) {
    const migrations::Migration& m = migrations::MigrationList()[PositionOf(version)];
    auto tx = RZ_TRY(pool().Begin());
    RZ_TRY(m.fn(tx, [this](std::string_view s) { printed_ += s; }));
    return tx.Commit();
  }

  void Exec(const std::string& sql) {
    auto st = pool().ExecScript(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().message();
  }

  // Runs `sql` on one connection with foreign keys off, as older versions wrote rows.
  void ExecWithoutForeignKeys(const std::string& sql) {
    auto conn = pool().Acquire();
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    RZ_ASSERT_OK(conn->ExecScript("PRAGMA foreign_keys = OFF"));
    auto st = conn->ExecScript(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().message();
    RZ_ASSERT_OK(conn->ExecScript("PRAGMA foreign_keys = ON"));
  }


  // The first column of every row, as text.
  std::vector<std::string> Texts(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = pool().Query(sql);
    EXPECT_TRUE(rows.ok()) << sql;
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(row.Get<std::optional<std::string>>(0)->value_or("NULL"));
    EXPECT_TRUE(rows->Err().ok()) << sql;
    return out;
  }

  bool HasColumn(const std::string& table, const std::string& column) {
    return Count("SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name = '" + column + "'") == 1;
  }
  bool HasIndex(const std::string& name) {
    return Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'") == 1;
  }

  std::string printed_;
};

}  // namespace rezaza::database::testing

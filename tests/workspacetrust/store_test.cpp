// Trust rows written through a statement executor, as the data-repair migration writes them.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/try.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"
#include "trust_db.h"
#include "workspacetrust/store.h"

namespace rezaza::workspacetrust {
namespace {

using ::testing::HasSubstr;

class StoreTest : public ::testing::Test {
 protected:
  rezaza::testing::TempHome home_;
};

// A trust record written twice for one folder: one row, with the second call's values.
TEST_F(StoreTest, UpsertInsertsThenReplaces) {
  database::OpenOptions options;
  options.migrate = [](database::sql::Pool& db) { return database::migrations::RunMigrationList(db, database::migrations::MigrationList(), [](std::string_view) {}); };
  RZ_ASSERT_OK_AND_ASSIGN(auto db, database::Open(home_.path() / "cfg", options));
  // Upsert reaches the database only through this adapter, so the test exercises the real SQL
  // against the migrated schema.
  struct PoolExecutor final : StatementExecutor {
    explicit PoolExecutor(database::sql::Pool& p) : pool(p) {}
    base::Status Exec(std::string_view sql, std::span<const std::string> args) override {
      std::vector<database::sql::Arg> bound(args.begin(), args.end());
      // A failure leaves here with the pool's own error, which the dropped-table check at the end
      // relies on.
      RZ_TRY(pool.ExecArgs(sql, bound));
      return base::OkStatus();
    }
    // Held by reference, so db has to outlive exec.
    database::sql::Pool& pool;
  } exec(db->GetDB());

  // The null inventory makes this the call without a snapshot; the second call passes one, so the
  // snapshot check below can only be met by the replacement.
  RZ_ASSERT_OK(Upsert(exec, "/w", "v2:first", "user", nullptr));
  Inventory inv;
  inv.Path = "/w";
  inv.Fingerprint = "v2:second";
  RZ_ASSERT_OK(Upsert(exec, "/w", "v2:second", "grandfathered", &inv));
  // There is no WHERE clause, so a second row left by the second Upsert would be returned too and
  // counted.
  RZ_ASSERT_OK_AND_ASSIGN(auto rows, db->GetDB().Query("SELECT path, fingerprint, trusted_by, snapshot, trusted_at FROM trusted_workspaces"));
  int n = 0;
  for (const auto& row : rows) {
    ++n;
    std::string path, fingerprint, by, snapshot, at;
    RZ_ASSERT_OK(row.Scan(path, fingerprint, by, snapshot, at));
    EXPECT_EQ(fingerprint, "v2:second");
    EXPECT_EQ(by, "grandfathered");
    EXPECT_THAT(snapshot, HasSubstr(R"("path":"/w")"));
    // The time of the write differs on each run, so only the UTC offset at the end of the text is
    // compared.
    EXPECT_TRUE(at.ends_with("+00:00")) << at;
  }
  // The count also guards the loop: with an empty table its body would never run and its
  // expectations would pass unnoticed.
  EXPECT_EQ(n, 1);

  // A failing statement's error comes back as it is.
  RZ_ASSERT_OK(db->GetDB().ExecScript("DROP TABLE trusted_workspaces"));
  base::Status st = Upsert(exec, "/w", "v2:x", "user", nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("no such table: trusted_workspaces"));
  RZ_EXPECT_OK(db->Close());
}

}  // namespace
}  // namespace rezaza::workspacetrust

// A trust database over a real SQLite file (the program's schema and migrations), with
// switches that make the next statements fail.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/try.h"
#include "database/database.h"
#include "database/migrations/migration_list.h"
#include "database/sql/sql_error.h"
#include "workspacetrust/store.h"

namespace rezaza::workspacetrust::testing {

// Adapts a connection pool to the TrustDatabase interface. Both calls bind their text arguments
// and run on the pool unless a switch is set, in which case they return a fixed error before
// touching it. A switch stays in force until the test clears it.
class SqliteTrustDatabase final : public TrustDatabase {
 public:
  explicit SqliteTrustDatabase(database::sql::Pool& pool) : pool_(pool) {}

  base::Status Exec(std::string_view sql, std::span<const std::string> args) override {
    // Counted before the switch is read, so a call that is made to fail still adds one.
    ++execs;
    if (fail_exec) return base::Error("disk I/O error");
    std::vector<database::sql::Arg> bound(args.begin(), args.end());
    RZ_TRY(pool_.ExecArgs(sql, bound));
    return base::OkStatus();
  }

  // Has three outcomes: an error, an empty optional when no row matches, or the row's columns as
  // text in select order.
  base::Result<std::optional<std::vector<std::string>>> QueryRow(std::string_view sql,
                                                                 std::span<const std::string> args) override {
    if (fail_query) return base::Error("database is locked");
    std::vector<database::sql::Arg> bound(args.begin(), args.end());
    auto row = pool_.QueryRowArgs(sql, bound);
    if (!row.ok()) {
      // No matching row is a successful answer here, so callers can tell it from a query that
      // failed.
      if (database::sql::IsNoRows(row.error())) return std::optional<std::vector<std::string>>();
      return row.error();
    }
    std::vector<std::string> texts;
    for (int i = 0; i < row->ColumnCount(); ++i) {
      std::optional<std::string> text;
      RZ_TRY(database::sql::ConvertColumn(row->Column(i), text));
      // A column without a value becomes empty text and keeps its position: "/w" followed by a
      // missing value gives {"/w", ""}.
      texts.push_back(text.value_or(""));
    }
    return std::optional<std::vector<std::string>>(std::move(texts));
  }

  // Atomic, like the switches, so a test can read or set them while another thread is making
  // calls.
  std::atomic<int> execs{0};
  std::atomic<bool> fail_exec{false};
  std::atomic<bool> fail_query{false};

 private:
  // Not owned: the database that provides the pool must outlive this object.
  database::sql::Pool& pool_;
};

// The program's database in `dir`, every migration applied.
inline base::Result<std::unique_ptr<database::Database>> OpenTestDatabase(const std::filesystem::path& dir) {
  database::OpenOptions options;
  options.migrate = [](database::sql::Pool& db) {
    return database::migrations::RunMigrationList(db, database::migrations::MigrationList(), [](std::string_view) {});
  };
  return database::Open(dir, options);
}

}  // namespace rezaza::workspacetrust::testing

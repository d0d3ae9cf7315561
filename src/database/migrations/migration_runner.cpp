#include "database/migrations/migration_list.h"

#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "base/time_text.h"
#include "base/time_value.h"
#include "base/try.h"
#include "database/sql/pool.h"

namespace rezaza::database::migrations {
namespace {

constexpr std::string_view kCreateSchemaMigrations = R"SQL(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    description TEXT NOT NULL,
    applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
))SQL";

void printMigrationLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

base::Result<std::set<int>> appliedVersions(sql::Pool& db) {
  auto rows = RZ_TRY_WRAP(db.Query("SELECT version FROM schema_migrations"),
                          "failed to query applied migrations");
  std::set<int> applied;
  for (const auto& row : rows) {
    auto version = RZ_TRY_WRAP(row.Get<std::int64_t>(0), "failed to scan migration version");
    applied.insert(static_cast<int>(version));
  }
  RZ_TRY_WRAP(rows.Err(), "error iterating migration rows");
  return applied;
}

// Applies `m` unless another process recorded it meanwhile; returns whether it ran. The
// transaction takes the write lock at its start, not at its first write: two processes that
// open a new file at once would otherwise both read, then collide on the upgrade to a write
// lock, and one would fail its start. Holding the lock from the start makes the second wait
// (busy timeout), then find the version recorded and skip it, so no migration runs twice.
base::Result<bool> applyOne(sql::Pool& db, const Migration& m, const MigrationPrint& print) {
  auto tx = RZ_TRY_WRAP(db.Begin(sql::TxMode::kImmediate),
                        fmt::format("failed to start transaction for migration {}", m.version));
  auto recorded = RZ_TRY_WRAP(tx.QueryRow("SELECT COUNT(*) FROM schema_migrations WHERE version = ?", m.version),
                              "failed to query applied migrations");
  if (RZ_TRY_WRAP(recorded.Get<std::int64_t>(0), "failed to scan migration version") > 0) {
    (void)tx.Rollback();
    return false;
  }
  if (auto st = m.fn(tx, print); !st) {
    (void)tx.Rollback();
    return base::Wrap(st.error(), fmt::format("failed to run migration {} ({})", m.version, m.description));
  }
  auto record = tx.Exec("INSERT INTO schema_migrations (version, description, applied_at) VALUES (?, ?, ?)",
                        m.version, m.description, base::FormatStoredTime(base::Time::Now()));
  if (!record) {
    (void)tx.Rollback();
    return base::Wrap(record.error(), fmt::format("failed to record migration {}", m.version));
  }
  RZ_TRY_WRAP(tx.Commit(), fmt::format("failed to commit migration {}", m.version));
  print(fmt::format("✓ Applied migration {}: {}\n", m.version, m.description));
  return true;
}

}  // namespace

base::Status RunMigrationList(sql::Pool& db, std::span<const Migration> list, const MigrationPrint& print) {
  const MigrationPrint& out = print ? print : MigrationPrint(printMigrationLine);
  RZ_TRY_WRAP(db.ExecScript(kCreateSchemaMigrations), "failed to create schema_migrations table");
  const std::set<int> applied = RZ_TRY(appliedVersions(db));
  for (const Migration& m : list) {
    if (applied.contains(m.version)) continue;
    (void)RZ_TRY(applyOne(db, m, out));
  }
  return base::OkStatus();
}

}  // namespace rezaza::database::migrations

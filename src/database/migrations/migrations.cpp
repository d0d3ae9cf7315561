#include "database/migrations/migrations.h"

#include <atomic>

#include "database/migrations/migration_list.h"
#include "database/sql/pool.h"

namespace rezaza::database::migrations {
namespace {

std::atomic<std::int64_t> g_orphan_count{0};

}  // namespace

base::Status runMigrations(sql::Pool& db) { return RunMigrationList(db, MigrationList()); }

std::int64_t OrphanCount() { return g_orphan_count.load(); }
void AddOrphanCount(std::int64_t rows) { g_orphan_count.fetch_add(rows); }
void ResetOrphanCountForTesting() { g_orphan_count.store(0); }

}  // namespace rezaza::database::migrations

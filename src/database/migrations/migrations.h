// The numbered schema migrations that bring a file of any age to the current schema. They run
// at every opening of the file, right after the base schema, before the file is handed to
// anyone else.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace rezaza::database::sql {
class Pool;
}  // namespace rezaza::database::sql

namespace rezaza::database::migrations {

// Applies, in list order, every migration the file has not recorded yet, each in its own
// transaction. The first failure is returned; the migrations before it stay applied.
base::Status runMigrations(sql::Pool& db);

// Rows deleted by the orphan purge in this process (0 at start). The purge adds to it; the
// start-up reads it after the migrations to decide on a vacuum. Safe from any thread.
std::int64_t OrphanCount();
void AddOrphanCount(std::int64_t rows);
void ResetOrphanCountForTesting();

}  // namespace rezaza::database::migrations

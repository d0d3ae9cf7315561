// Start-up maintenance of the file (internal to database.cpp): the one-time compaction after a
// large orphan purge, and file sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace rezaza::database::sql {
class Pool;
}  // namespace rezaza::database::sql

namespace rezaza::database {

// Orphan purges larger than this (10001 rows or more) compact the file at start-up.
inline constexpr std::int64_t kVacuumOrphanThreshold = 10000;
// An existing file larger than this many whole MiB (101 MiB or more) is checkpointed.
inline constexpr std::int64_t kCheckpointThresholdMiB = 100;
inline constexpr std::int64_t kBytesPerMiB = 1048576;

// The size of the file at `path` in bytes; 0 when it cannot be examined.
std::int64_t fileSize(const std::string& path);

// Compacts the file on one dedicated connection with temporary storage in files, then
// truncates the write-ahead log; the connection goes back with temporary storage in memory.
// Failures are only written to `log`.
void vacuumDatabase(sql::Pool& db, const std::string& path, std::int64_t orphans,
                    const std::function<void(std::string_view)>& log);

}  // namespace rezaza::database

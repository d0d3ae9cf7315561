#include "database/maintenance.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "database/sql/pool.h"

namespace rezaza::database {

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

void vacuumDatabase(sql::Pool& db, const std::string& path, std::int64_t orphans,
                    const std::function<void(std::string_view)>& log) {
  auto sizeMiB = [&] { return (fileSize(path) + fileSize(path + "-wal")) / kBytesPerMiB; };
  std::int64_t before = sizeMiB();
  log(fmt::format("Vacuuming database after removing {} orphaned rows ({} MB)...", orphans, before));

  // Temporary storage is a per-connection setting, so the vacuum gets a connection of its own.
  auto conn = db.Acquire();
  if (!conn) {
    log(fmt::format("Warning: vacuum skipped: {}", conn.error()));
    return;
  }
  if (auto st = conn->ExecScript("PRAGMA temp_store = FILE"); !st) {
    log(fmt::format("Warning: vacuum skipped: {}", st.error()));
    return;
  }
  struct Restore {
    sql::Conn& c;
    // The connection must go back to the pool with its normal setting, before it is released.
    ~Restore() {
      (void)c.ExecScript("PRAGMA temp_store = MEMORY");
      c.Close();
    }
  } restore{*conn};

  if (auto st = conn->ExecScript("VACUUM"); !st) {
    log(fmt::format("Warning: vacuum failed: {}", st.error()));
    return;
  }
  if (auto st = conn->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)"); !st) {
    log(fmt::format("Warning: WAL checkpoint after vacuum failed: {}", st.error()));
  }
  log(fmt::format("Vacuum complete: {} MB -> {} MB", before, sizeMiB()));
}

}  // namespace rezaza::database

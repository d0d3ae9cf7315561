// The database of the system: one SQLite file, `rezaza.db`, in the configuration folder,
// shared by the desktop process and every tool-server child it starts. `Initialize` opens it
// once per process, applies the base schema and the migrations, and publishes the handle
// that every repository and the components with their own tables use.
//
//   auto* db = RZ_TRY_WRAP(database::Initialize(config_dir), "failed to initialize database");
//   { auto lock = db->ReadLock(); auto rows = RZ_TRY(db->GetDB().Query(...)); ... }
//
// Threads: every member is safe from any thread. `mu()` orders the process's own work on
// the file: Close and Vacuum take it exclusively, HealthCheck and Stats shared; repositories
// take it shared for reads and exclusively for writes, from their first statement until the
// result (rows included) is complete, and never call another locking operation meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/rw_mutex.h"
#include "database/sql/pool.h"

namespace rezaza::database {

// The handle of the open file.
class Database {
 public:
  Database(sql::Pool db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}
  // Closes the pool if Close did not.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The connection pool, for callers that run their own statements.
  sql::Pool& GetDB() { return db_; }
  // The file's full path: the configuration folder joined with "rezaza.db".
  const std::string& Path() const { return path_; }

  // The reader/writer lock of the handle (see the header comment); it does not guard the
  // pool, which is safe by itself.
  // A waiting writer goes ahead of new readers, so reads cannot starve writes.
  base::RWMutex& mu() const { return mu_; }
  std::shared_lock<base::RWMutex> ReadLock() const { return std::shared_lock(mu_); }
  std::unique_lock<base::RWMutex> WriteLock() const { return std::unique_lock(mu_); }

  // Closes the pool under the exclusive lock and returns its close error; with no pool, OK.
  base::Status Close();
  // Under the shared lock: opens or reuses one connection. Errors: "database not
  // initialized" with no pool, otherwise that of the opening ("sql: database is closed"
  // after Close).
  base::Status HealthCheck();
  // Under the shared lock: "shell_commands_count", "claude_commands_count",
  // "command_stats_count" (row counts) and "db_size_bytes" (size of the main file only,
  // absent when it cannot be examined). A failed count fails the whole call with
  // "failed to get count for <table>: <cause>".
  base::Result<std::map<std::string, std::int64_t>> Stats();
  // Under the exclusive lock: rebuilds the file and empties the write-ahead log.
  // Errors: "database not initialized", "failed to vacuum database: %w",
  // "failed to checkpoint WAL after vacuum: %w".
  base::Status Vacuum();

 private:
  sql::Pool db_;
  std::string path_;
  mutable base::RWMutex mu_;
};

// The connection string of the file at `path`: the path, "?" and
// "_foreign_keys=on&_journal_mode=WAL&_synchronous=NORMAL&_busy_timeout=5000&_cache_size=-64000".
std::string DSN(std::string_view path);

// Where the start-up writes its lines, and what it runs as migrations; the defaults are
// those of the program (standard output, the process's line logger on standard error, and
// runMigrations). Tests replace them.
struct OpenOptions {
  std::function<base::Status(sql::Pool&)> migrate;
  std::function<void(std::string_view)> print;  // standard output lines, "\n" included
  std::function<void(std::string_view)> log;    // logger lines, without "\n"
};

// Opens the file in `config_dir` without publishing it: creates the folder (mode 0755, with
// parents), opens the pool, gives a new file mode 0600 (and an existing one readable by
// others too), runs the base schema, the migrations, the vacuum after a large orphan purge
// and the checkpoint of a large file, and sets the -wal and -shm files to 0600. Errors:
// "failed to create data directory: %w", "failed to open database: %w", "failed to ping
// database: %w", "failed to set database file permissions: %w", "failed to execute schema:
// %w", "failed to run migrations: %w"; on any of them no pool stays open.
base::Result<std::unique_ptr<Database>> Open(const std::filesystem::path& config_dir,
                                             const OpenOptions& options = {});

// The process-wide handle: opens the file (as Open) on the first successful call and returns
// the same handle on every later one, whatever folder they name. Concurrent first calls
// make one handle. A failed call leaves no handle, so the next one starts again.
base::Result<Database*> Initialize(const std::filesystem::path& config_dir);
// The published handle, or null before the first successful Initialize.
Database* Instance();
// Closes and forgets the published handle, so a test can Initialize again.
void ResetInstanceForTesting();

}  // namespace rezaza::database

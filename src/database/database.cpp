#include "database/database.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/files.h"
#include "base/os_error.h"
#include "base/try.h"
#include "database/maintenance.h"
#include "database/migrations/migrations.h"
#include "database/migrations/schema.h"
#include "database/sql/sql_error.h"

namespace rezaza::database {
namespace {

constexpr std::string_view kFileName = "rezaza.db";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kCountedTables[] = {"shell_commands", "claude_commands", "command_stats"};

base::Error notInitialized() { return base::Error("database not initialized"); }

base::Status setMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::PathError("chmod", path, errno);
  return base::OkStatus();
}

void printToStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The process's plain line logger: a date and time, a blank and the line, on standard error.
void logToStderr(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string text = fmt::format("{} {}\n", stamp, line);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Runs the base schema. Two processes that open a new file at once create the same tables
// side by side, and a statement compiled before the other one changed the schema can fail
// with "database schema has changed". Every statement of the text is idempotent, so running
// the text again is safe and finishes the work.
base::Status applySchema(sql::Pool& pool) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    base::Status st = pool.ExecScript(migrations::kBaseSchema);
    if (st || attempt == kAttempts) return st;
    auto code = sql::SqliteCode(st.error());
    if (!code || code->code != SQLITE_SCHEMA) return st;
  }
}

// Runs on every new connection after the DSN's settings.
base::Status setUpConnection(sql::Querier& conn) { return conn.ExecScript("PRAGMA temp_store = MEMORY"); }

std::mutex g_create_mu;
std::atomic<Database*> g_instance{nullptr};

}  // namespace

std::string DSN(std::string_view path) {
  return fmt::format(
      "{}?_foreign_keys=on&_journal_mode=WAL&_synchronous=NORMAL&_busy_timeout=5000&_cache_size=-64000",
      path);
}

base::Result<std::unique_ptr<Database>> Open(const std::filesystem::path& config_dir,
                                             const OpenOptions& options) {
  const auto& print = options.print ? options.print : printToStdout;
  const auto& log = options.log ? options.log : logToStderr;

  const std::string dir = config_dir.string();
  RZ_TRY_WRAP(base::MkdirAll(dir, kFolderMode), "failed to create data directory");
  const std::string path = (config_dir / kFileName).lexically_normal().string();

  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;

  sql::Pool pool = RZ_TRY_WRAP(sql::Pool::Open(DSN(path), setUpConnection), "failed to open database");
  // Every failure from here on must leave no pool open.
  auto fail = [&pool](const base::Error& err, std::string_view context) -> base::Error {
    (void)pool.Close();
    return base::Wrap(err, context);
  };

  if (auto st = pool.Ping(); !st) return fail(st.error(), "failed to ping database");
  if (!existed) {
    if (auto st = setMode(path, kFileMode); !st) {
      return fail(st.error(), "failed to set database file permissions");
    }
  } else if ((before.st_mode & 0077) != 0) {
    // The file holds transcripts and sign-in data: a file that others can read (left by an
    // older version or a copy) is made private like a new one. This is a repair, so a
    // failure does not stop the start-up.
    (void)setMode(path, kFileMode);
  }
  if (auto st = applySchema(pool); !st) return fail(st.error(), "failed to execute schema");
  auto migrate = options.migrate ? options.migrate : migrations::runMigrations;
  if (auto st = migrate(pool); !st) return fail(st.error(), "failed to run migrations");

  if (std::int64_t orphans = migrations::OrphanCount(); orphans > kVacuumOrphanThreshold) {
    vacuumDatabase(pool, path, orphans, log);
  }
  if (existed) {
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0) {
      std::int64_t mib = static_cast<std::int64_t>(now.st_size) / kBytesPerMiB;
      if (mib > kCheckpointThresholdMiB) {
        print(fmt::format("⚡ Database is {}MB, running WAL checkpoint...\n", mib));
        (void)pool.ExecScript("PRAGMA wal_checkpoint(TRUNCATE)");
      }
    }
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string side = path + suffix;
    struct stat st {};
    if (::stat(side.c_str(), &st) == 0) (void)setMode(side, kFileMode);
  }
  return std::make_unique<Database>(std::move(pool), path);
}

base::Result<Database*> Initialize(const std::filesystem::path& config_dir) {
  std::lock_guard lock(g_create_mu);
  if (Database* db = g_instance.load()) return db;
  auto db = RZ_TRY(Open(config_dir));
  // The handle lives for the rest of the process: it is never destroyed, so a component that
  // still runs while the process exits never sees it go away.
  Database* published = db.release();
  g_instance.store(published);
  return published;
}

Database* Instance() { return g_instance.load(); }

void ResetInstanceForTesting() {
  std::lock_guard lock(g_create_mu);
  delete g_instance.exchange(nullptr);
}

Database::~Database() { (void)db_.Close(); }

base::Status Database::Close() {
  std::unique_lock lock(mu_);
  if (!db_.valid()) return base::OkStatus();
  return db_.Close();
}

base::Status Database::HealthCheck() {
  std::shared_lock lock(mu_);
  if (!db_.valid()) return notInitialized();
  return db_.Ping();
}

base::Result<std::map<std::string, std::int64_t>> Database::Stats() {
  std::shared_lock lock(mu_);
  if (!db_.valid()) return notInitialized();
  std::map<std::string, std::int64_t> stats;
  for (std::string_view table : kCountedTables) {
    // The table names are the fixed list above, never caller input.
    auto count = db_.QueryRow(fmt::format("SELECT COUNT(*) FROM {}", table));
    std::int64_t n = 0;
    base::Status read = count ? count->Scan(n) : base::Status(count.error());
    if (!read) return base::Wrap(read.error(), fmt::format("failed to get count for {}", table));
    stats[fmt::format("{}_count", table)] = n;
  }
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) stats["db_size_bytes"] = static_cast<std::int64_t>(st.st_size);
  return stats;
}

base::Status Database::Vacuum() {
  std::unique_lock lock(mu_);
  if (!db_.valid()) return notInitialized();
  RZ_TRY_WRAP(db_.ExecScript("VACUUM"), "failed to vacuum database");
  RZ_TRY_WRAP(db_.ExecScript("PRAGMA wal_checkpoint(TRUNCATE)"), "failed to checkpoint WAL after vacuum");
  return base::OkStatus();
}

}  // namespace rezaza::database

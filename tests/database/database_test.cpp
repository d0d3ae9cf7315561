// Opening the file: folder and file modes, connection settings, the start-up order, the
// process-wide handle and the maintenance calls.
#include "database/database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/migrations/migrations.h"
#include "db_fixture.h"

namespace rezaza::database::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Keeps the umask at the usual 022 so that folder modes are predictable.
class UmaskGuard {
 public:
  // umask() sets the new mask and returns the previous one, which the destructor puts back because
  // the mask applies to the whole process.
  UmaskGuard() : old_(::umask(022)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Opens the database as DatabaseTest does, but collects what opening prints and logs. The orphan
// count outlives a single handle, so it is reset before and after each test to keep one test's
// count from triggering a vacuum in another.
class OpenTest : public DatabaseTest {
 protected:
  void SetUp() override {
    migrations::ResetOrphanCountForTesting();
    // The callbacks have to be in place before the base SetUp, which passes options_ to the first
    // Open.
    options_.print = [this](std::string_view s) { printed_ += s; };
    options_.log = [this](std::string_view s) { logged_.emplace_back(s); };
    DatabaseTest::SetUp();
  }
  void TearDown() override {
    DatabaseTest::TearDown();
    migrations::ResetOrphanCountForTesting();
  }

  // As a member, the guard is already in force when SetUp opens the database for the first time.
  UmaskGuard umask_;
  std::string printed_;
  std::vector<std::string> logged_;
};

TEST_F(OpenTest, NewFileInEmptyHomeGetsItsModes) {
  EXPECT_EQ(ModeOf(home_.path() / ".claude"), 0755);
  EXPECT_EQ(ModeOf(ConfigDir()), 0755);
  // A mask of 022 would still let others read a file, for example with 0644, so 0600 has to come
  // from the opening code.
  EXPECT_EQ(ModeOf(DbPath()), 0600);
  EXPECT_EQ(db_->Path(), DbPath().string());
  // In WAL mode these two files lie beside the database while it is open, and the log can hold the
  // same rows, so they need the same mode.
  for (const char* side : {"rezaza.db-wal", "rezaza.db-shm"}) {
    EXPECT_EQ(ModeOf(ConfigDir() / side), 0600) << side;
  }
}

TEST_F(OpenTest, ExistingFileReadableByOthersIsMadePrivate) {
  // A second pool keeps the -wal and -shm files alive across the reopen.
  sql::Pool other = sql::Pool::Open(sql::ConnectionSettings{.path = DbPath().string()});
  RZ_ASSERT_OK_AND_ASSIGN(auto held, other.Acquire());
  // Reading through this connection brings the side files into use. As it stays open, the close
  // inside Reopen is not the last one and SQLite does not delete them.
  RZ_ASSERT_OK(held.Exec("SELECT COUNT(*) FROM user_settings"));
  for (const char* name : {"rezaza.db", "rezaza.db-wal", "rezaza.db-shm"}) {
    ASSERT_EQ(::chmod((ConfigDir() / name).c_str(), 0644), 0) << name;
  }
  RZ_ASSERT_OK(Reopen());
  for (const char* name : {"rezaza.db", "rezaza.db-wal", "rezaza.db-shm"}) {
    EXPECT_EQ(ModeOf(ConfigDir() / name), 0600) << name;
  }
  held.Close();
  RZ_ASSERT_OK(other.Close());
}

TEST_F(OpenTest, EveryPooledConnectionHasTheSettings) {
  // A negative cache size is counted in KiB, so -64000 means 64000 KiB. The temp_store setting is
  // not part of this string, yet it is expected on the connections below.
  EXPECT_EQ(DSN("/d/rezaza.db"),
            "/d/rezaza.db?_foreign_keys=on&_journal_mode=WAL&_synchronous=NORMAL&_busy_timeout=5000&_cache_size=-64000");
  // Held at once, these are four distinct connections.
  std::vector<sql::Conn> conns;
  for (int i = 0; i < 4; ++i) {
    RZ_ASSERT_OK_AND_ASSIGN(auto c, pool().Acquire());
    conns.push_back(std::move(c));
  }
  struct Pragma { const char* name; std::string want; };
  // SQLite reports these settings as numbers: synchronous 1 is NORMAL and temp_store 2 is memory.
  const Pragma pragmas[] = {{"foreign_keys", "1"}, {"journal_mode", "wal"}, {"synchronous", "1"},
                            {"busy_timeout", "5000"}, {"cache_size", "-64000"}, {"temp_store", "2"}};
  // Settings such as foreign_keys and busy_timeout belong to a single connection, so checking one
  // of them would say nothing about the others.
  for (std::size_t i = 0; i < conns.size(); ++i) {
    for (const auto& p : pragmas) {
      RZ_ASSERT_OK_AND_ASSIGN(auto row, conns[i].QueryRow(std::string("PRAGMA ") + p.name));
      EXPECT_EQ(row.Get<std::string>(0).value(), p.want) << "connection " << i << " " << p.name;
    }
  }
}

TEST_F(OpenTest, MigrationsRunAfterTheSchemaAndBeforeTheHandleExists) {
  int calls = 0;
  // The callback gets the pool itself, as there is no Database object yet. It expects the five
  // settings rows, and its error would make Reopen fail.
  options_.migrate = [&](sql::Pool& db) -> base::Status {
    ++calls;
    auto row = RZ_TRY(db.QueryRow("SELECT COUNT(*) FROM user_settings"));
    if (RZ_TRY(row.Get<std::int64_t>(0)) != 5) return base::Error("schema not applied yet");
    return base::OkStatus();
  };
  RZ_ASSERT_OK(Reopen());
  // The open in SetUp ran before this callback was installed, so only the reopen is counted.
  EXPECT_EQ(calls, 1);
}

TEST_F(OpenTest, FailedMigrationFailsTheOpenAndClosesThePool) {
  // Closed by hand because the test needs the result of Open itself; with db_ empty, TearDown has
  // nothing to close.
  RZ_ASSERT_OK(db_->Close());
  db_.reset();
  options_.migrate = [](sql::Pool&) -> base::Status { return base::Error("migration 3 broke"); };
  auto opened = Open(ConfigDir(), options_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "failed to run migrations: migration 3 broke");
  // The last connection to close removes the write-ahead log: none is left open.
  EXPECT_FALSE(fs::exists(ConfigDir() / "rezaza.db-wal"));
}

TEST_F(OpenTest, VacuumOnlyAfterMoreThanTenThousandOrphans) {
  struct Case { std::int64_t orphans; bool vacuums; };
  for (auto [orphans, vacuums] : {Case{10000, false}, Case{10001, true}}) {
    // Each case starts from zero, so that the 10000 of the first cannot carry over into the
    // second, whose log line must name exactly 10001.
    migrations::ResetOrphanCountForTesting();
    logged_.clear();
    options_.migrate = [orphans](sql::Pool&) {
      migrations::AddOrphanCount(orphans);
      return base::OkStatus();
    };
    RZ_ASSERT_OK(Reopen());
    if (!vacuums) {
      EXPECT_THAT(logged_, ElementsAre()) << orphans;
      continue;
    }
    // One line comes before the vacuum and one after it. Both are matched in part, since the rest
    // of the text is not fixed here.
    ASSERT_EQ(logged_.size(), 2u);
    EXPECT_THAT(logged_[0], HasSubstr("Vacuuming database after removing 10001 orphaned rows ("));
    EXPECT_THAT(logged_[1], HasSubstr("Vacuum complete: "));
    // The vacuum's connection went back to the pool with temporary storage in memory.
    RZ_ASSERT_OK_AND_ASSIGN(auto conn, pool().Acquire());
    RZ_ASSERT_OK_AND_ASSIGN(auto row, conn.QueryRow("PRAGMA temp_store"));
    EXPECT_EQ(row.Get<int>(0).value(), 2);
  }
}

TEST_F(OpenTest, LargeExistingFileIsCheckpointedAtStart) {
  struct Case { std::uintmax_t size; const char* want; };
  // This is 105906176 bytes. One byte less is only 100 whole MiB and prints nothing, while the
  // exact size prints 101MB.
  constexpr std::uintmax_t k101MiB = 101ull * 1048576;
  for (auto [size, want] : {Case{k101MiB - 1, ""},
                            Case{k101MiB, "⚡ Database is 101MB, running WAL checkpoint...\n"}}) {
    // The file is closed first so that this handle does not have it open while its size changes.
    RZ_ASSERT_OK(db_->Close());
    db_.reset();
    // Zeros past the pages SQLite counts in its header are ignored by it; sparse, so cheap.
    fs::resize_file(DbPath(), size);
    // Printed text accumulates, so the output of earlier opens has to be dropped.
    printed_.clear();
    RZ_ASSERT_OK(Reopen());
    EXPECT_EQ(printed_, want) << size;
  }
}

TEST_F(OpenTest, UnusableFolderFailsWithoutHandle) {
  // A regular file stands where a parent folder is needed. The error names this file, not the
  // folder below it that was asked for.
  auto blocker = home_.path() / "file";
  { std::ofstream(blocker) << "x"; }
  auto opened = Open(blocker / "rezaza", options_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(),
            "failed to create data directory: mkdir " + blocker.string() + ": not a directory");
}

TEST_F(OpenTest, HealthCheckStatsAndVacuum) {
  RZ_EXPECT_OK(db_->HealthCheck());
  // Two rows in just one of the counted tables show that the counts are not mixed up.
  RZ_ASSERT_OK(pool().Exec("INSERT INTO shell_commands (conversation_id, command) VALUES (?, ?), (?, ?)",
                           "s1", "ls", "s1", "pwd"));
  RZ_ASSERT_OK_AND_ASSIGN(auto stats, db_->Stats());
  EXPECT_EQ(stats["shell_commands_count"], 2);
  EXPECT_EQ(stats["claude_commands_count"], 0);
  EXPECT_EQ(stats["command_stats_count"], 0);
  // The size is that of the main file alone, without the write-ahead log.
  EXPECT_EQ(stats["db_size_bytes"], static_cast<std::int64_t>(fs::file_size(DbPath())));
  EXPECT_EQ(stats.size(), 4u);

  RZ_ASSERT_OK(db_->Vacuum());
  // The log file still exists because the handle is open, but the vacuum has left it empty.
  EXPECT_EQ(fs::file_size(ConfigDir() / "rezaza.db-wal"), 0u);

  // One table that cannot be counted fails the whole call, and the error names it.
  RZ_ASSERT_OK(pool().Exec("DROP TABLE command_stats"));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, db_->Stats());
  EXPECT_EQ(err.message(), "failed to get count for command_stats: no such table: command_stats");

  RZ_ASSERT_OK(db_->Close());
  RZ_ASSERT_ERROR_AND_ASSIGN(auto closed, db_->HealthCheck());
  EXPECT_EQ(closed.message(), "sql: database is closed");

  // A handle over a default pool reports "not initialized", which differs from the error after
  // Close. Closing it still succeeds.
  Database none(sql::Pool(), "");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto uninit, none.HealthCheck());
  EXPECT_EQ(uninit.message(), "database not initialized");
  RZ_EXPECT_OK(none.Close());
  RZ_ASSERT_ERROR_AND_ASSIGN(auto no_vacuum, none.Vacuum());
  EXPECT_EQ(no_vacuum.message(), "database not initialized");
}

// Does not build on DatabaseTest, since these tests need Initialize to make the first handle. The
// handle is shared by the process, so TearDown drops it, while home_ still exists, to let the next
// test start without one.
class InitializeTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetInstanceForTesting(); }
  rezaza::testing::TempHome home_;
};

TEST_F(InitializeTest, OneHandlePerProcessWhateverTheFolder) {
  EXPECT_EQ(Instance(), nullptr);
  // Each thread writes its own slot, so the vector needs no lock.
  std::vector<Database*> got(8, nullptr);
  {
    // The threads are joined when this vector leaves the block, so all slots are final before they
    // are read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The index is captured by value, because the loop goes on changing it while the threads
      // run.
      threads.emplace_back([&, i] {
        auto db = Initialize(home_.path() / ("dir" + std::to_string(i)));
        if (db) got[i] = *db;
      });
    }
  }
  ASSERT_NE(got[0], nullptr);
  // Eight threads asked for eight different folders; whichever came first, all must hold the same
  // pointer.
  for (auto* db : got) EXPECT_EQ(db, got[0]);
  EXPECT_EQ(Instance(), got[0]);
  RZ_ASSERT_OK_AND_ASSIGN(auto again, Initialize(home_.path() / "elsewhere"));
  EXPECT_EQ(again, got[0]);
  // Once a handle exists the folder argument has no effect, so the folder is not even created.
  EXPECT_FALSE(fs::exists(home_.path() / "elsewhere"));
}

TEST_F(InitializeTest, FailureLeavesNoHandleAndALaterCallStartsAgain) {
  auto blocker = home_.path() / "blocker";
  { std::ofstream(blocker) << "x"; }
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, Initialize(blocker / "rezaza"));
  EXPECT_THAT(err.message(), HasSubstr("failed to create data directory"));
  EXPECT_EQ(Instance(), nullptr);
  // The failed attempt must not be remembered: this call opens the database as if it were the
  // first.
  RZ_ASSERT_OK_AND_ASSIGN(auto db, Initialize(home_.path() / "good"));
  EXPECT_EQ(Instance(), db);
}

}  // namespace
}  // namespace rezaza::database::testing

// The statement API over a real file: binding, reading, transactions and the pool.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include "base/try.h"
#include "database/database.h"
#include "database/sql/pool.h"
#include "database/sql/sql_error.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::database {
namespace {

using ::testing::HasSubstr;

class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = sql::Pool::Open(sql::ConnectionSettings{.path = (dir_.path() / "t.db").string()});
    RZ_ASSERT_OK(pool_.ExecScript(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL, flag BOOLEAN,"
        " note TEXT, data BLOB)"));
  }
  void TearDown() override { RZ_EXPECT_OK(pool_.Close()); }

  template <class T>
  static base::Status ReadAs(const sql::Row& r, int i) {
    auto v = r.Get<T>(i);
    if (!v) return v.error();
    return base::OkStatus();
  }

  std::int64_t CountRows() {
    auto row = pool_.QueryRow("SELECT COUNT(*) FROM t");
    if (!row) return -1;
    auto n = row->Get<std::int64_t>(0);
    return n ? *n : -1;
  }

  rezaza::testing::TempDir dir_;
  sql::Pool pool_;
};

TEST_F(StatementTest, BindsEveryKindAndReadsItBack) {
  const std::vector<std::uint8_t> bytes{0, 1, 254, 255};
  RZ_ASSERT_OK_AND_ASSIGN(auto res, pool_.Exec("INSERT INTO t (id, name, score, flag, note, data)"
                                               " VALUES (?, ?, ?, ?, ?, ?)",
                                               7, std::string("seven"), 0.5, true, std::nullopt,
                                               sql::Blob{bytes}));
  EXPECT_EQ(res.rows_affected, 1);
  EXPECT_EQ(res.last_insert_id, 7);

  RZ_ASSERT_OK_AND_ASSIGN(auto row, pool_.QueryRow("SELECT id, name, score, flag, note, data,"
                                                   " typeof(note), typeof(data) FROM t WHERE id = ?",
                                                   std::int64_t{7}));
  std::int64_t id = 0;
  std::string name, note_type, data_type;
  double score = 0;
  bool flag = false;
  std::optional<std::string> note = "stale";
  std::vector<std::uint8_t> data;
  RZ_ASSERT_OK(row.Scan(id, name, score, flag, note, data, note_type, data_type));
  EXPECT_EQ(id, 7);
  EXPECT_EQ(name, "seven");
  EXPECT_EQ(score, 0.5);
  EXPECT_TRUE(flag);
  EXPECT_EQ(note, std::nullopt);
  EXPECT_EQ(data, bytes);
  EXPECT_EQ(note_type, "null");
  EXPECT_EQ(data_type, "blob");
}

TEST_F(StatementTest, EmptyTextIsStoredAsTextNotNull) {
  std::string empty;
  std::string_view no_view;
  RZ_ASSERT_OK(pool_.Exec("INSERT INTO t (id, name, note) VALUES (1, ?, ?)", empty, no_view));
  RZ_ASSERT_OK_AND_ASSIGN(auto row, pool_.QueryRow("SELECT typeof(name), typeof(note) FROM t"));
  std::string a, b;
  RZ_ASSERT_OK(row.Scan(a, b));
  EXPECT_EQ(a, "text");
  EXPECT_EQ(b, "text");
}

TEST_F(StatementTest, ColumnConversions) {
  struct Case {
    const char* sql;
    std::function<base::Status(const sql::Row&)> check;
  };
  auto want = [](auto got, auto expected) -> base::Status {
    if (!got) return got.error();
    if (*got != expected) return base::Error("unexpected value");
    return base::OkStatus();
  };
  const Case cases[] = {
      {"SELECT 42", [&](const sql::Row& r) { return want(r.Get<std::string>(0), std::string("42")); }},
      {"SELECT 2", [&](const sql::Row& r) { return want(r.Get<bool>(0), true); }},
      {"SELECT 0", [&](const sql::Row& r) { return want(r.Get<bool>(0), false); }},
      {"SELECT -1", [&](const sql::Row& r) { return want(r.Get<bool>(0), false); }},
      {"SELECT '17'", [&](const sql::Row& r) { return want(r.Get<std::int64_t>(0), std::int64_t{17}); }},
      {"SELECT 3", [&](const sql::Row& r) { return want(r.Get<double>(0), 3.0); }},
      {"SELECT 5000000000", [&](const sql::Row& r) { return want(r.Get<std::int64_t>(0), std::int64_t{5000000000}); }},
      {"SELECT NULL", [&](const sql::Row& r) { return want(r.Get<std::optional<int>>(0), std::optional<int>()); }},
      {"SELECT 'x'", [&](const sql::Row& r) { return want(r.Get<std::optional<std::string>>(0), std::optional<std::string>("x")); }},
  };
  for (const auto& c : cases) {
    RZ_ASSERT_OK_AND_ASSIGN(auto row, pool_.QueryRow(c.sql));
    auto status = c.check(row);
    EXPECT_TRUE(status.ok()) << c.sql << ": " << (status ? "" : status.error().message());
  }
}

TEST_F(StatementTest, ConversionErrorsNameTheColumn) {
  struct Case {
    const char* sql;
    std::function<base::Status(const sql::Row&)> read;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT NULL AS note", [](const sql::Row& r) { return ReadAs<std::string>(r, 0); },
       "sql: Scan error on column index 0, name \"note\": converting NULL to string is unsupported"},
      {"SELECT '17x' AS n", [](const sql::Row& r) { return ReadAs<std::int64_t>(r, 0); },
       "invalid syntax"},
      {"SELECT 5000000000 AS n", [](const sql::Row& r) { return ReadAs<int>(r, 0); },
       "out of range for int"},
      {"SELECT 1 AS a, 2 AS b", [](const sql::Row& r) { std::int64_t a = 0; return r.Scan(a); },
       "sql: expected 2 destination arguments in Scan, not 1"},
      {"SELECT 1", [](const sql::Row& r) { return ReadAs<std::int64_t>(r, 3); },
       "sql: column index 3 out of range"},
  };
  for (const auto& c : cases) {
    RZ_ASSERT_OK_AND_ASSIGN(auto row, pool_.QueryRow(c.sql));
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, c.read(row));
    EXPECT_THAT(err.message(), HasSubstr(c.want)) << c.sql;
  }
}

TEST_F(StatementTest, ArgumentCountMustMatchAndNothingRunsOtherwise) {
  RZ_ASSERT_ERROR_AND_ASSIGN(auto few, pool_.Exec("INSERT INTO t (id, name) VALUES (?, ?)", 1));
  EXPECT_EQ(few.message(), "sql: expected 2 arguments, got 1");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto many, pool_.Exec("INSERT INTO t (id, name) VALUES (?, ?)", 1, "a", "b"));
  EXPECT_EQ(many.message(), "sql: expected 2 arguments, got 3");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto query, pool_.QueryRow("SELECT name FROM t WHERE id = ?"));
  EXPECT_EQ(query.message(), "sql: expected 1 arguments, got 0");
  EXPECT_EQ(CountRows(), 0);
}

TEST_F(StatementTest, CallerTextNeverBecomesSql) {
  const std::string hostile = "x'); DROP TABLE t; --";
  RZ_ASSERT_OK(pool_.Exec("INSERT INTO t (id, name) VALUES (1, ?)", hostile));
  RZ_ASSERT_OK_AND_ASSIGN(auto row, pool_.QueryRow("SELECT name FROM t WHERE name = ?", hostile));
  EXPECT_EQ(row.Get<std::string>(0).value(), hostile);
}

TEST_F(StatementTest, MissingRowIsTheNoRowsError) {
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, pool_.QueryRow("SELECT name FROM t WHERE id = ?", 99));
  EXPECT_TRUE(sql::IsNoRows(err));
  EXPECT_EQ(err.message(), "sql: no rows in result set");
  EXPECT_TRUE(sql::IsNoRows(base::Wrap(err, "failed to load")));
}

// A write read through QueryRow (INSERT ... RETURNING) is complete only when its statement
// ends; a refusal that comes then (here a deferred foreign key) must reach the caller, in a
// transaction as well as on the pool.
TEST_F(StatementTest, WriteReadThroughQueryRowReportsTheRefusalAtItsEnd) {
  RZ_ASSERT_OK(pool_.ExecScript(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (id INTEGER PRIMARY KEY,"
      " parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  constexpr const char* kInsert = "INSERT INTO child (parent_id) VALUES (?) RETURNING id";

  RZ_ASSERT_ERROR_AND_ASSIGN(auto refused, pool_.QueryRow(kInsert, 5));
  EXPECT_THAT(refused.message(), HasSubstr("FOREIGN KEY constraint failed"));
  RZ_ASSERT_OK_AND_ASSIGN(auto tx, pool_.Begin());
  RZ_ASSERT_OK_AND_ASSIGN(auto row, tx.QueryRow("INSERT INTO parent (id) VALUES (?) RETURNING id", 1));
  EXPECT_EQ(row.Get<std::int64_t>(0).value(), 1);
  RZ_ASSERT_OK(tx.Commit());
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, pool_.QueryRow(kInsert, 1));
  EXPECT_EQ(stored.Get<std::int64_t>(0).value(), 1);

  RZ_ASSERT_OK_AND_ASSIGN(auto count, pool_.QueryRow("SELECT COUNT(*) FROM child"));
  EXPECT_EQ(count.Get<std::int64_t>(0).value(), 1);
}

TEST_F(StatementTest, QueryIteratesRowsInOrder) {
  for (int i = 1; i <= 5; ++i) RZ_ASSERT_OK(pool_.Exec("INSERT INTO t (id, name) VALUES (?, ?)", i, std::to_string(i * 10)));
  // The bound text is a temporary that is gone before the rows are stepped.
  RZ_ASSERT_OK_AND_ASSIGN(auto rows, pool_.Query("SELECT id, name FROM t WHERE name >= ? ORDER BY id", std::string("20")));
  std::vector<std::string> got;
  for (const auto& r : rows) {
    std::int64_t id = 0;
    std::string name;
    RZ_ASSERT_OK(r.Scan(id, name));
    got.push_back(std::to_string(id) + ":" + name);
  }
  RZ_EXPECT_OK(rows.Err());
  EXPECT_THAT(got, ::testing::ElementsAre("2:20", "3:30", "4:40", "5:50"));
}

TEST_F(StatementTest, StepErrorEndsIterationAndIsReported) {
  RZ_ASSERT_OK(pool_.Exec("INSERT INTO t (id, name) VALUES (1, 'a')"));
  // json_extract on malformed JSON fails while stepping, not while preparing.
  RZ_ASSERT_OK_AND_ASSIGN(auto rows, pool_.Query("SELECT json_extract(name, '$.x') FROM t"));
  EXPECT_FALSE(rows.Next());
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, rows.Err());
  EXPECT_THAT(err.message(), HasSubstr("malformed JSON"));
}

TEST_F(StatementTest, SameStatementNestedOnOneConnection) {
  for (int i = 1; i <= 3; ++i) RZ_ASSERT_OK(pool_.Exec("INSERT INTO t (id, name) VALUES (?, ?)", i, "n"));
  RZ_ASSERT_OK_AND_ASSIGN(auto tx, pool_.Begin());
  constexpr std::string_view kSql = "SELECT id FROM t WHERE id >= ? ORDER BY id";
  RZ_ASSERT_OK_AND_ASSIGN(auto outer, tx.Query(kSql, 1));
  std::vector<std::int64_t> outer_ids, inner_firsts;
  while (outer.Next()) {
    outer_ids.push_back(outer.Get<std::int64_t>(0).value());
    // The same text while the outer statement is still running on this connection.
    RZ_ASSERT_OK_AND_ASSIGN(auto inner, tx.QueryRow(kSql, outer_ids.back()));
    inner_firsts.push_back(inner.Get<std::int64_t>(0).value());
  }
  RZ_ASSERT_OK(outer.Err());
  RZ_ASSERT_OK(tx.Commit());
  EXPECT_THAT(outer_ids, ::testing::ElementsAre(1, 2, 3));
  EXPECT_THAT(inner_firsts, ::testing::ElementsAre(1, 2, 3));
}

TEST_F(StatementTest, RowsReadPastCommitKeepTheirConnectionToThemselves) {
  for (int i = 1; i <= 3; ++i) RZ_ASSERT_OK(pool_.Exec("INSERT INTO t (id, name) VALUES (?, 'n')", i));
  RZ_ASSERT_OK_AND_ASSIGN(auto tx, pool_.Begin());
  RZ_ASSERT_OK_AND_ASSIGN(auto rows, tx.Query("SELECT id FROM t ORDER BY id"));
  ASSERT_TRUE(rows.Next());
  RZ_ASSERT_OK(tx.Commit());
  // Had the connection gone back to the pool, this would run on it while its statement is
  // still stepping ("cannot VACUUM - SQL statements in progress").
  RZ_EXPECT_OK(pool_.ExecScript("VACUUM"));
  std::vector<std::int64_t> rest;
  while (rows.Next()) rest.push_back(rows.Get<std::int64_t>(0).value());
  RZ_EXPECT_OK(rows.Err());
  EXPECT_THAT(rest, ::testing::ElementsAre(2, 3));
}

TEST_F(StatementTest, TransactionRollsBackUnlessCommitted) {
  {
    RZ_ASSERT_OK_AND_ASSIGN(auto tx, pool_.Begin());
    RZ_ASSERT_OK(tx.Exec("INSERT INTO t (id, name) VALUES (1, 'dropped')"));
  }  // destroyed without Commit
  EXPECT_EQ(CountRows(), 0);

  RZ_ASSERT_OK_AND_ASSIGN(auto tx, pool_.Begin(sql::TxMode::kImmediate));
  RZ_ASSERT_OK(tx.Exec("INSERT INTO t (id, name) VALUES (2, 'kept')"));
  RZ_ASSERT_OK(tx.Commit());
  EXPECT_EQ(CountRows(), 1);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto after, tx.Exec("INSERT INTO t (id, name) VALUES (3, 'late')"));
  EXPECT_EQ(after.message(), "sql: transaction has already been committed or rolled back");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto twice, tx.Commit());
  EXPECT_EQ(twice.message(), after.message());

  auto failing = pool_.WithTransaction([](sql::Tx& t) -> base::Status {
    RZ_TRY(t.Exec("INSERT INTO t (id, name) VALUES (4, 'undone')"));
    RZ_TRY(t.Exec("INSERT INTO t (id, name) VALUES (4, 'duplicate')"));
    return base::OkStatus();
  });
  ASSERT_FALSE(failing.ok());
  EXPECT_TRUE(sql::IsUniqueViolation(failing.error()));
  EXPECT_EQ(failing.error().message(), "UNIQUE constraint failed: t.id");
  EXPECT_EQ(CountRows(), 1);
  RZ_ASSERT_OK(pool_.WithTransaction([](sql::Tx& t) -> base::Status {
    RZ_TRY(t.Exec("INSERT INTO t (id, name) VALUES (5, 'x')"));
    return base::OkStatus();
  }));
  EXPECT_EQ(CountRows(), 2);
}

// Transactions that read and then write, from several threads on their own connections:
// each must wait its turn for the write lock rather than fail at its first write.
TEST_F(StatementTest, ReadThenWriteTransactionsWaitForEachOther) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 50;
  RZ_ASSERT_OK(pool_.Exec("INSERT INTO t (id, name, score) VALUES (1, 'counter', 0)"));
  std::vector<std::string> errors(kWriters);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < kRounds && errors[i].empty(); ++round) {
          auto st = pool_.WithTransaction([](sql::Tx& tx) -> base::Status {
            auto row = RZ_TRY(tx.QueryRow("SELECT score FROM t WHERE id = 1"));
            const double score = RZ_TRY(row.Get<double>(0));
            RZ_TRY(tx.Exec("UPDATE t SET score = ? WHERE id = 1", score + 1));
            return base::OkStatus();
          });
          if (!st.ok()) errors[i] = st.error().message();
        }
      });
    }
  }
  for (const std::string& err : errors) EXPECT_EQ(err, "");
  auto row = pool_.QueryRow("SELECT score FROM t WHERE id = 1");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Get<double>(0).value(), kWriters * kRounds);  // no update lost either
}

// Refuses ROLLBACK on every connection opened while it is registered and `deny` is set.
std::atomic<bool> deny_rollback{false};
int refuseRollback(void*, int action, const char* what, const char*, const char*, const char*) {
  return action == SQLITE_TRANSACTION && deny_rollback && std::string_view(what) == "ROLLBACK"
             ? SQLITE_DENY
             : SQLITE_OK;
}
int installRollbackRefusal(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_set_authorizer(db, refuseRollback, nullptr);
  return SQLITE_OK;
}

TEST(StatementPoolTest, ConnectionWhoseRollbackFailedIsNotLentAgain) {
  rezaza::testing::TempDir dir;
  auto entry = reinterpret_cast<void (*)()>(installRollbackRefusal);
  ASSERT_EQ(sqlite3_auto_extension(entry), SQLITE_OK);
  sql::Pool pool = sql::Pool::Open(sql::ConnectionSettings{.path = (dir.path() / "t.db").string()});
  RZ_ASSERT_OK(pool.ExecScript("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  {
    RZ_ASSERT_OK_AND_ASSIGN(auto tx, pool.Begin());
    RZ_ASSERT_OK(tx.Exec("INSERT INTO t (id) VALUES (1)"));
    deny_rollback = true;
  }  // the rollback of the abandoned transaction fails
  deny_rollback = false;
  // Every later statement runs outside any transaction left over: the insert is gone and
  // nothing holds the write lock.
  for (int i = 0; i < 3; ++i) {
    RZ_ASSERT_OK_AND_ASSIGN(auto tx, pool.Begin());
    RZ_ASSERT_OK_AND_ASSIGN(auto row, tx.QueryRow("SELECT COUNT(*) FROM t"));
    EXPECT_EQ(row.Get<std::int64_t>(0).value(), 0);
    RZ_ASSERT_OK(tx.Commit());
  }
  RZ_EXPECT_OK(pool.Close());
  sqlite3_cancel_auto_extension(entry);
}

TEST_F(StatementTest, ConnectionLeftInTransactionIsCleanedOnReturn) {
  {
    RZ_ASSERT_OK_AND_ASSIGN(auto conn, pool_.Acquire());
    RZ_ASSERT_OK(conn.Exec("BEGIN"));
    RZ_ASSERT_OK(conn.Exec("INSERT INTO t (id, name) VALUES (1, 'open')"));
  }
  EXPECT_EQ(CountRows(), 0);
  // The same connection comes back from the pool and can begin again.
  RZ_ASSERT_OK_AND_ASSIGN(auto tx, pool_.Begin());
  RZ_ASSERT_OK(tx.Rollback());
}

TEST_F(StatementTest, ExecRunsSeveralStatementsConsumingArgumentsInOrder) {
  RZ_ASSERT_OK(pool_.Exec("INSERT INTO t (id, name) VALUES (?, ?); INSERT INTO t (id, name) VALUES (?, 'b');",
                          1, "a", 2));
  EXPECT_EQ(CountRows(), 2);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, pool_.Query("SELECT 1; SELECT 2"));
  EXPECT_EQ(err.message(), "sql: query holds more than one statement");
}

TEST_F(StatementTest, ClosedAndEmptyPoolsRefuseWork) {
  RZ_ASSERT_OK(pool_.Close());
  RZ_ASSERT_ERROR_AND_ASSIGN(auto closed, pool_.Exec("SELECT 1"));
  EXPECT_EQ(closed.message(), "sql: database is closed");
  RZ_EXPECT_OK(pool_.Close());
  sql::Pool none;
  RZ_ASSERT_ERROR_AND_ASSIGN(auto empty, none.Ping());
  EXPECT_EQ(empty.message(), "database not initialized");
}

TEST(ParseDsnTest, ReadsTheProgramsConnectionString) {
  RZ_ASSERT_OK_AND_ASSIGN(auto s, sql::ParseDSN(DSN("/tmp/x y/rezaza.db")));
  EXPECT_EQ(s.path, "/tmp/x y/rezaza.db");
  EXPECT_TRUE(s.foreign_keys);
  EXPECT_EQ(s.journal_mode, "WAL");
  EXPECT_EQ(s.synchronous, "NORMAL");
  EXPECT_EQ(s.busy_timeout_ms, 5000);
  EXPECT_EQ(s.cache_size, -64000);

  struct Case { const char* dsn; const char* want; };
  for (auto [dsn, want] : {Case{"/a.db?_cache=1", "unknown connection parameter \"_cache\""},
                           Case{"/a.db?_journal_mode=WAL;DROP", "invalid journal mode \"WAL;DROP\""},
                           Case{"/a.db?_busy_timeout=soon", "invalid value \"soon\" for _busy_timeout"}}) {
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, sql::ParseDSN(dsn));
    EXPECT_EQ(err.message(), want) << dsn;
  }
}

}  // namespace
}  // namespace rezaza::database

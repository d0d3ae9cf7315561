// The statement API over SQLite: a connection pool (`Pool`), dedicated connections (`Conn`),
// transactions (`Tx`) and query results (`Row`, `Rows`). Every repository and every component
// that runs its own statements uses it.
//
//   RZ_TRY(pool.Exec("INSERT INTO t (id, name) VALUES (?, ?)", id, name));
//   auto row = RZ_TRY(pool.QueryRow("SELECT name FROM t WHERE id = ?", id));
//   auto rows = RZ_TRY(pool.Query("SELECT id, name FROM t WHERE kind = ?", kind));
//   for (const auto& r : rows) { RZ_TRY(r.Scan(item.id, item.name)); ... }
//   RZ_TRY(rows.Err());
//
//   auto tx = RZ_TRY(pool.Begin());
//   RZ_TRY(tx.Exec(...));        // an early return rolls the transaction back
//   RZ_TRY(tx.Commit());
//
// Values are bound only as positional `?` parameters (see arg.h). Statements run without a
// deadline. Errors from SQLite carry its message unchanged and kind kSqliteErrorKind (see
// sql_error.h); a single-row read without a row fails with the no-rows error.
//
// Threads: a Pool is safe from any thread; copies share one pool. Each statement runs on one
// connection that the pool lends out for that statement (or, for a Query, until its rows are
// finished). Conn, Tx and Rows are used by one thread at a time. Rows of a Conn or Tx may
// outlive it (rows still read after Commit): their connection then stays theirs and is closed
// when they are done.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "database/sql/arg.h"
#include "database/sql/connection.h"
#include "database/sql/row.h"

namespace rezaza::database::sql {

namespace detail {
struct PoolState;

// A connection lent by a pool; gives it back when destroyed. A connection that rows still
// read from when its lease ends (rows of a Tx read past its Commit) is handed over to them
// (Connection::OpenRows) and closed once they are done, so no one else ever uses it
// meanwhile; one still inside a transaction after its ROLLBACK is closed too.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<PoolState> pool, std::shared_ptr<Connection> conn);
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  Connection* get() const { return conn_.get(); }
  const std::shared_ptr<Connection>& shared() const { return conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  void Reset();

 private:
  std::shared_ptr<PoolState> pool_;
  std::shared_ptr<Connection> conn_;
};

// The connection one statement runs on; `lease` is set when the statement's caller owns it.
struct Borrowed {
  Lease lease;
  std::shared_ptr<Connection> conn;
};
}  // namespace detail

// What an Exec changed: the number of rows of its (last) statement and the rowid of the
// last insert on its connection.
struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

// The rows of a query, read one at a time. `Next` advances to the next row (false at the end
// or on an error, which `Err` then returns); the columns of the current row are read through
// the RowReader interface. A Rows gives its connection back as soon as the last row was read,
// on `Close`, or when destroyed.
class Rows final : public RowReader {
 public:
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept;
  ~Rows() override;

  bool Next();
  // The error that ended the iteration, or OK when it reached the end.
  base::Status Err() const { return err_; }
  void Close();

  int ColumnCount() const override;
  ColumnValue Column(int i) const override;
  std::string ColumnName(int i) const override;

  // Range-for over the rows; each step is a Next(). Check Err() after the loop.
  class iterator {
   public:
    using value_type = RowReader;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(Rows* rows) : rows_(rows) {}
    const RowReader& operator*() const { return *rows_; }
    iterator& operator++() {
      if (!rows_->Next()) rows_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const { return rows_ == other.rows_; }

   private:
    Rows* rows_ = nullptr;
  };
  iterator begin() { return iterator(Next() ? this : nullptr); }
  iterator end() { return iterator(); }

 private:
  friend class Querier;
  Rows(detail::Lease lease, std::shared_ptr<detail::Connection> conn, detail::Stmt stmt);
  void finish();

  // Declared in this order so that the statement is released before its connection.
  detail::Lease lease_;
  std::shared_ptr<detail::Connection> conn_;
  detail::Stmt stmt_;
  bool on_row_ = false;
  base::Status err_ = base::OkStatus();
};

// Runs statements: the operations Pool, Conn and Tx share. Functions that may run either on
// the pool or inside a transaction take a Querier&.
class Querier {
 public:
  virtual ~Querier() = default;

  // Runs `sql` with `args` bound to its `?` parameters, stepping it to the end. `sql` may hold
  // several statements; the arguments are then consumed in order. Fails when the number of
  // arguments differs from the number of parameters ("sql: expected %d arguments, got %d").
  template <class... A>
  base::Result<ExecResult> Exec(std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> bound{Arg(args)...};
    return ExecArgs(sql, bound);
  }
  // The first row of a one-statement query, copied; the no-rows error when there is none.
  // A statement that writes (INSERT ... RETURNING) is run to its end first, and an error
  // there (a constraint checked at the end) is returned instead of the row.
  template <class... A>
  base::Result<Row> QueryRow(std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> bound{Arg(args)...};
    return QueryRowArgs(sql, bound);
  }
  // The rows of a one-statement query. Errors of preparing and binding are returned here;
  // errors while stepping end the iteration and are returned by Rows::Err.
  template <class... A>
  base::Result<Rows> Query(std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> bound{Arg(args)...};
    return QueryArgs(sql, bound);
  }

  // The same with an argument list built at run time (for example one `?` per list item).
  base::Result<ExecResult> ExecArgs(std::string_view sql, std::span<const Arg> args);
  base::Result<Row> QueryRowArgs(std::string_view sql, std::span<const Arg> args);
  base::Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args);

  // Runs a text of several statements without parameters (a schema, a script).
  base::Status ExecScript(std::string_view sql);

 protected:
  // The connection the next statement runs on.
  virtual base::Result<detail::Borrowed> Borrow() = 0;
};

// A connection taken out of the pool for the caller's own use (per-connection settings that
// must not leak into other statements). It goes back to the pool on Close or destruction,
// with any transaction it left open rolled back.
class Conn final : public Querier {
 public:
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;
  ~Conn() override = default;

  void Close() { lease_.Reset(); }

 protected:
  base::Result<detail::Borrowed> Borrow() override;

 private:
  friend class Pool;
  explicit Conn(detail::Lease lease) : lease_(std::move(lease)) {}
  detail::Lease lease_;
};

// How a transaction takes the write lock: kImmediate at once, waiting up to the busy
// timeout; kDeferred at its first write, which fails at once with "database is locked"
// when another connection wrote since the transaction's first read (SQLite cannot wait for
// that), so kDeferred is only for transactions that never write.
enum class TxMode { kDeferred, kImmediate };

// A transaction on one pooled connection. Exactly one of Commit and Rollback ends it; a Tx
// that is destroyed before either rolls back, so an early return cannot leave it open. After
// the end every statement fails with "sql: transaction has already been committed or rolled
// back".
class Tx final : public Querier {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&& other) noexcept;
  ~Tx() override;

  // Commits. On failure the transaction is rolled back and the error returned.
  base::Status Commit();
  base::Status Rollback();

 protected:
  base::Result<detail::Borrowed> Borrow() override;

 private:
  friend class Pool;
  explicit Tx(detail::Lease lease) : lease_(std::move(lease)) {}
  base::Status end(std::string_view statement);
  detail::Lease lease_;
};

// The settings every new connection gets before its first use.
struct ConnectionSettings {
  std::string path;  // the database file
  bool foreign_keys = true;
  std::string journal_mode = "WAL";
  std::string synchronous = "NORMAL";
  int busy_timeout_ms = 5000;
  int cache_size = -64000;  // negative: KiB; positive: pages
};

// Runs on every new connection after the settings, before the connection is used; an error
// fails the opening of that connection.
using ConnectHook = std::function<base::Status(Querier&)>;

// Reads a connection string "path?_foreign_keys=on&_journal_mode=WAL&_synchronous=NORMAL&
// _busy_timeout=5000&_cache_size=-64000" (any subset of the parameters, in any order; the
// others keep the defaults of ConnectionSettings). Unknown parameters and values fail.
base::Result<ConnectionSettings> ParseDSN(std::string_view dsn);

// A pool of connections to one file. Connections open on demand, with no upper limit; a few
// idle ones are kept for reuse. A default-constructed Pool is no pool (`valid()` false) and
// fails every operation with "database not initialized".
class Pool final : public Querier {
 public:
  Pool() = default;
  // Makes the pool; no connection is opened until the first use.
  static Pool Open(ConnectionSettings settings, ConnectHook hook = nullptr);
  static base::Result<Pool> Open(std::string_view dsn, ConnectHook hook = nullptr);

  bool valid() const { return state_ != nullptr; }
  const std::string& path() const;

  // Opens or reuses one connection and gives it back; the error of opening it, if any.
  base::Status Ping();
  // A dedicated connection (see Conn).
  base::Result<Conn> Acquire();
  base::Result<Tx> Begin(TxMode mode = TxMode::kImmediate);
  // Runs `fn` in a transaction: commits when it returns OK, rolls back and returns its error
  // otherwise.
  base::Status WithTransaction(const std::function<base::Status(Tx&)>& fn,
                               TxMode mode = TxMode::kImmediate);
  // Closes the idle connections and refuses new work ("sql: database is closed");
  // connections still lent out close when they come back. Closing twice is harmless.
  base::Status Close();

 protected:
  base::Result<detail::Borrowed> Borrow() override;

 private:
  base::Result<detail::Lease> take();
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace rezaza::database::sql

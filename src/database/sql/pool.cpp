#include "database/sql/pool.h"

#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/try.h"
#include "database/sql/sql_error.h"

namespace rezaza::database::sql {
namespace detail {

// Idle connections kept for reuse. Opening a connection costs a file open, the pragmas and
// the schema parse on first use (about 2 ms), so enough are kept for the threads that use
// the database at once (16 readers and writers keep their connections); more than this
// are closed on return. With 4, eight readers made every write open a new connection.
constexpr std::size_t kMaxIdleConnections = 16;

struct PoolState {
  ConnectionSettings settings;
  ConnectHook hook;

  std::mutex mu;  // Guards everything below.
  std::vector<std::shared_ptr<Connection>> idle;
  bool closed = false;
};

}  // namespace detail

namespace {

using detail::Connection;

base::Error closedError() { return base::Error("sql: database is closed"); }
base::Error notInitializedError() { return base::Error("database not initialized"); }
base::Error txDoneError() {
  return base::Error("sql: transaction has already been committed or rolled back");
}

// A Querier over a connection that is not yet in the pool (the connect hook runs on it).
class NewConnection final : public Querier {
 public:
  explicit NewConnection(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

 protected:
  base::Result<detail::Borrowed> Borrow() override {
    return detail::Borrowed{.lease = {}, .conn = conn_};
  }

 private:
  std::shared_ptr<Connection> conn_;
};

bool isBusy(const base::Error& err) {
  auto code = SqliteCode(err);
  return code && code->code == SQLITE_BUSY;
}

// Runs one set-up statement, retrying while the file is busy for up to the busy timeout.
// SQLite does not always wait by itself here: switching a new file to WAL needs an exclusive
// lock, and when two processes create the file at once one of them is refused at once
// ("database is locked") to avoid a deadlock. Retrying keeps the promise of the busy timeout.
base::Status execSetUp(Connection& conn, const std::string& sql, int busy_timeout_ms) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kRetryPause = std::chrono::milliseconds(5);
  const auto deadline = Clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  while (true) {
    base::Status st = conn.ExecScript(sql);
    if (st || !isBusy(st.error()) || Clock::now() >= deadline) return st;
    std::this_thread::sleep_for(kRetryPause);
  }
}

base::Status applySettings(const std::shared_ptr<Connection>& shared, const ConnectionSettings& s,
                           const ConnectHook& hook) {
  Connection& conn = *shared;
  // The busy timeout goes first: the pragmas below may already need the file's locks.
  sqlite3_busy_timeout(conn.raw(), s.busy_timeout_ms);
  const int wait = s.busy_timeout_ms;
  RZ_TRY(execSetUp(conn, s.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF", wait));
  // Both names were checked against fixed lists when the settings were parsed or made.
  RZ_TRY(execSetUp(conn, fmt::format("PRAGMA journal_mode = {}", s.journal_mode), wait));
  RZ_TRY(execSetUp(conn, fmt::format("PRAGMA synchronous = {}", s.synchronous), wait));
  RZ_TRY(execSetUp(conn, fmt::format("PRAGMA cache_size = {}", s.cache_size), wait));
  if (hook) {
    NewConnection q(shared);
    RZ_TRY(hook(q));
  }
  return base::OkStatus();
}

enum class Lifetime { kStatic, kTransient };

// Binds the next parameters of `stmt` from `args`, starting at `*used`.
base::Status bindArgs(Connection& conn, sqlite3_stmt* stmt, std::span<const Arg> args,
                      std::size_t* used, Lifetime lifetime) {
  auto destructor = lifetime == Lifetime::kStatic ? SQLITE_STATIC : SQLITE_TRANSIENT;
  int n = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= n; ++i) {
    if (*used >= args.size()) {
      return base::Errorf("sql: expected {} arguments, got {}", *used + static_cast<std::size_t>(n - i + 1),
                          args.size());
    }
    const Arg& a = args[(*used)++];
    int rc = SQLITE_OK;
    switch (a.type()) {
      case Arg::Type::kNull: rc = sqlite3_bind_null(stmt, i); break;
      case Arg::Type::kInteger: rc = sqlite3_bind_int64(stmt, i, a.integer()); break;
      case Arg::Type::kReal: rc = sqlite3_bind_double(stmt, i, a.real()); break;
      case Arg::Type::kText: {
        // An empty text must stay an empty text: a null pointer would bind NULL.
        const char* data = a.text().data() != nullptr ? a.text().data() : "";
        rc = sqlite3_bind_text64(stmt, i, data, a.text().size(), destructor, SQLITE_UTF8);
        break;
      }
      case Arg::Type::kBlob:
        rc = a.text().empty() ? sqlite3_bind_zeroblob(stmt, i, 0)
                              : sqlite3_bind_blob64(stmt, i, a.text().data(), a.text().size(), destructor);
        break;
    }
    if (rc != SQLITE_OK) return conn.LastError(rc);
  }
  return base::OkStatus();
}

base::Status checkAllUsed(std::size_t used, std::span<const Arg> args) {
  if (used == args.size()) return base::OkStatus();
  return base::Errorf("sql: expected {} arguments, got {}", used, args.size());
}

ColumnValue columnAt(sqlite3_stmt* stmt, int i) {
  ColumnValue v;
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      v.type = ColumnType::kInteger;
      v.integer = sqlite3_column_int64(stmt, i);
      break;
    case SQLITE_FLOAT:
      v.type = ColumnType::kReal;
      v.real = sqlite3_column_double(stmt, i);
      break;
    case SQLITE_TEXT: {
      v.type = ColumnType::kText;
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      v.text = std::string_view(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      break;
    }
    case SQLITE_BLOB: {
      v.type = ColumnType::kBlob;
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      v.text = std::string_view(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      break;
    }
    default: break;
  }
  return v;
}

// Prepares a one-statement query and binds all of `args` to it.
base::Result<detail::Stmt> prepareQuery(Connection& conn, std::string_view sql,
                                        std::span<const Arg> args, Lifetime lifetime) {
  std::string_view tail;
  auto stmt = RZ_TRY(conn.Prepare(sql, &tail));
  if (!stmt) return base::Error("sql: query has no statement");
  if (!tail.empty()) return base::Error("sql: query holds more than one statement");
  std::size_t used = 0;
  RZ_TRY(bindArgs(conn, stmt.get(), args, &used, lifetime));
  RZ_TRY(checkAllUsed(used, args));
  return stmt;
}

bool validName(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

base::Status checkSettings(const ConnectionSettings& s) {
  if (!validName(s.journal_mode, {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"})) {
    return base::Errorf("invalid journal mode {:?}", s.journal_mode);
  }
  if (!validName(s.synchronous, {"OFF", "NORMAL", "FULL", "EXTRA"})) {
    return base::Errorf("invalid synchronous mode {:?}", s.synchronous);
  }
  return base::OkStatus();
}

base::Result<int> parseInt(std::string_view key, std::string_view v) {
  int out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) {
    return base::Errorf("invalid value {:?} for {}", std::string(v), key);
  }
  return out;
}

base::Result<bool> parseOnOff(std::string_view key, std::string_view v) {
  if (validName(v, {"on", "ON", "1", "true", "TRUE"})) return true;
  if (validName(v, {"off", "OFF", "0", "false", "FALSE"})) return false;
  return base::Errorf("invalid value {:?} for {}", std::string(v), key);
}

std::string upper(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// ---- Lease ----------------------------------------------------------------------------

namespace detail {

Lease::Lease(std::shared_ptr<PoolState> pool, std::shared_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Reset();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { Reset(); }

void Lease::Reset() {
  if (!conn_) return;
  if (conn_->OpenRows() > 0) {
    // Handed over: the rows that still step on it own it now and close it when done.
    conn_.reset();
    pool_.reset();
    return;
  }
  // A connection must come back clean: a transaction its user left open is rolled back,
  // and one that is still inside a transaction afterwards (the ROLLBACK failed) is closed
  // rather than lent to the next statement.
  bool clean = true;
  if (sqlite3_get_autocommit(conn_->raw()) == 0) {
    clean = conn_->ExecScript("ROLLBACK").ok() && sqlite3_get_autocommit(conn_->raw()) != 0;
  }
  std::shared_ptr<Connection> drop;
  {
    std::lock_guard lock(pool_->mu);
    if (!clean || pool_->closed || pool_->idle.size() >= kMaxIdleConnections) {
      drop = std::move(conn_);
    } else {
      pool_->idle.push_back(std::move(conn_));
    }
  }
  pool_.reset();
}

}  // namespace detail

// ---- Rows -----------------------------------------------------------------------------

Rows::Rows(detail::Lease lease, std::shared_ptr<detail::Connection> conn, detail::Stmt stmt)
    : lease_(std::move(lease)), conn_(std::move(conn)), stmt_(std::move(stmt)) {
  conn_->RowsOpened();
}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    finish();
    lease_ = std::move(other.lease_);
    conn_ = std::move(other.conn_);
    stmt_ = std::move(other.stmt_);
    on_row_ = std::exchange(other.on_row_, false);
    err_ = std::move(other.err_);
  }
  return *this;
}

Rows::~Rows() { finish(); }

void Rows::finish() {
  on_row_ = false;
  stmt_.Release();
  if (conn_) conn_->RowsClosed();
  conn_.reset();
  lease_.Reset();
}

void Rows::Close() { finish(); }

bool Rows::Next() {
  if (!stmt_) return false;
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) {
    on_row_ = true;
    return true;
  }
  if (rc != SQLITE_DONE) err_ = conn_->LastError(rc);
  finish();
  return false;
}

int Rows::ColumnCount() const { return on_row_ ? sqlite3_column_count(stmt_.get()) : 0; }

ColumnValue Rows::Column(int i) const {
  if (i < 0 || i >= ColumnCount()) return {};
  return columnAt(stmt_.get(), i);
}

std::string Rows::ColumnName(int i) const {
  if (i < 0 || i >= ColumnCount()) return {};
  const char* name = sqlite3_column_name(stmt_.get(), i);
  return name != nullptr ? name : "";
}

// ---- Querier --------------------------------------------------------------------------

base::Result<ExecResult> Querier::ExecArgs(std::string_view sql, std::span<const Arg> args) {
  auto borrowed = RZ_TRY(Borrow());
  Connection& conn = *borrowed.conn;
  ExecResult result;
  std::size_t used = 0;
  std::string_view rest = sql;
  while (true) {
    std::string_view tail;
    auto stmt = RZ_TRY(conn.Prepare(rest, &tail));
    if (stmt) {
      RZ_TRY(bindArgs(conn, stmt.get(), args, &used, Lifetime::kStatic));
      // The last statement must use up the arguments, checked before it runs.
      if (tail.empty()) RZ_TRY(checkAllUsed(used, args));
      int rc = SQLITE_ROW;
      while (rc == SQLITE_ROW) rc = sqlite3_step(stmt.get());
      if (rc != SQLITE_DONE) return conn.LastError(rc);
      result.rows_affected = sqlite3_changes64(conn.raw());
      result.last_insert_id = sqlite3_last_insert_rowid(conn.raw());
    }
    if (tail.empty()) break;
    rest = tail;
  }
  RZ_TRY(checkAllUsed(used, args));
  return result;
}

base::Result<Row> Querier::QueryRowArgs(std::string_view sql, std::span<const Arg> args) {
  auto borrowed = RZ_TRY(Borrow());
  Connection& conn = *borrowed.conn;
  auto stmt = RZ_TRY(prepareQuery(conn, sql, args, Lifetime::kStatic));
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return NoRowsError();
  if (rc != SQLITE_ROW) return conn.LastError(rc);
  Row row;
  int n = sqlite3_column_count(stmt.get());
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt.get(), i);
    row.Append(name != nullptr ? name : "", columnAt(stmt.get(), i));
  }
  // A write that returns rows (INSERT ... RETURNING) is checked and committed only when its
  // statement ends; cut short by a reset, a refusal then would go unreported and the write
  // silently undone. It runs to its end, and an error there is the result.
  if (!sqlite3_stmt_readonly(stmt.get())) {
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_DONE) return conn.LastError(rc);
  }
  return row;
}

base::Result<Rows> Querier::QueryArgs(std::string_view sql, std::span<const Arg> args) {
  auto borrowed = RZ_TRY(Borrow());
  Connection& conn = *borrowed.conn;
  // The rows are stepped after this call returns, when the caller's values may be gone.
  auto stmt = RZ_TRY(prepareQuery(conn, sql, args, Lifetime::kTransient));
  return Rows(std::move(borrowed.lease), std::move(borrowed.conn), std::move(stmt));
}

base::Status Querier::ExecScript(std::string_view sql) {
  auto borrowed = RZ_TRY(Borrow());
  return borrowed.conn->ExecScript(sql);
}

// ---- Conn and Tx ----------------------------------------------------------------------

base::Result<detail::Borrowed> Conn::Borrow() {
  if (!lease_) return base::Error("sql: connection is already closed");
  return detail::Borrowed{.lease = {}, .conn = lease_.shared()};
}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (lease_) (void)Rollback();
    lease_ = std::move(other.lease_);
  }
  return *this;
}

Tx::~Tx() {
  if (lease_) (void)Rollback();
}

base::Result<detail::Borrowed> Tx::Borrow() {
  if (!lease_) return txDoneError();
  return detail::Borrowed{.lease = {}, .conn = lease_.shared()};
}

base::Status Tx::end(std::string_view statement) {
  if (!lease_) return txDoneError();
  base::Status status = lease_.get()->ExecScript(statement);
  // Giving the lease back rolls back whatever a failed COMMIT left open.
  lease_.Reset();
  return status;
}

base::Status Tx::Commit() { return end("COMMIT"); }
base::Status Tx::Rollback() { return end("ROLLBACK"); }

// ---- Pool -----------------------------------------------------------------------------

base::Result<ConnectionSettings> ParseDSN(std::string_view dsn) {
  ConnectionSettings s;
  auto q = dsn.rfind('?');
  s.path = std::string(dsn.substr(0, q));
  if (q == std::string_view::npos) return s;
  std::string_view params = dsn.substr(q + 1);
  while (!params.empty()) {
    auto amp = params.find('&');
    std::string_view pair = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (key == "_foreign_keys") {
      s.foreign_keys = RZ_TRY(parseOnOff(key, value));
    } else if (key == "_journal_mode") {
      s.journal_mode = upper(value);
    } else if (key == "_synchronous") {
      s.synchronous = upper(value);
    } else if (key == "_busy_timeout") {
      s.busy_timeout_ms = RZ_TRY(parseInt(key, value));
    } else if (key == "_cache_size") {
      s.cache_size = RZ_TRY(parseInt(key, value));
    } else {
      return base::Errorf("unknown connection parameter {:?}", std::string(key));
    }
  }
  RZ_TRY(checkSettings(s));
  return s;
}

Pool Pool::Open(ConnectionSettings settings, ConnectHook hook) {
  Pool pool;
  pool.state_ = std::make_shared<detail::PoolState>();
  pool.state_->settings = std::move(settings);
  pool.state_->hook = std::move(hook);
  return pool;
}

base::Result<Pool> Pool::Open(std::string_view dsn, ConnectHook hook) {
  auto settings = RZ_TRY(ParseDSN(dsn));
  return Open(std::move(settings), std::move(hook));
}

const std::string& Pool::path() const {
  static const std::string kNone;
  return state_ ? state_->settings.path : kNone;
}

base::Result<detail::Lease> Pool::take() {
  if (!state_) return notInitializedError();
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return closedError();
    if (!state_->idle.empty()) {
      auto conn = std::move(state_->idle.back());
      state_->idle.pop_back();
      return detail::Lease(state_, std::move(conn));
    }
  }
  RZ_TRY(checkSettings(state_->settings));
  std::shared_ptr<Connection> conn = RZ_TRY(Connection::Open(state_->settings.path));
  RZ_TRY(applySettings(conn, state_->settings, state_->hook));
  return detail::Lease(state_, std::move(conn));
}

base::Result<detail::Borrowed> Pool::Borrow() {
  auto lease = RZ_TRY(take());
  auto conn = lease.shared();
  return detail::Borrowed{.lease = std::move(lease), .conn = std::move(conn)};
}

base::Status Pool::Ping() {
  RZ_TRY(take());
  return base::OkStatus();
}

base::Result<Conn> Pool::Acquire() {
  auto lease = RZ_TRY(take());
  return Conn(std::move(lease));
}

base::Result<Tx> Pool::Begin(TxMode mode) {
  auto lease = RZ_TRY(take());
  RZ_TRY(lease.get()->ExecScript(mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Tx(std::move(lease));
}

base::Status Pool::WithTransaction(const std::function<base::Status(Tx&)>& fn, TxMode mode) {
  auto tx = RZ_TRY(Begin(mode));
  RZ_TRY(fn(tx));
  return tx.Commit();
}

base::Status Pool::Close() {
  if (!state_) return base::OkStatus();
  std::vector<std::shared_ptr<Connection>> idle;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    idle.swap(state_->idle);
  }
  idle.clear();  // sqlite3_close_v2 cannot fail for a connection whose statements are ours
  return base::OkStatus();
}

}  // namespace rezaza::database::sql

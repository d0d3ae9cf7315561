/*
 * Wraps one SQLite handle and keeps its prepared statements for reuse, keyed by their exact SQL
 * text. Prepare lends a statement out as a Stmt and marks its cache entry in use; Stmt::Release
 * clears that mark, or finalizes a statement that has no entry. Cached statements belong to the
 * connection, so a Stmt holding one must be released before the Connection is destroyed.
 * ExecScript bypasses the cache.
 */
#include "database/sql/connection.h"

#include <sqlite3.h>

#include <utility>

#include "database/sql/sql_error.h"

namespace rezaza::database::sql::detail {
namespace {

// Statements kept prepared per connection. Repositories use a few dozen distinct texts;
// beyond this many the cache gives one up rather than growing without bound.
constexpr std::size_t kMaxCachedStatements = 128;

bool onlySeparators(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ';') return false;
  }
  return true;
}

}  // namespace

base::Error SqliteError(int rc, int extended_rc, std::string_view message) {
  // The low byte of an extended code is its primary code: 2067 & 0xff gives 19, SQLITE_CONSTRAINT.
  return base::Error::OfKind(kSqliteErrorKind, std::string(message))
      .WithDetail(SqliteErrorCode{.code = rc & 0xff, .extended_code = extended_rc});
}

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), entry_(std::exchange(other.entry_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    Release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

void Stmt::Release() {
  if (stmt_ == nullptr) return;
  if (entry_ != nullptr) {
    // Node-based map: the entry stays where it is until it is evicted, and an entry in use
    // is never evicted.
    sqlite3_reset(stmt_);
    // A reset keeps the bindings, and those made with SQLITE_STATIC still point at the caller's
    // memory, so they are dropped before reuse.
    sqlite3_clear_bindings(stmt_);
    entry_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  entry_ = nullptr;
}

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so the error is built before the close. A failed open
    // usually still yields a handle that has to be closed.
    base::Error err = db != nullptr
                          ? SqliteError(rc, sqlite3_extended_errcode(db), sqlite3_errmsg(db))
                          : SqliteError(rc, rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  // close_v2 defers the close until any statement still alive is finalized.
  sqlite3_close_v2(db_);
}

base::Error Connection::LastError(int rc) const {
  return SqliteError(rc, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

base::Result<Stmt> Connection::Prepare(std::string_view sql, std::string_view* tail) {
  *tail = {};
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(it->second.stmt, &it->second);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* rest = nullptr;
  // When the same text is already lent out, the second user gets its own uncached statement,
  // finalized on release.
  bool cacheable = it == cache_.end();
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &rest);
  if (rc != SQLITE_OK) return LastError(rc);
  // For "A; B" the remainder is " B": it becomes the tail and A stays uncached. For "A; " only
  // separators remain, so A is cached under the whole text.
  std::string_view remaining(rest, static_cast<std::size_t>(sql.data() + sql.size() - rest));
  if (!onlySeparators(remaining)) {
    *tail = remaining;
    cacheable = false;
  }
  // Text holding only blanks or comments prepares successfully to a null statement, which the
  // caller sees as a false Stmt.
  if (stmt == nullptr || !cacheable) return Stmt(stmt, nullptr);
  if (cache_.size() >= kMaxCachedStatements) {
    // Evicts the first idle entry in map order, not the oldest. If all are in use, none is evicted
    // and the map grows past the limit.
    for (auto victim = cache_.begin(); victim != cache_.end(); ++victim) {
      if (!victim->second.in_use) {
        sqlite3_finalize(victim->second.stmt);
        cache_.erase(victim);
        break;
      }
    }
  }
  auto slot = cache_.emplace(std::string(sql), StmtCacheEntry{.stmt = stmt, .in_use = true}).first;
  return Stmt(stmt, &slot->second);
}

base::Status Connection::ExecScript(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec wants a terminated string
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return base::OkStatus();
  std::string why = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return SqliteError(rc, sqlite3_extended_errcode(db_), why);
}

}  // namespace rezaza::database::sql::detail

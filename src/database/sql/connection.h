// One open SQLite connection and its prepared-statement cache. Internal to the statement
// layer (pool.cpp); nothing outside src/database uses it.
//
// A Connection is used by one thread at a time: the pool lends it out whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace rezaza::database::sql::detail {

class Connection;

// One statement kept prepared by a connection; in use while a Stmt holds it.
struct StmtCacheEntry {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// A prepared statement borrowed from (or, when not cached, owned for) one connection.
// Releasing it resets it for the next use or finalizes it.
class Stmt {
 public:
  Stmt() = default;
  // `entry` is the cache slot the statement came from, or null for an uncached statement.
  Stmt(sqlite3_stmt* stmt, StmtCacheEntry* entry) : stmt_(stmt), entry_(entry) {}
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  ~Stmt() { Release(); }

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  void Release();

 private:
  sqlite3_stmt* stmt_ = nullptr;
  StmtCacheEntry* entry_ = nullptr;
};

class Connection {
 public:
  // Opens (creating when missing) the file at `path` read-write. The connection has
  // extended result codes on and no pragmas applied yet.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* raw() const { return db_; }

  // Prepares the first statement of `sql`. A statement that is the whole of `sql` comes from
  // (and goes back to) the cache; `tail` receives the rest of the text after the first
  // statement (empty when there is none).
  base::Result<Stmt> Prepare(std::string_view sql, std::string_view* tail);

  // Runs `sql`, which may hold several statements and no parameters, to its end.
  base::Status ExecScript(std::string_view sql);

  // The error of the last failed call on this connection, for result code `rc`.
  base::Error LastError(int rc) const;

  // Rows that still read from this connection. A lease that ends while some do hands the
  // connection over to them instead of giving it back to the pool. Used by one thread at a
  // time, as the connection itself.
  void RowsOpened() { ++open_rows_; }
  void RowsClosed() { --open_rows_; }
  int OpenRows() const { return open_rows_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* db_ = nullptr;
  int open_rows_ = 0;
  std::unordered_map<std::string, StmtCacheEntry, TextHash, std::equal_to<>> cache_;
};

// An error of kind kSqliteErrorKind with SQLite's message and codes.
base::Error SqliteError(int rc, int extended_rc, std::string_view message);

}  // namespace rezaza::database::sql::detail

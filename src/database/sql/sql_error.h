// The errors of the statement API: the driver's own errors (SQLite's message text, with its
// result code as a detail) and the conditions of the access layer itself (no rows, closed
// pool, finished transaction), each with a kind that survives wrapping.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace rezaza::database::sql {

// Kind of every error that SQLite reported; its text is SQLite's message
// (for example "database is locked" or "CHECK constraint failed: status_check").
inline constexpr std::string_view kSqliteErrorKind = "sqlite3.Error";
// Kind of the error of a single-row read that found no row ("sql: no rows in result set").
inline constexpr std::string_view kNoRowsKind = "ErrNoRows";

// The result codes SQLite gave with an error of kind kSqliteErrorKind.
struct SqliteErrorCode {
  int code = 0;           // primary result code, e.g. SQLITE_CONSTRAINT
  int extended_code = 0;  // extended result code, e.g. SQLITE_CONSTRAINT_CHECK
};

// The no-rows error, as a single-row read returns it.
base::Error NoRowsError();
// True when `err` (or a cause of it) is the no-rows condition.
bool IsNoRows(const base::Error& err);
// The SQLite result codes carried by `err` or one of its causes, if any.
std::optional<SqliteErrorCode> SqliteCode(const base::Error& err);
// True when a UNIQUE or PRIMARY KEY constraint refused the statement.
bool IsUniqueViolation(const base::Error& err);
// True when any constraint (CHECK, NOT NULL, FOREIGN KEY, UNIQUE, ...) refused the statement.
bool IsConstraintViolation(const base::Error& err);

}  // namespace rezaza::database::sql

/*
 * Builds the no-rows error and classifies errors by what they or their causes carry: a kind for no
 * rows, a SqliteErrorCode detail for SQLite failures. An error without that detail counts as no
 * constraint violation.
 */
#include "database/sql/sql_error.h"

#include <sqlite3.h>

namespace rezaza::database::sql {

base::Error NoRowsError() { return base::Error::OfKind(kNoRowsKind, "sql: no rows in result set"); }

bool IsNoRows(const base::Error& err) { return base::HasKind(err, kNoRowsKind); }

std::optional<SqliteErrorCode> SqliteCode(const base::Error& err) {
  if (const auto* code = base::FindDetail<SqliteErrorCode>(err)) return *code;
  return std::nullopt;
}

bool IsUniqueViolation(const base::Error& err) {
  auto code = SqliteCode(err);
  // The primary code is SQLITE_CONSTRAINT for every constraint, so only the extended code tells
  // these two apart.
  return code && (code->extended_code == SQLITE_CONSTRAINT_UNIQUE ||
                  code->extended_code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

bool IsConstraintViolation(const base::Error& err) {
  auto code = SqliteCode(err);
  return code && code->code == SQLITE_CONSTRAINT;
}

}  // namespace rezaza::database::sql

// The statement of a history list (shell commands or tool invocations) for a
// CommandHistoryQuery. Internal to the database component.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/try.h"
#include "database/command_history_records.h"
#include "database/database.h"
#include "database/sql/arg.h"
#include "database/sql/scan_rows.h"

namespace rezaza::database::detail {

// Appends to `select_from` (the SELECT ... FROM part) the query's conditions, each bound as a
// parameter and joined with AND (conversation, executed at or after the start, at or before
// the end, and, with `filter_tool`, the tool name), newest `executed_at` first, then the
// limit and offset when they are greater than 0. The arguments refer to `query` and to this
// object: both must outlive the statement's run. Neither copyable nor movable.
class HistoryStatement {
 public:
  HistoryStatement(std::string_view select_from, const CommandHistoryQuery& query,
                   bool filter_tool);
  HistoryStatement(const HistoryStatement&) = delete;
  HistoryStatement& operator=(const HistoryStatement&) = delete;

  const std::string& sql() const { return sql_; }
  std::span<const sql::Arg> args() const { return args_; }

 private:
  std::string sql_;
  std::string start_text_;
  std::string end_text_;
  std::vector<sql::Arg> args_;
};

// Inserts one history entry under the exclusive Database lock and returns its row id; the
// lock is released on return. Errors are the driver's.
base::Result<std::int64_t> InsertHistoryEntry(Database& db, std::string_view sql,
                                              std::span<const sql::Arg> args);

// The rows of `query` from `select_from` under the shared Database lock, scanned by `scan`.
// A failing statement or an error that ends the rows is wrapped in `query_context`, a row
// that does not scan in `scan_context`.
template <class T, class ScanFn>
base::Result<std::vector<T>> QueryHistory(Database& db, std::string_view select_from,
                                          const CommandHistoryQuery& query, bool filter_tool,
                                          ScanFn&& scan, std::string_view query_context,
                                          std::string_view scan_context) {
  const HistoryStatement statement(select_from, query, filter_tool);
  auto lock = db.ReadLock();
  auto rows = RZ_TRY_WRAP(db.GetDB().QueryArgs(statement.sql(), statement.args()), query_context);
  return sql::ScanAll<T>(rows, scan, scan_context, query_context);
}

}  // namespace rezaza::database::detail

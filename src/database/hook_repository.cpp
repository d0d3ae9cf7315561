/*
 * Stores hook runs and answers queries about them. RecordExecution writes a row; the listing and
 * the lookup by id read it back through one shared column list and scanner, while the statistics
 * are counted by the database. Filters become SQL conditions with bound values. The age clean-up
 * removes old rows by the same database clock that stamped them.
 */
#include "database/hook_repository.h"

#include <string>

#include <fmt/format.h>

#include "base/try.h"
#include "base/uuid.h"
#include "database/database.h"
#include "database/sql/scan_rows.h"
#include "database/sql/time_column.h"

namespace rezaza::database {
namespace {

constexpr int kDefaultHookPageSize = 50;

// Ends in a space so that "WHERE ..." can follow directly. The order of the columns is the order
// in which scanHookExecution reads them.
constexpr std::string_view kHookColumns =
    "SELECT id, session_id, event_name, matcher, hook_type, command, input_json, stdout, "
    "stderr, exit_code, duration_ms, blocked, created_at FROM hook_executions ";

base::Status scanHookExecution(const sql::RowReader& row, HookExecution& e) {
  return row.Scan(e.ID, e.SessionID, e.EventName, e.Matcher, e.HookType, e.Command, e.InputJSON,
                  e.Stdout, e.Stderr, e.ExitCode, e.DurationMs, e.Blocked, e.CreatedAt);
}

}  // namespace

base::Status HookRepository::RecordExecution(HookExecution& e) {
  auto lock = db_.WriteLock();
  // Set before the insert, so the record keeps its new id even if the insert fails.
  if (e.ID.empty()) e.ID = base::NewUUID();
  // The session id passes through a subquery: when no agent session has that id, the subquery
  // yields NULL and the run is stored without a session instead of failing.
  RZ_TRY_WRAP(db_.GetDB().Exec(
                  "INSERT INTO hook_executions (id, session_id, event_name, matcher, hook_type, "
                  "command, input_json, stdout, stderr, exit_code, duration_ms, blocked, "
                  "created_at) VALUES (?, (SELECT id FROM agent_sessions WHERE id = ?), ?, ?, ?, "
                  "?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
                  e.ID, e.SessionID, e.EventName, e.Matcher, e.HookType, e.Command, e.InputJSON,
                  e.Stdout, e.Stderr, e.ExitCode, e.DurationMs, e.Blocked),
              "failed to record hook execution");
  return base::OkStatus();
}

base::Result<std::vector<HookExecution>> HookRepository::GetExecutions(const HookExecutionQuery& q) {
  // The statement is made of fixed fragments only; every value is a parameter.
  std::string sql(kHookColumns);
  std::vector<sql::Arg> args;
  // The first condition gets "WHERE " and later ones " AND ". Filtering by event and type gives
  // "WHERE event_name = ? AND hook_type = ?"; with no filter neither word is added.
  std::string_view joiner = "WHERE ";
  auto add = [&](std::string_view condition, sql::Arg value) {
    sql += joiner;
    sql += condition;
    joiner = " AND ";
    args.push_back(value);
  };
  if (!q.SessionID.empty()) add("session_id = ?", sql::Arg(q.SessionID));
  if (!q.EventName.empty()) add("event_name = ?", sql::Arg(q.EventName));
  if (!q.HookType.empty()) add("hook_type = ?", sql::Arg(q.HookType));
  // Tests whether a value is present, not whether it is true: a filter of false lists only the
  // runs that were not blocked.
  if (q.Blocked) add("blocked = ?", sql::Arg(*q.Blocked));
  // rowid keeps runs of the same second in insertion order, newest first.
  sql += " ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?";
  // Limit and offset are added after the filters because their placeholders come last in the text.
  // A limit of 0 becomes 50.
  args.emplace_back(q.Limit > 0 ? q.Limit : kDefaultHookPageSize);
  args.emplace_back(q.Offset);

  auto lock = db_.ReadLock();
  sql::Rows rows = RZ_TRY_WRAP(db_.GetDB().QueryArgs(sql, args), "failed to query hook executions");
  return sql::ScanAll<HookExecution>(rows, scanHookExecution, "failed to scan hook execution");
}

// Uses ScanRow rather than an optional scan, so a missing row takes the same error path as a
// failed query.
base::Result<HookExecution> HookRepository::GetExecutionByID(std::string_view id) {
  auto lock = db_.ReadLock();
  return RZ_TRY_WRAP(
      sql::ScanRow<HookExecution>(db_.GetDB().QueryRow(std::string(kHookColumns) + "WHERE id = ?", id),
                             scanHookExecution),
      "failed to get hook execution");
}

base::Result<HookExecutionStats> HookRepository::GetExecutionStats() {
  // One shared lock spans all three queries, so RecordExecution cannot add a run between them and
  // the totals agree with the counts per event.
  auto lock = db_.ReadLock();
  sql::Pool& pool = db_.GetDB();
  HookExecutionStats stats;
  sql::Row total = RZ_TRY_WRAP(pool.QueryRow("SELECT COUNT(*) FROM hook_executions"),
                          "failed to get total count");
  stats.TotalExecutions = RZ_TRY_WRAP(total.Get<std::int64_t>(0), "failed to get total count");
  sql::Row blocked = RZ_TRY_WRAP(pool.QueryRow("SELECT COUNT(*) FROM hook_executions WHERE blocked = 1"),
                            "failed to get blocked count");
  stats.BlockedCount = RZ_TRY_WRAP(blocked.Get<std::int64_t>(0), "failed to get blocked count");
  sql::Rows rows = RZ_TRY_WRAP(
      pool.Query("SELECT event_name, COUNT(*) FROM hook_executions GROUP BY event_name"),
      "failed to get event counts");
  for (const sql::RowReader& row : rows) {
    std::string event;
    std::int64_t count = 0;
    RZ_TRY_WRAP(row.Scan(event, count), "failed to scan event count");
    stats.ByEvent[event] = count;
  }
  // The loop also ends when reading fails, so this check keeps a partial map from being returned
  // as complete.
  RZ_TRY(rows.Err());
  return stats;
}

// The age is bound as a SQLite date modifier: 30 becomes "-30 days", and rows created before that
// moment are deleted.
base::Result<std::int64_t> HookRepository::CleanupOldExecutions(int days) {
  auto lock = db_.WriteLock();
  const sql::ExecResult res = RZ_TRY_WRAP(
      db_.GetDB().Exec("DELETE FROM hook_executions WHERE created_at < datetime('now', ?)",
                       fmt::format("-{} days", days)),
      "failed to cleanup old hook executions");
  return res.rows_affected;
}

}  // namespace rezaza::database

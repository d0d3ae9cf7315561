/*
 * Stores terminal sessions and their command history in SQLite and reads them back as records.
 * Session reads share one column list and one scan function, and the list queries also share
 * listTerminals. Timestamps come from the database's CURRENT_TIMESTAMP rather than from the
 * caller. A terminal counts as active while its ended_at is NULL, so UpdateTerminalEnd is what
 * moves it from the active figures to the average duration.
 */
#include "database/terminal_repository.h"

#include <algorithm>

#include "base/try.h"
#include "database/database.h"
#include "database/sql/scan_rows.h"
#include "database/sql/time_column.h"

namespace rezaza::database {
namespace {

constexpr int kDefaultTerminalHistoryLimit = 100;

// The order here must match the destinations in scanTerminalSession, which are filled by position.
// The trailing space lets callers append their WHERE clause directly.
constexpr std::string_view kTerminalColumns =
    "SELECT id, agent_session_id, shell, working_directory, started_at, ended_at, exit_code, "
    "rows, cols, last_activity_at FROM terminal_sessions ";

base::Status scanTerminalSession(const sql::RowReader& row, TerminalSession& t) {
  // Ten destinations for ten selected columns; Scan refuses any other count. EndedAt and ExitCode
  // are optional because their columns may be NULL, which would be an error for the other fields.
  return row.Scan(t.ID, t.AgentSessionID, t.Shell, t.WorkingDirectory, t.StartedAt, t.EndedAt,
                  t.ExitCode, t.Rows, t.Cols, t.LastActivityAt);
}

// Expects a query whose first column is an integer. COUNT(*) without grouping yields one row even
// on an empty table, so that case gives 0 and not a no-rows error.
base::Result<std::int64_t> terminalCount(sql::Pool& pool, std::string_view sql) {
  sql::Row row = RZ_TRY(pool.QueryRow(sql));
  return row.Get<std::int64_t>(0);
}

}  // namespace

base::Status TerminalRepository::SaveTerminalSession(std::string_view id,
                                                     std::string_view agent_session_id,
                                                     std::string_view shell,
                                                     std::string_view working_directory, int rows,
                                                     int cols) {
  RZ_TRY(db_.GetDB().Exec(
      "INSERT INTO terminal_sessions (id, agent_session_id, shell, working_directory, started_at, "
      "rows, cols, last_activity_at) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP, ?, ?, CURRENT_TIMESTAMP)",
      id, agent_session_id, shell, working_directory, rows, cols));
  return base::OkStatus();
}

base::Result<TerminalSession> TerminalRepository::GetTerminalSession(std::string_view id) {
  // An unknown id comes back as the no-rows error, which callers can recognise with IsNoRows.
  return sql::ScanRow<TerminalSession>(
      db_.GetDB().QueryRow(std::string(kTerminalColumns) + "WHERE id = ?", id), scanTerminalSession);
}

base::Result<std::vector<TerminalSession>> TerminalRepository::listTerminals(
    std::string_view sql, std::string_view agent_session_id) {
  // `sql` must take the agent session id as its single parameter. With no context strings given,
  // ScanAll returns its errors unchanged.
  sql::Rows rows = RZ_TRY(db_.GetDB().Query(sql, agent_session_id));
  return sql::ScanAll<TerminalSession>(rows, scanTerminalSession);
}

base::Result<std::vector<TerminalSession>> TerminalRepository::ListTerminalsByAgent(
    std::string_view agent_session_id) {
  // CURRENT_TIMESTAMP has a resolution of one second, so rowid decides the order of terminals
  // started within the same second, newest first.
  return listTerminals(std::string(kTerminalColumns) +
                           "WHERE agent_session_id = ? ORDER BY started_at DESC, rowid DESC",
                       agent_session_id);
}

base::Result<std::vector<TerminalSession>> TerminalRepository::GetActiveTerminalsByAgent(
    std::string_view agent_session_id) {
  return listTerminals(std::string(kTerminalColumns) +
                           "WHERE agent_session_id = ? AND ended_at IS NULL "
                           "ORDER BY started_at DESC, rowid DESC",
                       agent_session_id);
}

base::Status TerminalRepository::UpdateTerminalActivity(std::string_view id) {
  // An id that matches no row changes nothing and still gives OK.
  RZ_TRY(db_.GetDB().Exec(
      "UPDATE terminal_sessions SET last_activity_at = CURRENT_TIMESTAMP WHERE id = ?", id));
  return base::OkStatus();
}

base::Status TerminalRepository::UpdateTerminalEnd(std::string_view id,
                                                   std::optional<std::int64_t> exit_code) {
  // An absent exit_code is stored as NULL, while the end time is set either way. Calling this
  // again overwrites both.
  RZ_TRY(db_.GetDB().Exec(
      "UPDATE terminal_sessions SET ended_at = CURRENT_TIMESTAMP, exit_code = ? WHERE id = ?",
      exit_code, id));
  return base::OkStatus();
}

base::Status TerminalRepository::DeleteTerminalSession(std::string_view id) {
  // One transaction makes both deletes take effect together at Commit. The immediate mode takes
  // SQLite's write lock at the start, not at the first delete. History goes first, so no history
  // row is left pointing at a removed terminal in between.
  sql::Tx tx = RZ_TRY(db_.GetDB().Begin(sql::TxMode::kImmediate));
  RZ_TRY(tx.Exec("DELETE FROM terminal_history WHERE terminal_session_id = ?", id));
  RZ_TRY(tx.Exec("DELETE FROM terminal_sessions WHERE id = ?", id));
  return tx.Commit();
}

base::Status TerminalRepository::RecordTerminalCommand(std::string_view terminal_id,
                                                       std::string_view command) {
  RZ_TRY(db_.GetDB().Exec("INSERT INTO terminal_history (terminal_session_id, command, executed_at) "
                          "VALUES (?, ?, CURRENT_TIMESTAMP)",
                          terminal_id, command));
  return base::OkStatus();
}

base::Result<std::vector<std::string>> TerminalRepository::GetTerminalCommandHistory(
    std::string_view terminal_id, int limit) {
  // Zero and negative limits become the default; SQLite would read a negative LIMIT as no limit at
  // all.
  if (limit <= 0) limit = kDefaultTerminalHistoryLimit;
  // The id breaks ties between commands of the same second, so the order is the typing order.
  sql::Rows rows = RZ_TRY(db_.GetDB().Query(
      "SELECT command FROM terminal_history WHERE terminal_session_id = ? "
      "ORDER BY executed_at DESC, id DESC LIMIT ?",
      terminal_id, limit));
  std::vector<std::string> commands;
  for (const sql::RowReader& row : rows) commands.push_back(RZ_TRY(row.Get<std::string>(0)));
  // The loop also ends when the iteration fails, so without this check an error would look like a
  // shorter history.
  RZ_TRY(rows.Err());
  // The query sorts newest first so that LIMIT keeps the latest commands. With a, b, c typed and a
  // limit of 2 it yields c, b, and reversing gives b, c.
  std::reverse(commands.begin(), commands.end());
  return commands;
}

base::Result<TerminalStats> TerminalRepository::GetTerminalStats() {
  sql::Pool& pool = db_.GetDB();
  TerminalStats stats;
  stats.TotalSessions = RZ_TRY(terminalCount(pool, "SELECT COUNT(*) FROM terminal_sessions"));
  stats.ActiveSessions =
      RZ_TRY(terminalCount(pool, "SELECT COUNT(*) FROM terminal_sessions WHERE ended_at IS NULL"));
  stats.TotalCommands = RZ_TRY(terminalCount(pool, "SELECT COUNT(*) FROM terminal_history"));
  // julianday counts in days, so the difference times 86400 is in seconds: a terminal open for
  // half a day gives 0.5 * 86400 = 43200.
  sql::Row avg = RZ_TRY(pool.QueryRow(
      "SELECT AVG((julianday(ended_at) - julianday(started_at)) * 86400) "
      "FROM terminal_sessions WHERE ended_at IS NOT NULL"));
  // AVG over no rows still returns one row, holding NULL. Reading it as an optional leaves the
  // average absent when no terminal has ended, where a plain double would fail.
  stats.AverageDurationSeconds = RZ_TRY(avg.Get<std::optional<double>>(0));
  return stats;
}

}  // namespace rezaza::database

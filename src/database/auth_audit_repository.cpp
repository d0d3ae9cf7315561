/*
 * Appends sign-in audit entries to a SQLite table and reads them back a page at a time, newest
 * first. Entries are neither changed nor deleted here.
 */
#include "database/auth_audit_repository.h"

#include "base/try.h"
#include "database/database.h"
#include "database/sql/scan_rows.h"
#include "database/sql/time_column.h"

namespace rezaza::database {

namespace {

// Scan fills its arguments by position, so their order must match the column list of the SELECT in
// ListAuthAuditLogs. Change both together.
base::Status scanAuthAuditLog(const sql::RowReader& row, AuthAuditLog& e) {
  return row.Scan(e.ID, e.Username, e.Email, e.Action, e.Reason, e.IPAddress, e.UserAgent,
                  e.CreatedAt);
}

}  // namespace

base::Status AuthAuditRepository::LogAuthAudit(AuthAuditLog& entry) {
  auto result = RZ_TRY_WRAP(
      db_.GetDB().Exec("INSERT INTO auth_audit_logs (username, email, action, reason, "
                       "ip_address, user_agent, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       entry.Username, entry.Email, entry.Action, entry.Reason, entry.IPAddress,
                       entry.UserAgent, sql::StoredTimeText(entry.CreatedAt)),
      "failed to log auth audit event");
  // Reached only when the insert succeeded; after a failure the entry keeps the ID it came with.
  entry.ID = result.last_insert_id;
  return base::OkStatus();
}

base::Result<std::vector<AuthAuditLog>> AuthAuditRepository::ListAuthAuditLogs(
    std::int64_t limit, std::int64_t offset) {
  auto rows = RZ_TRY(db_.GetDB().Query(
      "SELECT id, username, email, action, reason, ip_address, user_agent, created_at "
      "FROM auth_audit_logs ORDER BY created_at DESC LIMIT ? OFFSET ?",
      limit, offset));
  return sql::ScanAll<AuthAuditLog>(rows, scanAuthAuditLog);
}

}  // namespace rezaza::database

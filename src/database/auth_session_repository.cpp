/*
 * Keeps users' sign-in sessions as SQLite rows found by token hash. Both reads add their own WHERE
 * clause to one shared SELECT and pass rows through one scan function. Expiry is judged inside
 * SQL, by the database's clock, when sessions are listed or cleaned up.
 */
#include "database/auth_session_repository.h"

#include "base/try.h"
#include "database/database.h"
#include "database/sql/scan_rows.h"
#include "database/sql/time_column.h"

namespace rezaza::database {

namespace {

// The column order must match the arguments in scanSignInSession, which are filled by position.
// The text has no trailing space, so each added clause starts with one.
constexpr std::string_view kSelectSignInSession =
    "SELECT token, username, expires_at, created_at FROM user_sessions";

base::Status scanSignInSession(const sql::RowReader& row, DBSession& s) {
  return row.Scan(s.Token, s.Username, s.ExpiresAt, s.CreatedAt);
}

}  // namespace

base::Status SessionRepository::CreateSession(const DBSession& session) {
  RZ_TRY(db_.GetDB().Exec(
      "INSERT INTO user_sessions (token, username, expires_at, created_at) VALUES (?, ?, ?, ?)",
      session.Token, session.Username, sql::StoredTimeText(session.ExpiresAt.UTC()),
      sql::StoredTimeText(session.CreatedAt)));
  return base::OkStatus();
}

base::Result<std::optional<DBSession>> SessionRepository::GetSession(std::string_view token_hash) {
  return sql::ScanOptionalRow<DBSession>(
      db_.GetDB().QueryRow(std::string(kSelectSignInSession) + " WHERE token = ?", token_hash),
      scanSignInSession);
}

// Expiry texts may carry any offset (rows written before expiry was stored in UTC carry the
// writer's local one), so they are compared as instants, never as text.
base::Result<std::vector<DBSession>> SessionRepository::ListValidSessions() {
  auto rows = RZ_TRY(
      db_.GetDB().Query(std::string(kSelectSignInSession) +
                        " WHERE datetime(expires_at) > datetime('now') ORDER BY created_at DESC"));
  return sql::ScanAll<DBSession>(rows, scanSignInSession);
}

base::Status SessionRepository::DeleteSession(std::string_view token_hash) {
  RZ_TRY(db_.GetDB().Exec("DELETE FROM user_sessions WHERE token = ?", token_hash));
  return base::OkStatus();
}

// datetime() yields whole seconds and the comparison is strict: at 12:00:05 a session that expired
// at 12:00:04 is deleted, while one expiring at 12:00:05 stays until the next second, though
// ListValidSessions already leaves it out.
base::Status SessionRepository::CleanupExpiredSessions() {
  RZ_TRY(
      db_.GetDB().Exec("DELETE FROM user_sessions WHERE datetime(expires_at) < datetime('now')"));
  return base::OkStatus();
}

}  // namespace rezaza::database

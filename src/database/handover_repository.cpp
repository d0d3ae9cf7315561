/*
 * Runs the SQL behind handovers between sessions, from insert through claim and consumption to
 * clean-up. A token is hashed first, and the hash is what the statements store or match. Lookups
 * share one column list and one row scanner, and the two yes/no checks are built on the token
 * lookup. The updates judge their outcome by the number of rows changed, so no separate read is
 * needed before a write.
 */
#include "database/handover_repository.h"

#include <optional>
#include <string>

#include "base/try.h"
#include "database/database.h"
#include "database/hash_token.h"
#include "database/sql/scan_rows.h"
#include "database/sql/sql_error.h"
#include "database/sql/time_column.h"

namespace rezaza::database {
namespace {

// The column order must match scanHandover, which reads by position. COALESCE turns a NULL note
// into empty text, and the trailing space lets callers append their WHERE clause directly.
constexpr std::string_view kHandoverColumns =
    "SELECT id, handover_token, source_session_id, target_session_id, handover_data, "
    "COALESCE(handover_note, ''), created_at, expires_at, consumed_at, consumed_by_session "
    "FROM agent_handovers ";

base::Status scanHandover(const sql::RowReader& row, AgentHandover& h) {
  return row.Scan(h.ID, h.HandoverToken, h.SourceSessionID, h.TargetSessionID, h.HandoverData,
                  h.HandoverNote, h.CreatedAt, h.ExpiresAt, h.ConsumedAt, h.ConsumedBySession);
}

// Carries the no-rows error as its cause, so a caller can tell a missing handover from a database
// failure without comparing message text.
base::Error handoverNotFound() { return base::Error("handover not found").WithCause(sql::NoRowsError()); }

}  // namespace

base::Error ErrHandoverAlreadyConsumed() {
  return base::Error::OfKind(kHandoverAlreadyConsumedKind, "handover already consumed");
}

bool IsHandoverAlreadyConsumed(const base::Error& err) {
  return base::HasKind(err, kHandoverAlreadyConsumedKind);
}

// Hashing and time formatting come before the lock, which keeps the exclusive section down to the
// insert.
base::Status HandoverRepository::CreateHandover(const AgentHandover& h) {
  const std::string token_hash = HashToken(h.HandoverToken);
  // An expiry of 12:00 at +02:00 is stored as 10:00, so it sorts correctly against
  // CURRENT_TIMESTAMP, which is UTC.
  const std::string expires = sql::StoredTimeText(h.ExpiresAt.UTC());
  const std::optional<std::string> consumed_at = sql::StoredTimeText(h.ConsumedAt);
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec(
                  "INSERT INTO agent_handovers (handover_token, source_session_id, "
                  "target_session_id, handover_data, handover_note, consumed_by_session, "
                  "consumed_at, expires_at, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
                  token_hash, h.SourceSessionID, h.TargetSessionID, h.HandoverData, h.HandoverNote,
                  h.ConsumedBySession, consumed_at, expires),
              "failed to create handover");
  return base::OkStatus();
}

// ScanOptionalRow separates the two outcomes: a database failure leaves through the wrapped error,
// while a missing row arrives as an empty optional.
base::Result<AgentHandover> HandoverRepository::GetHandoverByToken(std::string_view token) {
  const std::string token_hash = HashToken(token);
  auto lock = db_.ReadLock();
  auto handover = RZ_TRY_WRAP(
      sql::ScanOptionalRow<AgentHandover>(
          db_.GetDB().QueryRow(std::string(kHandoverColumns) + "WHERE handover_token = ?", token_hash),
          scanHandover),
      "failed to get handover");
  if (!handover) return handoverNotFound();
  // The scanned field holds the hash from the row; it is replaced by the token the caller
  // presented, since the hash cannot be turned back.
  handover->HandoverToken = std::string(token);
  return *std::move(handover);
}

// Has no condition on consumed_at, so it still matches a row that ClaimHandover has already
// stamped, and it overwrites that time.
base::Status HandoverRepository::ConsumeHandover(std::string_view token, std::string_view session_id) {
  const std::string token_hash = HashToken(token);
  auto lock = db_.WriteLock();
  const sql::ExecResult res = RZ_TRY_WRAP(
      db_.GetDB().Exec("UPDATE agent_handovers SET consumed_by_session = ?, "
                       "consumed_at = CURRENT_TIMESTAMP WHERE handover_token = ?",
                       session_id, token_hash),
      "failed to consume handover");
  // SQLite counts matched rows even when the values stay the same, so zero means that no row has
  // this token.
  if (res.rows_affected == 0) return handoverNotFound();
  return base::OkStatus();
}

// Binds `data` twice, once for the test and once as the new value; empty data keeps what the row
// already holds. A second claim finds consumed_at set, changes 0 rows and gets the lost-claim
// error.
base::Status HandoverRepository::ClaimHandover(std::string_view token, std::string_view data) {
  const std::string token_hash = HashToken(token);
  auto lock = db_.WriteLock();
  // The unclaimed condition is part of the update itself: of two claimers, in this process
  // or another, only one can change the row.
  const sql::ExecResult res = RZ_TRY_WRAP(
      db_.GetDB().Exec("UPDATE agent_handovers SET consumed_at = CURRENT_TIMESTAMP, "
                       "handover_data = CASE WHEN ? <> '' THEN ? ELSE handover_data END "
                       "WHERE handover_token = ? AND consumed_at IS NULL",
                       data, data, token_hash),
      "failed to consume handover");
  if (res.rows_affected != 1) return ErrHandoverAlreadyConsumed();
  return base::OkStatus();
}

// Claimed rows stay, whatever their expiry, because the condition asks for a NULL consumed_at.
base::Result<std::int64_t> HandoverRepository::CleanupExpiredHandovers() {
  auto lock = db_.WriteLock();
  // Both sides are UTC texts: expires_at is stored converted to UTC.
  const sql::ExecResult res = RZ_TRY_WRAP(
      db_.GetDB().Exec("DELETE FROM agent_handovers WHERE consumed_at IS NULL "
                       "AND expires_at < CURRENT_TIMESTAMP"),
      "failed to cleanup expired handovers");
  return res.rows_affected;
}

base::Result<std::vector<AgentHandover>> HandoverRepository::GetHandoversBySourceSession(
    std::string_view session_id) {
  // The lock is held until ScanAll has read the last row, as the rows are fetched from the open
  // statement. CURRENT_TIMESTAMP has whole-second precision, so `id` settles the order of
  // handovers created in the same second.
  auto lock = db_.ReadLock();
  sql::Rows rows = RZ_TRY_WRAP(
      db_.GetDB().Query(std::string(kHandoverColumns) +
                            "WHERE source_session_id = ? ORDER BY created_at DESC, id DESC",
                        session_id),
      "failed to get handovers by source session");
  return sql::ScanAll<AgentHandover>(rows, scanHandover, "failed to scan handover");
}

// Takes no lock of its own; GetHandoverByToken has released its lock by the time the expiry is
// compared. At the exact expiry instant the answer is still false.
base::Result<bool> HandoverRepository::IsHandoverExpired(std::string_view token) {
  AgentHandover h = RZ_TRY(GetHandoverByToken(token));
  return base::Time::Now().After(h.ExpiresAt);
}

// Looks at the session rather than at consumed_at, so between ClaimHandover and ConsumeHandover
// the answer is false. An empty session text counts as none.
base::Result<bool> HandoverRepository::IsHandoverConsumed(std::string_view token) {
  AgentHandover h = RZ_TRY(GetHandoverByToken(token));
  return h.ConsumedBySession.has_value() && !h.ConsumedBySession->empty();
}

}  // namespace rezaza::database

/*
 * Runs the second-factor SQL over three tables with bound parameters. Each write is a single
 * statement, so it takes effect whole or not at all, and the record reads hand their rows to the
 * scan functions below, which fill fields by column position. A temporary token is saved, looked
 * up by its bearer text, has its flag and attempts written back, and is deleted by token or once
 * expired. Its pending secret is sealed and opened here, whereas the secret, IV and backup codes
 * of a configuration pass through exactly as the caller gives them.
 */
#include "database/mfa_repository.h"

#include <array>
#include <utility>

#include "base/try.h"
#include "database/database.h"
#include "database/hash_token.h"
#include "database/sql/scan_rows.h"
#include "database/sql/time_column.h"

namespace rezaza::database {

namespace {

// Scan matches by position, so the arguments must keep the order of the column list in
// GetMFAConfig; a column added or moved there has to be added or moved here too. The optional
// fields take the columns that DisableMFAForUser sets to NULL.
base::Status scanMFAConfig(const sql::RowReader& row, MFAConfig& c) {
  return row.Scan(c.ID, c.Username, c.IsEnabled, c.TOTPSecret, c.TOTPSecretIV, c.BackupCodes,
                  c.MFAEnabledAt, c.LastVerifiedAt, c.LastVerificationMethod, c.CreatedAt,
                  c.UpdatedAt);
}

base::Status scanMFAAuditLog(const sql::RowReader& row, MFAAuditLog& e) {
  return row.Scan(e.ID, e.Username, e.Action, e.Method, e.Success, e.IPAddress, e.UserAgent,
                  e.Reason, e.CreatedAt);
}

// Leaves the record half finished: Token holds the stored hash and TOTPSecret may still be sealed.
// GetMFATemporaryToken puts both right after the scan.
base::Status scanMFATemporaryToken(const sql::RowReader& row, MFATemporaryToken& t) {
  return row.Scan(t.ID, t.Token, t.Username, t.TokenType, t.TOTPSecret, t.Verified, t.Attempts,
                  t.MaxAttempts, t.CreatedAt, t.ExpiresAt, t.IPAddress, t.UserAgent);
}

}  // namespace

base::Status MFARepository::SaveMFAConfig(const MFAConfig& config) {
  const std::optional<std::string> enabled_at = sql::StoredTimeText(config.MFAEnabledAt);
  const std::optional<std::string> verified_at = sql::StoredTimeText(config.LastVerifiedAt);
  auto lock = db_.WriteLock();
  // The conflict branch leaves out created_at, which is how a second save keeps the first creation
  // time. Absent optionals overwrite what was stored, so a caller changing one field should start
  // from the record GetMFAConfig returned. The record's UpdatedAt is ignored.
  RZ_TRY(db_.GetDB().Exec(
      "INSERT INTO user_mfa_config (username, is_enabled, totp_secret, totp_secret_iv, "
      "backup_codes, mfa_enabled_at, last_verified_at, last_verification_method, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(username) DO UPDATE SET is_enabled = excluded.is_enabled, "
      "totp_secret = excluded.totp_secret, totp_secret_iv = excluded.totp_secret_iv, "
      "backup_codes = excluded.backup_codes, mfa_enabled_at = excluded.mfa_enabled_at, "
      "last_verified_at = excluded.last_verified_at, "
      "last_verification_method = excluded.last_verification_method, "
      "updated_at = excluded.updated_at",
      config.Username, config.IsEnabled, config.TOTPSecret, config.TOTPSecretIV, config.BackupCodes,
      enabled_at, verified_at, config.LastVerificationMethod, sql::StoredTimeText(config.CreatedAt),
      sql::NowStoredTimeText()));
  return base::OkStatus();
}

base::Result<std::optional<MFAConfig>> MFARepository::GetMFAConfig(std::string_view username) {
  auto lock = db_.ReadLock();
  return sql::ScanOptionalRow<MFAConfig>(
      db_.GetDB().QueryRow(
          "SELECT id, username, is_enabled, totp_secret, totp_secret_iv, backup_codes, "
          "mfa_enabled_at, last_verified_at, last_verification_method, created_at, updated_at "
          "FROM user_mfa_config WHERE username = ?",
          username),
      scanMFAConfig);
}

base::Status MFARepository::DisableMFAForUser(std::string_view username) {
  auto lock = db_.WriteLock();
  // Flag and secrets change in one statement, so no reader can find the factor enabled with its
  // secret already gone. A user without a row matches nothing, which still counts as success.
  RZ_TRY(db_.GetDB().Exec(
      "UPDATE user_mfa_config SET is_enabled = 0, totp_secret = NULL, totp_secret_iv = NULL, "
      "backup_codes = NULL, mfa_enabled_at = NULL, updated_at = ? WHERE username = ?",
      sql::NowStoredTimeText(), username));
  return base::OkStatus();
}

base::Result<std::map<std::string, std::int64_t>> MFARepository::GetMFAStats() {
  // The groups overlap, since the last count looks at the method and not at the outcome: one
  // failed entry with method "backup_code" adds 1 to failed_verifications and 1 to
  // backup_code_usages.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCounts{{
      {"mfa_enabled_users", "SELECT COUNT(*) FROM user_mfa_config WHERE is_enabled = 1"},
      {"successful_verifications", "SELECT COUNT(*) FROM mfa_audit_log WHERE success = 1"},
      {"failed_verifications", "SELECT COUNT(*) FROM mfa_audit_log WHERE success = 0"},
      {"backup_code_usages", "SELECT COUNT(*) FROM mfa_audit_log WHERE method = 'backup_code'"},
  }};
  // One shared lock spans the four queries, so no write made under the exclusive lock can fall
  // between two counts.
  auto lock = db_.ReadLock();
  std::map<std::string, std::int64_t> stats;
  for (const auto& [name, sql] : kCounts) {
    auto row = RZ_TRY(db_.GetDB().QueryRow(sql));
    stats[std::string(name)] = RZ_TRY(row.Get<std::int64_t>(0));
  }
  return stats;
}

base::Status MFARepository::LogMFAAudit(const MFAAuditLog& entry) {
  auto lock = db_.WriteLock();
  RZ_TRY(db_.GetDB().Exec(
      "INSERT INTO mfa_audit_log (username, action, method, success, ip_address, user_agent, "
      "reason, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      entry.Username, entry.Action, entry.Method, entry.Success, entry.IPAddress, entry.UserAgent,
      entry.Reason, sql::NowStoredTimeText()));
  return base::OkStatus();
}

base::Result<std::vector<MFAAuditLog>> MFARepository::GetMFAAuditLog(std::string_view username,
                                                                     std::int64_t limit,
                                                                     std::int64_t offset) {
  // Declared before the rows and so released after them, which keeps writers out until ScanAll has
  // read the last one.
  auto lock = db_.ReadLock();
  auto rows = RZ_TRY(db_.GetDB().Query(
      "SELECT id, username, action, method, success, ip_address, user_agent, reason, "
      "created_at FROM mfa_audit_log WHERE username = ? ORDER BY created_at DESC "
      "LIMIT ? OFFSET ?",
      username, limit, offset));
  return sql::ScanAll<MFAAuditLog>(rows, scanMFAAuditLog);
}

base::Status MFARepository::SaveMFATemporaryToken(const MFATemporaryToken& token) {
  // Stays empty for a token without a pending secret, so the column gets an empty text instead of
  // a sealed one and the read has nothing to open.
  std::string sealed_secret;
  if (!token.TOTPSecret.empty()) {
    // Sealing comes before the lock and the insert: a failure leaves no row behind, and other
    // threads do not wait on the encryption.
    sealed_secret =
        RZ_TRY_WRAP(key_.Encrypt(token.TOTPSecret), "failed to seal pending TOTP secret");
  }
  auto lock = db_.WriteLock();
  RZ_TRY(db_.GetDB().Exec(
      "INSERT INTO mfa_temporary_tokens (token, username, token_type, totp_secret, verified, "
      "attempts, max_attempts, created_at, expires_at, ip_address, user_agent) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      HashToken(token.Token), token.Username, token.TokenType, sealed_secret, token.Verified,
      token.Attempts, token.MaxAttempts, sql::StoredTimeText(token.CreatedAt),
      sql::StoredTimeText(token.ExpiresAt), token.IPAddress, token.UserAgent));
  return base::OkStatus();
}

base::Result<std::optional<MFATemporaryToken>> MFARepository::GetMFATemporaryToken(
    std::string_view token) {
  std::optional<MFATemporaryToken> record;
  {
    // The inner block ends the shared lock before the secret is opened, so decryption does not
    // hold up writers. The record is declared outside to outlive it.
    auto lock = db_.ReadLock();
    record = RZ_TRY(sql::ScanOptionalRow<MFATemporaryToken>(
        db_.GetDB().QueryRow(
            "SELECT id, token, username, token_type, totp_secret, verified, attempts, "
            "max_attempts, created_at, expires_at, ip_address, user_agent "
            "FROM mfa_temporary_tokens WHERE token = ?",
            HashToken(token)),
        scanMFATemporaryToken));
  }
  if (!record) return record;
  // The scan left the stored hash here. Without this line, passing the record to
  // UpdateMFATemporaryToken would hash the hash and match no row.
  record->Token = std::string(token);
  if (connectors::LooksSealed(record->TOTPSecret)) {
    record->TOTPSecret =
        RZ_TRY_WRAP(key_.Decrypt(record->TOTPSecret), "failed to open pending TOTP secret");
  }
  return record;
}

base::Status MFARepository::UpdateMFATemporaryToken(const MFATemporaryToken& token) {
  auto lock = db_.WriteLock();
  // Writes the record's attempts as an absolute value, not as an increment. A token deleted in the
  // meantime matches no row, and that is not reported as an error.
  RZ_TRY(
      db_.GetDB().Exec("UPDATE mfa_temporary_tokens SET verified = ?, attempts = ? WHERE token = ?",
                       token.Verified, token.Attempts, HashToken(token.Token)));
  return base::OkStatus();
}

base::Status MFARepository::DeleteMFATemporaryToken(std::string_view token) {
  auto lock = db_.WriteLock();
  RZ_TRY(db_.GetDB().Exec("DELETE FROM mfa_temporary_tokens WHERE token = ?", HashToken(token)));
  return base::OkStatus();
}

// Compared as instants rather than as text, so an expiry written with another offset than
// the clock's current one (a zone or daylight-saving change) is still judged correctly.
base::Status MFARepository::DeleteExpiredMFATemporaryTokens() {
  auto lock = db_.WriteLock();
  // SQLite's datetime() converts to UTC and drops fractions of a second, and the comparison is
  // strict: an expiry of 12:00:00 is kept while the clock reads 12:00:00 and goes at 12:00:01.
  RZ_TRY(db_.GetDB().Exec(
      "DELETE FROM mfa_temporary_tokens WHERE datetime(expires_at) < datetime(?)", sql::NowStoredTimeText()));
  return base::OkStatus();
}

}  // namespace rezaza::database

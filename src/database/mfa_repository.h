// The second factor: one configuration per user (`user_mfa_config`), its audit trail
// (`mfa_audit_log`) and the short-lived tokens that carry a sign-in or an enrolment between
// its two steps (`mfa_temporary_tokens`).
//
// Temporary tokens at rest: the `token` column holds HashToken of the bearer token; every
// save, read, update and delete hashes the token it is given, and a read hands the caller's
// bearer token back in the record, so the record read can be passed straight to
// UpdateMFATemporaryToken or its `Token` to DeleteMFATemporaryToken. A setup token's pending
// one-time-password secret is sealed under the connector key ("enc:" form) on save and
// opened on read; a stored secret without the "enc:" prefix reads back unchanged.
//
// Errors are the driver's, unwrapped, apart from the sealing and opening of the pending
// secret ("failed to seal pending TOTP secret: %w", "failed to open pending TOTP secret: %w").
// Lookups of one row report a missing row as an absent result without error.
//
// Threads: safe from any thread. Reads hold the Database lock shared, writes exclusively.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connectors/crypto.h"
#include "database/mfa_records.h"

namespace rezaza::database {

class Database;

class MFARepository {
 public:
  // `key` seals and opens the pending secrets of setup tokens.
  MFARepository(Database& db, connectors::ConnectorKey key) : db_(db), key_(std::move(key)) {}

  // Upserts by username: a new row takes every field of the record but `ID` (`CreatedAt`
  // included); an existing row gets the enabled flag, secret, IV, backup codes, enabling
  // time and last verification and keeps its `created_at`. `updated_at` is the program's
  // current time either way.
  base::Status SaveMFAConfig(const MFAConfig& config);
  // The user's configuration, or nothing.
  base::Result<std::optional<MFAConfig>> GetMFAConfig(std::string_view username);
  // Disables the second factor: clears the secret, IV, backup codes and enabling time, keeps
  // the last verification, sets `updated_at` to the current time. Keeps the row.
  base::Status DisableMFAForUser(std::string_view username);
  // "mfa_enabled_users", "successful_verifications", "failed_verifications",
  // "backup_code_usages"; the first failing count fails the whole call.
  base::Result<std::map<std::string, std::int64_t>> GetMFAStats();

  // Inserts username, action, method, success, address, agent and reason of the entry with
  // the current time (the entry's own time and id are not used).
  base::Status LogMFAAudit(const MFAAuditLog& entry);
  // The user's entries newest first, at most `limit` after skipping `offset`.
  base::Result<std::vector<MFAAuditLog>> GetMFAAuditLog(std::string_view username,
                                                        std::int64_t limit, std::int64_t offset);

  // Inserts the token record with HashToken of `Token` and its secret sealed.
  base::Status SaveMFATemporaryToken(const MFATemporaryToken& token);
  // The token stored for that bearer token, with `Token` set back to it and the secret
  // opened, or nothing. Expiry, attempts and the verified flag are left to the caller.
  base::Result<std::optional<MFATemporaryToken>> GetMFATemporaryToken(std::string_view token);
  // Counts one verification attempt on the row of HashToken of `token`, in one conditional
  // statement, only while it has attempts left (`attempts` below `max_attempts`), so that
  // concurrent verifications can never together make more than the allowed attempts.
  // Returns the attempts counted now, or nothing when none were left or there is no row.
  base::Result<std::optional<std::int64_t>> CountMFATemporaryTokenAttempt(std::string_view token);
  // Writes `Verified` and `Attempts` to the row of HashToken of `token.Token`.
  base::Status UpdateMFATemporaryToken(const MFATemporaryToken& token);
  // Deletes the row of HashToken of `token`; none is no error.
  base::Status DeleteMFATemporaryToken(std::string_view token);
  // Deletes the rows that expired before the current time.
  base::Status DeleteExpiredMFATemporaryTokens();

 private:
  Database& db_;
  connectors::ConnectorKey key_;
};

}  // namespace rezaza::database

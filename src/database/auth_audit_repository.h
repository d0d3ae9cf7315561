// The sign-in audit trail in `auth_audit_logs`: decisions of the access-control rules at
// sign-in and account creation. Entries outlive the accounts they name.
//
// Threads: safe from any thread; it takes no Database lock.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "database/user_records.h"

namespace rezaza::database {

class Database;

class AuthAuditRepository {
 public:
  explicit AuthAuditRepository(Database& db) : db_(db) {}

  // Inserts username, e-mail, action, reason, address, agent and `CreatedAt` of the entry and
  // copies the new row id into `entry.ID`. "failed to log auth audit event: %w".
  base::Status LogAuthAudit(AuthAuditLog& entry);
  // Entries newest first, at most `limit` after skipping `offset` (SQLite's LIMIT/OFFSET: a
  // negative limit means no limit). Errors are the driver's, unwrapped; a failure while
  // reading the rows returns the error, never a shortened list.
  base::Result<std::vector<AuthAuditLog>> ListAuthAuditLogs(std::int64_t limit,
                                                            std::int64_t offset);

 private:
  Database& db_;
};

}  // namespace rezaza::database

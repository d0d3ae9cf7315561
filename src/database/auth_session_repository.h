// The sign-in sessions of users in `user_sessions` (not agent sessions). The user store keeps
// the live sessions in memory and mirrors each creation and removal here, loads the valid
// ones at start and then deletes the expired ones.
//
// Every token argument is already a HashToken value: the table never holds a bearer token as
// presented. `expires_at` is stored in UTC, and expiry is compared as a point in time
// (through SQLite's datetime()), so rows written with any offset compare correctly with the
// clock.
//
// Errors are the driver's, unwrapped. Threads: safe from any thread; it takes no Database
// lock, relying on SQLite's locking and busy wait.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/user_records.h"

namespace rezaza::database {

class Database;

class SessionRepository {
 public:
  explicit SessionRepository(Database& db) : db_(db) {}

  // Inserts token, username, expiry (written in UTC) and creation time of the record.
  base::Status CreateSession(const DBSession& session);
  // The row with that token hash, or nothing; the expiry is not looked at.
  base::Result<std::optional<DBSession>> GetSession(std::string_view token_hash);
  // The rows that expire after the current second, newest `created_at` first.
  base::Result<std::vector<DBSession>> ListValidSessions();
  // Deletes the row; an unknown token is no error.
  base::Status DeleteSession(std::string_view token_hash);
  // Deletes the rows that expired before the current second.
  base::Status CleanupExpiredSessions();

 private:
  Database& db_;
};

}  // namespace rezaza::database

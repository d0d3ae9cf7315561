// The program's own user accounts in `users`: password accounts and accounts made at an
// OAuth sign-in. The authentication subsystem's user store loads every account at start and
// writes through on every change.
//
// Errors are the driver's, unwrapped. Lookups of one account report a missing row as an
// absent result without error; updates and deletes of an unknown username change nothing
// and succeed.
//
// Threads: safe from any thread. It takes no Database lock: concurrent calls are ordered by
// SQLite's own locking and busy wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/user_records.h"

namespace rezaza::database {

class Database;

class UserRepository {
 public:
  explicit UserRepository(Database& db) : db_(db) {}

  // Inserts username, password hash, e-mail, method, OAuth ids, admin flag and both times of
  // the record (absent optional fields as NULL); `ID` and `AvatarID` are not written. A taken
  // username or e-mail fails with the store's constraint error.
  base::Status CreateUser(const DBUser& user);
  // The account with every field, `ID` included.
  base::Result<std::optional<DBUser>> GetUser(std::string_view username);
  // The first account whose id or username equals `value`, with every field.
  base::Result<std::optional<DBUser>> GetUserByIDOrUsername(std::string_view value);
  // Every account in username order, without `ID`.
  base::Result<std::vector<DBUser>> ListUsers();
  // The account with that OAuth provider and provider-side id, without `ID`; e-mail and the
  // OAuth fields are present (empty when NULL).
  base::Result<std::optional<DBUser>> FindUserByOAuthID(std::string_view provider,
                                                        std::string_view provider_user_id);
  // The account with that e-mail, read as FindUserByOAuthID reads it.
  base::Result<std::optional<DBUser>> FindUserByEmail(std::string_view email);
  // Each sets its column and `updated_at` to the program's current time.
  base::Status UpdateUserPassword(std::string_view username, std::string_view password_hash);
  base::Status UpdateUserAvatar(std::string_view username, std::optional<std::int64_t> avatar_id);
  base::Status SetUserAdmin(std::string_view username, bool is_admin);
  // Deletes the account with its sign-in sessions and second-factor rows; sign-in audit
  // entries that name it stay.
  base::Status DeleteUser(std::string_view username);

 private:
  Database& db_;
};

}  // namespace rezaza::database

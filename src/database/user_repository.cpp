/*
 * Reads and writes `users` rows, one SQL statement per call, on the handle that Database gives
 * out. A read pairs a column list with a scan function, and the two must agree in order and number
 * because values are matched by position. Writes bind their values as parameters and hand a driver
 * error straight back.
 */
#include "database/user_repository.h"

#include <string>

#include "base/try.h"
#include "database/database.h"
#include "database/sql/scan_rows.h"
#include "database/sql/time_column.h"

namespace rezaza::database {

namespace {

// Every field but the id; the OAuth lookups read the optional texts as present.
constexpr std::string_view kUserFields =
    "username, password_hash, email, auth_method, oauth_provider_id, oauth_provider, is_admin, "
    "avatar_id, created_at, updated_at";
// Lists the same ten columns in the same order as kUserFields, so scanUserWithoutID serves both.
// COALESCE turns NULL into '', so the optional then holds an empty text and has_value() is true
// even for an account without an e-mail. `avatar_id` keeps its NULL.
constexpr std::string_view kUserFieldsPresentTexts =
    "username, password_hash, COALESCE(email, ''), auth_method, COALESCE(oauth_provider_id, ''), "
    "COALESCE(oauth_provider, ''), is_admin, avatar_id, created_at, updated_at";

// Leaves `ID` absent even when the row has one, because the queries that use it do not select the
// column.
base::Status scanUserWithoutID(const sql::RowReader& row, DBUser& u) {
  return row.Scan(u.Username, u.PasswordHash, u.Email, u.AuthMethod, u.OAuthProviderID,
                  u.OAuthProvider, u.IsAdmin, u.AvatarID, u.CreatedAt, u.UpdatedAt);
}

// Expects `id` in front of kUserFields, as both queries that use it build their text.
base::Status scanUserWithID(const sql::RowReader& row, DBUser& u) {
  return row.Scan(u.ID, u.Username, u.PasswordHash, u.Email, u.AuthMethod, u.OAuthProviderID,
                  u.OAuthProvider, u.IsAdmin, u.AvatarID, u.CreatedAt, u.UpdatedAt);
}

}  // namespace

base::Status UserRepository::CreateUser(const DBUser& user) {
  // Both times come from the record and not from the clock, so the caller must set them. An avatar
  // in the record reaches the row only through a later UpdateUserAvatar.
  RZ_TRY(db_.GetDB().Exec(
      "INSERT INTO users (username, password_hash, email, auth_method, oauth_provider_id, "
      "oauth_provider, is_admin, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      user.Username, user.PasswordHash, user.Email, user.AuthMethod, user.OAuthProviderID,
      user.OAuthProvider, user.IsAdmin, sql::StoredTimeText(user.CreatedAt),
      sql::StoredTimeText(user.UpdatedAt)));
  return base::OkStatus();
}

base::Result<std::optional<DBUser>> UserRepository::GetUser(std::string_view username) {
  return sql::ScanOptionalRow<DBUser>(
      db_.GetDB().QueryRow("SELECT id, " + std::string(kUserFields) + " FROM users WHERE username = ?",
                           username),
      scanUserWithID);
}

// The value is bound twice, once per column. It may be the id of one account and the username of
// another, so LIMIT 1 keeps the result to one row.
base::Result<std::optional<DBUser>> UserRepository::GetUserByIDOrUsername(std::string_view value) {
  return sql::ScanOptionalRow<DBUser>(
      db_.GetDB().QueryRow("SELECT id, " + std::string(kUserFields) +
                               " FROM users WHERE id = ? OR username = ? LIMIT 1",
                           value, value),
      scanUserWithID);
}

base::Result<std::vector<DBUser>> UserRepository::ListUsers() {
  auto rows = RZ_TRY(
      db_.GetDB().Query("SELECT " + std::string(kUserFields) + " FROM users ORDER BY username"));
  return sql::ScanAll<DBUser>(rows, scanUserWithoutID);
}

// Both columns must match, since an account id is unique only within its provider.
base::Result<std::optional<DBUser>> UserRepository::FindUserByOAuthID(
    std::string_view provider, std::string_view provider_user_id) {
  return sql::ScanOptionalRow<DBUser>(
      db_.GetDB().QueryRow("SELECT " + std::string(kUserFieldsPresentTexts) +
                               " FROM users WHERE oauth_provider = ? AND oauth_provider_id = ?",
                           provider, provider_user_id),
      scanUserWithoutID);
}

// NULL equals nothing in SQL, so accounts without an e-mail are not found even when `email` is
// empty.
base::Result<std::optional<DBUser>> UserRepository::FindUserByEmail(std::string_view email) {
  return sql::ScanOptionalRow<DBUser>(
      db_.GetDB().QueryRow(
          "SELECT " + std::string(kUserFieldsPresentTexts) + " FROM users WHERE email = ?", email),
      scanUserWithoutID);
}

base::Status UserRepository::UpdateUserPassword(std::string_view username,
                                                std::string_view password_hash) {
  RZ_TRY(db_.GetDB().Exec("UPDATE users SET password_hash = ?, updated_at = ? WHERE username = ?",
                          password_hash, sql::NowStoredTimeText(), username));
  return base::OkStatus();
}

base::Status UserRepository::UpdateUserAvatar(std::string_view username,
                                              std::optional<std::int64_t> avatar_id) {
  // An absent `avatar_id` is bound as NULL and so clears the avatar.
  RZ_TRY(db_.GetDB().Exec("UPDATE users SET avatar_id = ?, updated_at = ? WHERE username = ?",
                          avatar_id, sql::NowStoredTimeText(), username));
  return base::OkStatus();
}

base::Status UserRepository::SetUserAdmin(std::string_view username, bool is_admin) {
  RZ_TRY(db_.GetDB().Exec("UPDATE users SET is_admin = ?, updated_at = ? WHERE username = ?",
                          is_admin, sql::NowStoredTimeText(), username));
  return base::OkStatus();
}

base::Status UserRepository::DeleteUser(std::string_view username) {
  // Names only `users`; the rows that go with the account are removed by the store's own rules.
  RZ_TRY(db_.GetDB().Exec("DELETE FROM users WHERE username = ?", username));
  return base::OkStatus();
}

}  // namespace rezaza::database

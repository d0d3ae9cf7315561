// The local user accounts and their login sessions. The store keeps both tables in memory
// and writes every change through to `users` and `user_sessions`; it answers every
// authentication question of the server: whether any account exists, whether a password is
// right, which account a login token belongs to, and whether a key is the API key.
//
// A login session here is a signed-in browser or API client of a person, not an agent
// session. Its token is 32 random bytes as 64 lower-case hex digits, handed to the caller
// once; memory and the table hold only its HashToken. A full session lasts 7 days, a session
// waiting for the second factor 5 minutes (memory only); a user keeps at most 5 sessions.
//
// Threads: safe from any thread. One reader-writer lock guards both tables and every record
// in them; bcrypt runs outside it, so sign-ins never hold up the token checks that every
// request makes. CreateUser, CreateFirstUser, CreateOAuthUser, SetUserAdmin and Initialize
// hold the write lock across their database writes; the other operations release it before
// touching the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_value.h"
#include "base/rw_mutex.h"

namespace rezaza::database {
class Database;
}  // namespace rezaza::database

namespace rezaza::server {

inline constexpr auto kLoginSessionLifetime = std::chrono::hours(24 * 7);
inline constexpr auto kMFAPendingSessionLifetime = std::chrono::minutes(5);
inline constexpr std::size_t kMaxSessionsPerUser = 5;
inline constexpr std::size_t kMinPasswordBytes = 8;
inline constexpr std::size_t kMaxUsernameBytes = 64;
inline constexpr std::size_t kSessionTokenBytes = 32;

// Kind of the error of CreateFirstUser when an account exists already.
inline constexpr std::string_view kUsersExistKind = "UsersExist";

// One account.
struct User {
  std::string Username;                  // "username": the key of the store
  std::string PasswordHash;              // bcrypt; empty for OAuth accounts; never serialised
  std::string Email;                     // "email", left out when empty
  std::string AuthMethod;                // "auth_method": "password" or "oauth"
  std::string OAuthProviderID;           // "oauth_provider_id", left out when empty
  std::string OAuthProvider;             // "oauth_provider", left out when empty
  base::Time CreatedAt;                  // "created_at"
  base::Time UpdatedAt;                  // "updated_at": last password or admin change
  bool IsAdmin = false;                  // "is_admin"
  std::optional<std::int64_t> AvatarID;  // "avatar_id", left out when absent
};

// One login session (not an agent session).
struct Session {
  std::string TokenHash;  // HashToken of the login token; never serialised
  std::string Username;   // "username"
  base::Time ExpiresAt;   // "expires_at"
  base::Time CreatedAt;   // "created_at": the age order for the per-user cap
  bool MFARequired = false;  // "mfa_required": still waits for the second factor
  bool MFAVerified = false;  // "mfa_verified": the store itself never sets it
  std::string MFATempToken;  // the waiting session's temporary MFA token; never serialised
};

// One row of the users list.
struct UserInfo {
  std::string Username;  // "username"
  bool IsAdmin = false;  // "is_admin"
};

class UserStore {
 public:
  // `config_dir` is the configuration directory (it holds `.secret`); `db` may be null
  // until SetDatabase. Reads nothing yet.
  UserStore(std::string config_dir, database::Database* db);
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  // Loads every account and the still-valid sessions, then deletes the expired rows.
  // Errors: "database required for user store initialization", "failed to load users from
  // database: %w". Session read and clean-up failures print a warning on standard output.
  base::Status Initialize();
  void SetDatabase(database::Database* db);

  bool HasUsers() const;
  bool UserExists(std::string_view username) const;

  // A password account. Errors: the ValidateUsername texts, "password must be at least 8
  // characters", "failed to hash password: %w", "user already exists", "failed to save
  // user to database: %w" (the account is then gone from memory again).
  base::Status CreateUser(std::string_view username, std::string_view password, bool is_admin);
  // CreateUser as administrator, but only while no account exists at all: the check and the
  // insert happen under one hold of the write lock, so of two concurrent first set-ups one
  // fails with kind kUsersExistKind ("Setup already completed. Users already exist.").
  base::Status CreateFirstUser(std::string_view username, std::string_view password);
  // An OAuth account (no password; the name pattern is not applied). Errors: "username
  // cannot be empty", "email cannot be empty", "user already exists", "failed to save OAuth
  // user to database: %w".
  base::Status CreateOAuthUser(std::string_view username, std::string_view email,
                               std::string_view provider, std::string_view provider_user_id,
                               bool is_admin);

  // The account when the password matches its hash; an unknown name, a wrong password and
  // an account without password all fail with "invalid username or password".
  base::Result<User> VerifyPassword(std::string_view username, std::string_view password) const;
  // VerifyPassword, then a new full session (without the per-user cap). No endpoint uses it.
  base::Result<std::string> Authenticate(std::string_view username, std::string_view password);
  // A new full login session for the account, pruning its oldest sessions (waiting ones
  // included) so that at most 5 remain. Returns the token. Errors: "user not found: %s",
  // "failed to generate session token: %w", "failed to save session to database: %w".
  base::Result<std::string> GenerateSessionTokenForUser(std::string_view username);
  // A session that waits for the second factor, linked to `mfa_temp_token`; memory only.
  // Errors: "user not found: %s", "failed to generate session token: %w".
  base::Result<std::string> CreateMFAPendingSession(std::string_view username,
                                                    std::string_view mfa_temp_token);

  // The account of a live session. Errors: "invalid session" (empty or unknown token),
  // "session expired" (the session is then dropped from memory), "user not found". The MFA
  // state is not looked at.
  base::Result<User> ValidateSession(std::string_view token);
  // The account of a live and complete session (not waiting for the second factor), or none.
  std::optional<User> UserForSessionToken(std::string_view token);
  // The session of a token, without any expiry check; none for an empty or unknown token.
  std::optional<Session> GetSession(std::string_view token) const;
  // Ends the session; an unknown token is no error. Returns the database delete's error.
  base::Status RevokeSession(std::string_view token);

  // Errors: "user not found", "invalid current password", "new password must be at least 8
  // characters", "failed to hash password: %w", then the database write's error unchanged.
  // Ends every session of the account, the caller's own included.
  base::Status UpdatePassword(std::string_view username, std::string_view old_password,
                              std::string_view new_password);
  // Removes the account and its sessions; an unknown name is no error. Returns the database
  // delete's error.
  base::Status DeleteUser(std::string_view username);
  // Sets the admin flag and ends every session of the account (even when the flag did not
  // change). Errors: "user not found", "failed to update user" (flag restored).
  base::Status SetUserAdmin(std::string_view username, bool is_admin);

  std::vector<std::string> ListUsers() const;
  std::vector<UserInfo> ListUsersDetailed() const;
  std::optional<User> GetUser(std::string_view username) const;
  std::optional<User> FindUserByOAuthID(std::string_view provider,
                                        std::string_view provider_user_id) const;
  std::optional<User> FindUserByEmail(std::string_view email) const;
  // Sets the account's avatar in memory only (the profile handler writes the database).
  // False for an unknown name.
  bool SetAvatarID(std::string_view username, std::optional<std::int64_t> avatar_id);

  // True when `key` equals the API key of `.secret` (read on first use and kept; an
  // unreadable file refuses and is tried again next time), compared in constant time.
  bool ValidateAPIKey(std::string_view key);

  // Test seams: the bcrypt cost of new hashes (default 12) and the clock.
  void SetBcryptCostForTesting(int cost) { bcrypt_cost_ = cost; }
  void SetClockForTesting(std::function<base::Time()> now) { now_ = std::move(now); }

 private:
  base::Status createPasswordUser(std::string_view username, std::string_view password,
                                  bool is_admin, bool only_if_empty);
  base::Result<std::string> addFullSession(std::string_view username);
  // Removes every session of `username` from memory; returns their hashes. Lock held.
  std::vector<std::string> dropSessionsLocked(std::string_view username);
  void deleteSessionRows(const std::vector<std::string>& hashes);
  base::Time now() const;

  const std::string config_dir_;
  int bcrypt_cost_;
  std::function<base::Time()> now_;

  mutable base::RWMutex mu_;  // Guards everything below.
  database::Database* db_ = nullptr;
  std::map<std::string, User, std::less<>> users_;
  std::map<std::string, Session, std::less<>> sessions_;  // by token hash
  std::optional<std::string> api_key_;
};

// Errors: "username cannot be empty", "username must be 1-64 characters and contain only
// letters, numbers, underscores, or hyphens".
base::Status ValidateUsername(std::string_view username);

}  // namespace rezaza::server

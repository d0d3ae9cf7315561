#include "server/auth/user_store.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/go_format.h"
#include "database/auth_session_repository.h"
#include "database/hash_token.h"
#include "database/user_repository.h"
#include "logging/plain_log.h"
#include "server/config/config.h"
#include "server/auth/password_hash.h"

namespace rezaza::server {

namespace {

constexpr std::string_view kAuthMethodPassword = "password";
constexpr std::string_view kAuthMethodOAuth = "oauth";

bool usernameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

User fromRow(database::DBUser row) {
  User u;
  u.Username = std::move(row.Username);
  u.PasswordHash = std::move(row.PasswordHash);
  u.Email = row.Email.value_or("");
  u.AuthMethod = std::move(row.AuthMethod);
  u.OAuthProviderID = row.OAuthProviderID.value_or("");
  u.OAuthProvider = row.OAuthProvider.value_or("");
  u.CreatedAt = row.CreatedAt;
  u.UpdatedAt = row.UpdatedAt;
  u.IsAdmin = row.IsAdmin;
  u.AvatarID = row.AvatarID;
  return u;
}

std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

database::DBUser toRow(const User& u) {
  database::DBUser row;
  row.Username = u.Username;
  row.PasswordHash = u.PasswordHash;
  row.Email = nullIfEmpty(u.Email);
  row.AuthMethod = u.AuthMethod;
  row.OAuthProviderID = nullIfEmpty(u.OAuthProviderID);
  row.OAuthProvider = nullIfEmpty(u.OAuthProvider);
  row.IsAdmin = u.IsAdmin;
  row.CreatedAt = u.CreatedAt;
  row.UpdatedAt = u.UpdatedAt;
  return row;
}

base::Result<std::string> newToken() { return base::RandomHex(kSessionTokenBytes); }

}  // namespace

base::Status ValidateUsername(std::string_view username) {
  if (username.empty()) return base::Error("username cannot be empty");
  if (username.size() > kMaxUsernameBytes || !std::all_of(username.begin(), username.end(), usernameChar)) {
    return base::Error(
        "username must be 1-64 characters and contain only letters, numbers, underscores, or "
        "hyphens");
  }
  return base::OkStatus();
}

UserStore::UserStore(std::string config_dir, database::Database* db)
    : config_dir_(std::move(config_dir)), bcrypt_cost_(kBcryptCost), db_(db) {}

base::Time UserStore::now() const { return now_ ? now_() : base::Time::Now(); }

void UserStore::SetDatabase(database::Database* db) {
  std::unique_lock lock(mu_);
  db_ = db;
}

base::Status UserStore::Initialize() {
  std::unique_lock lock(mu_);
  if (db_ == nullptr) return base::Error("database required for user store initialization");
  auto rows = database::UserRepository(*db_).ListUsers();
  if (!rows) return base::Wrap(rows.error(), "failed to load users from database");
  users_.clear();
  for (auto& row : *rows) {
    std::string name = row.Username;
    users_.insert_or_assign(std::move(name), fromRow(std::move(row)));
  }

  sessions_.clear();
  database::SessionRepository sessions(*db_);
  auto valid = sessions.ListValidSessions();
  if (!valid) {
    fmt::print("Warning: failed to load sessions from database: {}\n", valid.error().message());
  } else {
    const base::Time t = now();
    for (const auto& row : *valid) {
      if (!row.ExpiresAt.After(t)) continue;
      sessions_.insert_or_assign(row.Token, Session{.TokenHash = row.Token,
                                                    .Username = row.Username,
                                                    .ExpiresAt = row.ExpiresAt,
                                                    .CreatedAt = row.CreatedAt});
    }
  }
  if (auto st = sessions.CleanupExpiredSessions(); !st) {
    fmt::print("Warning: failed to cleanup expired sessions: {}\n", st.error().message());
  }
  std::fflush(stdout);
  return base::OkStatus();
}

bool UserStore::HasUsers() const {
  std::shared_lock lock(mu_);
  return !users_.empty();
}

bool UserStore::UserExists(std::string_view username) const {
  std::shared_lock lock(mu_);
  return users_.contains(username);
}

base::Status UserStore::CreateUser(std::string_view username, std::string_view password, bool is_admin) {
  return createPasswordUser(username, password, is_admin, /*only_if_empty=*/false);
}

base::Status UserStore::CreateFirstUser(std::string_view username, std::string_view password) {
  return createPasswordUser(username, password, /*is_admin=*/true, /*only_if_empty=*/true);
}

base::Status UserStore::createPasswordUser(std::string_view username, std::string_view password,
                                           bool is_admin, bool only_if_empty) {
  RZ_TRY(ValidateUsername(username));
  if (password.size() < kMinPasswordBytes) return base::Error("password must be at least 8 characters");
  // Hashing takes a large part of a second: never under the lock.
  auto hash = HashPassword(password, bcrypt_cost_);
  if (!hash) return base::Wrap(hash.error(), "failed to hash password");

  std::unique_lock lock(mu_);
  // The emptiness test and the insert share this one hold of the lock, so two first
  // set-ups cannot both find the store empty.
  if (only_if_empty && !users_.empty()) {
    return base::Error::OfKind(kUsersExistKind, "Setup already completed. Users already exist.");
  }
  if (users_.contains(username)) return base::Error("user already exists");
  const base::Time t = now();
  User user{.Username = std::string(username),
            .PasswordHash = std::move(*hash),
            .AuthMethod = std::string(kAuthMethodPassword),
            .CreatedAt = t,
            .UpdatedAt = t,
            .IsAdmin = is_admin};
  if (db_ != nullptr) {
    if (auto st = database::UserRepository(*db_).CreateUser(toRow(user)); !st) {
      return base::Wrap(st.error(), "failed to save user to database");
    }
  }
  users_.emplace(user.Username, std::move(user));
  return base::OkStatus();
}

base::Status UserStore::CreateOAuthUser(std::string_view username, std::string_view email,
                                        std::string_view provider, std::string_view provider_user_id,
                                        bool is_admin) {
  if (username.empty()) return base::Error("username cannot be empty");
  if (email.empty()) return base::Error("email cannot be empty");
  std::unique_lock lock(mu_);
  if (users_.contains(username)) return base::Error("user already exists");
  const base::Time t = now();
  User user{.Username = std::string(username),
            .Email = std::string(email),
            .AuthMethod = std::string(kAuthMethodOAuth),
            .OAuthProviderID = std::string(provider_user_id),
            .OAuthProvider = std::string(provider),
            .CreatedAt = t,
            .UpdatedAt = t,
            .IsAdmin = is_admin};
  if (db_ != nullptr) {
    if (auto st = database::UserRepository(*db_).CreateUser(toRow(user)); !st) {
      return base::Wrap(st.error(), "failed to save OAuth user to database");
    }
  }
  users_.emplace(user.Username, std::move(user));
  return base::OkStatus();
}

base::Result<User> UserStore::VerifyPassword(std::string_view username, std::string_view password) const {
  std::optional<User> user = GetUser(username);
  // The same answer for an unknown name and a wrong password.
  if (!user || user->PasswordHash.empty() || !ComparePassword(user->PasswordHash, password)) {
    return base::Error("invalid username or password");
  }
  return *std::move(user);
}

base::Result<std::string> UserStore::Authenticate(std::string_view username, std::string_view password) {
  User user = RZ_TRY(VerifyPassword(username, password));
  return addFullSession(user.Username);
}

base::Result<std::string> UserStore::GenerateSessionTokenForUser(std::string_view username) {
  if (!UserExists(username)) return base::Errorf("user not found: {}", username);
  auto token = newToken();
  if (!token) return base::Wrap(token.error(), "failed to generate session token");
  const std::string hash = database::HashToken(*token);
  const base::Time t = now();
  Session session{.TokenHash = hash,
                  .Username = std::string(username),
                  .ExpiresAt = t.Add(kLoginSessionLifetime),
                  .CreatedAt = t};

  // Pruning and adding share one hold of the lock, so concurrent sign-ins of one user
  // cannot together exceed the cap.
  std::vector<std::string> pruned;
  {
    std::unique_lock lock(mu_);
    std::vector<std::pair<base::Time, std::string>> mine;
    for (const auto& [h, s] : sessions_) {
      if (s.Username == username) mine.emplace_back(s.CreatedAt, h);
    }
    if (mine.size() > kMaxSessionsPerUser - 1) {
      std::sort(mine.begin(), mine.end());
      const std::size_t excess = mine.size() - (kMaxSessionsPerUser - 1);
      for (std::size_t i = 0; i < excess; ++i) {
        sessions_.erase(mine[i].second);
        pruned.push_back(std::move(mine[i].second));
      }
    }
    sessions_.insert_or_assign(hash, session);
  }
  deleteSessionRows(pruned);

  database::Database* db = nullptr;
  {
    std::shared_lock lock(mu_);
    db = db_;
  }
  if (db != nullptr) {
    auto st = database::SessionRepository(*db).CreateSession(database::DBSession{
        .Token = hash, .Username = session.Username, .ExpiresAt = session.ExpiresAt, .CreatedAt = t});
    // The token is not handed out, so the session left in memory can never be presented.
    if (!st) return base::Wrap(st.error(), "failed to save session to database");
  }
  return *std::move(token);
}

base::Result<std::string> UserStore::addFullSession(std::string_view username) {
  auto token = newToken();
  if (!token) return base::Wrap(token.error(), "failed to generate session token");
  const std::string hash = database::HashToken(*token);
  const base::Time t = now();
  database::Database* db = nullptr;
  {
    std::unique_lock lock(mu_);
    sessions_.insert_or_assign(hash, Session{.TokenHash = hash,
                                             .Username = std::string(username),
                                             .ExpiresAt = t.Add(kLoginSessionLifetime),
                                             .CreatedAt = t});
    db = db_;
  }
  if (db != nullptr) {
    auto st = database::SessionRepository(*db).CreateSession(database::DBSession{
        .Token = hash, .Username = std::string(username), .ExpiresAt = t.Add(kLoginSessionLifetime), .CreatedAt = t});
    if (!st) return base::Wrap(st.error(), "failed to save session to database");
  }
  return *std::move(token);
}

base::Result<std::string> UserStore::CreateMFAPendingSession(std::string_view username,
                                                             std::string_view mfa_temp_token) {
  if (!UserExists(username)) return base::Errorf("user not found: {}", username);
  auto token = newToken();
  if (!token) return base::Wrap(token.error(), "failed to generate session token");
  const std::string hash = database::HashToken(*token);
  const base::Time t = now();
  std::unique_lock lock(mu_);
  sessions_.insert_or_assign(hash, Session{.TokenHash = hash,
                                           .Username = std::string(username),
                                           .ExpiresAt = t.Add(kMFAPendingSessionLifetime),
                                           .CreatedAt = t,
                                           .MFARequired = true,
                                           .MFAVerified = false,
                                           .MFATempToken = std::string(mfa_temp_token)});
  return *std::move(token);
}

base::Result<User> UserStore::ValidateSession(std::string_view token) {
  if (token.empty()) return base::Error("invalid session");
  const std::string hash = database::HashToken(token);
  std::string owner;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(hash);
    if (it == sessions_.end()) return base::Error("invalid session");
    if (now().After(it->second.ExpiresAt)) {
      lock.unlock();
      std::unique_lock wlock(mu_);
      sessions_.erase(hash);
      return base::Error("session expired");
    }
    owner = it->second.Username;
  }
  std::optional<User> user = GetUser(owner);
  if (!user) return base::Error("user not found");
  return *std::move(user);
}

std::optional<User> UserStore::UserForSessionToken(std::string_view token) {
  if (token.empty()) return std::nullopt;
  auto user = ValidateSession(token);
  if (!user) return std::nullopt;
  std::optional<Session> session = GetSession(token);
  if (!session || (session->MFARequired && !session->MFAVerified)) return std::nullopt;
  return *std::move(user);
}

std::optional<Session> UserStore::GetSession(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  const std::string hash = database::HashToken(token);
  std::shared_lock lock(mu_);
  auto it = sessions_.find(hash);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

base::Status UserStore::RevokeSession(std::string_view token) {
  const std::string hash = database::HashToken(token);
  database::Database* db = nullptr;
  {
    std::unique_lock lock(mu_);
    sessions_.erase(hash);
    db = db_;
  }
  if (db == nullptr) return base::OkStatus();
  return database::SessionRepository(*db).DeleteSession(hash);
}

std::vector<std::string> UserStore::dropSessionsLocked(std::string_view username) {
  std::vector<std::string> hashes;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.Username == username) {
      hashes.push_back(it->first);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return hashes;
}

void UserStore::deleteSessionRows(const std::vector<std::string>& hashes) {
  if (hashes.empty()) return;
  database::Database* db = nullptr;
  {
    std::shared_lock lock(mu_);
    db = db_;
  }
  if (db == nullptr) return;
  database::SessionRepository repo(*db);
  for (const auto& h : hashes) (void)repo.DeleteSession(h);  // a stale row never validates
}

base::Status UserStore::UpdatePassword(std::string_view username, std::string_view old_password,
                                       std::string_view new_password) {
  std::string current_hash;
  {
    std::shared_lock lock(mu_);
    auto it = users_.find(username);
    if (it == users_.end()) return base::Error("user not found");
    current_hash = it->second.PasswordHash;
  }
  if (!ComparePassword(current_hash, old_password)) return base::Error("invalid current password");
  if (new_password.size() < kMinPasswordBytes) {
    return base::Error("new password must be at least 8 characters");
  }
  auto hash = HashPassword(new_password, bcrypt_cost_);
  if (!hash) return base::Wrap(hash.error(), "failed to hash password");

  std::vector<std::string> dropped;
  database::Database* db = nullptr;
  {
    std::unique_lock lock(mu_);
    auto it = users_.find(username);
    if (it == users_.end()) return base::Error("user not found");  // deleted meanwhile
    it->second.PasswordHash = *hash;
    it->second.UpdatedAt = now();
    dropped = dropSessionsLocked(username);
    db = db_;
  }
  if (db != nullptr) {
    RZ_TRY(database::UserRepository(*db).UpdateUserPassword(username, *hash));
  }
  deleteSessionRows(dropped);
  return base::OkStatus();
}

base::Status UserStore::DeleteUser(std::string_view username) {
  database::Database* db = nullptr;
  {
    std::unique_lock lock(mu_);
    if (auto it = users_.find(username); it != users_.end()) users_.erase(it);
    (void)dropSessionsLocked(username);
    db = db_;
  }
  if (db == nullptr) return base::OkStatus();
  // The schema deletes the account's session rows with it.
  return database::UserRepository(*db).DeleteUser(username);
}

base::Status UserStore::SetUserAdmin(std::string_view username, bool is_admin) {
  std::unique_lock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) return base::Error("user not found");
  const bool old = it->second.IsAdmin;
  it->second.IsAdmin = is_admin;
  if (db_ != nullptr) {
    if (auto st = database::UserRepository(*db_).SetUserAdmin(username, is_admin); !st) {
      it->second.IsAdmin = old;
      logging::PlainLogf("AUDIT: Failed to update admin status for user {}: {}", base::Quote(username),
                         st.error().message());
      return base::Error("failed to update user");
    }
  }
  it->second.UpdatedAt = now();
  logging::PlainLogf("AUDIT: User {} admin status changed from {} to {}", base::Quote(username), old,
                     is_admin);
  const std::vector<std::string> dropped = dropSessionsLocked(username);
  if (db_ != nullptr) {
    database::SessionRepository repo(*db_);
    for (const auto& h : dropped) (void)repo.DeleteSession(h);
  }
  return base::OkStatus();
}

std::vector<std::string> UserStore::ListUsers() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(users_.size());
  for (const auto& [name, _] : users_) names.push_back(name);
  return names;
}

std::vector<UserInfo> UserStore::ListUsersDetailed() const {
  std::shared_lock lock(mu_);
  std::vector<UserInfo> list;
  list.reserve(users_.size());
  for (const auto& [name, user] : users_) list.push_back({.Username = name, .IsAdmin = user.IsAdmin});
  return list;
}

std::optional<User> UserStore::GetUser(std::string_view username) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::optional<User> UserStore::FindUserByOAuthID(std::string_view provider,
                                                 std::string_view provider_user_id) const {
  std::shared_lock lock(mu_);
  for (const auto& [_, user] : users_) {
    if (user.OAuthProvider == provider && user.OAuthProviderID == provider_user_id) return user;
  }
  return std::nullopt;
}

std::optional<User> UserStore::FindUserByEmail(std::string_view email) const {
  std::shared_lock lock(mu_);
  for (const auto& [_, user] : users_) {
    if (user.Email == email) return user;
  }
  return std::nullopt;
}

bool UserStore::SetAvatarID(std::string_view username, std::optional<std::int64_t> avatar_id) {
  std::unique_lock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) return false;
  it->second.AvatarID = avatar_id;
  return true;
}

bool UserStore::ValidateAPIKey(std::string_view key) {
  if (key.empty()) return false;
  std::optional<std::string> known;
  {
    std::shared_lock lock(mu_);
    known = api_key_;
  }
  if (!known) {
    auto read = ReadAPIKeyFile(base::JoinPath(config_dir_, kSecretFileName));
    if (!read) return false;  // tried again on the next call
    std::unique_lock lock(mu_);
    if (!api_key_) api_key_ = std::move(*read);
    known = api_key_;
  }
  return key.size() == known->size() && base::ConstantTimeEqual(key, *known);
}

}  // namespace rezaza::server

// The "/api/auth/user/profile" routes: a signed-in person reads their own account and
// chooses their avatar. The stored account is written first and the server's live user
// record after it, so the new avatar shows without signing in again and a failed write
// leaves both as they were. Registered only while user accounts are switched on.
//
// Threads: the handler keeps no state of its own; any number of requests may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/router.h"

namespace rezaza::database {
class Repository;
}

namespace rezaza::server::handlers {

// A live user of the server's user store.
class UserInterface {
 public:
  virtual ~UserInterface() = default;
  // Sets the live record's avatar; none clears it.
  virtual void SetAvatarID(std::optional<std::int64_t> avatar_id) = 0;
};

// The server's in-memory user store, as this handler needs it.
class UserStoreInterface {
 public:
  virtual ~UserStoreInterface() = default;
  // The live user of that name; null when the store does not hold one.
  virtual std::unique_ptr<UserInterface> GetUser(std::string_view username) = 0;
};

class UserProfileHandler {
 public:
  // `users` may be null: then only the database is written.
  UserProfileHandler(database::Repository& repo, UserStoreInterface* users) : repo_(repo), users_(users) {}

  // Both answer {"username", "email"?, "avatar_id"?, "auth_method", "is_admin", "created_at",
  // "updated_at"}; 401 "User not authenticated" without a signed-in user; 404 "User not
  // found"; 500 "Failed to retrieve user profile".
  base::Status HandleGetUserProfile(platform::http::Ctx& c);
  // Body {"avatar_id": id or null}; an absent or null id (or an empty body) clears the
  // avatar. 400 "Invalid request body", "Avatar not found"; 500 "Failed to validate avatar",
  // "Failed to update user profile".
  base::Status HandleUpdateUserProfile(platform::http::Ctx& c);

 private:
  base::Status replyProfile(platform::http::Ctx& c, std::string_view username);

  database::Repository& repo_;
  UserStoreInterface* users_;
};

// GET and PUT "/auth/user/profile" on the "/api" group. The caller registers them only
// with user authentication on. `handler` must outlive the router.
void RegisterUserProfile(platform::http::RouteGroup& api, UserProfileHandler& handler);

}  // namespace rezaza::server::handlers

// User administration: the four "/api/auth/users" endpoints, for signed-in administrators.
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/go_format.h"
#include "base/json_codec.h"
#include "logging/plain_log.h"
#include "server/auth/auth_handler.h"
#include "server/auth/auth_records.h"
#include "server/auth/auth_replies.h"

namespace rezaza::server {

namespace http = platform::http;
using internal::ReplyError;

namespace {

// The signed-in administrator, or null after answering 401 / 403 (`status` holds the write).
const User* requireAdmin(http::Ctx& c, base::Status& status) {
  // Callers must return `status` unchanged when they get null, since the reply has already been
  // written.
  const User* user = internal::SignedInUser(c);
  if (user == nullptr) {
    status = ReplyError(c, 401, "Not authenticated");
    return nullptr;
  }
  if (!user->IsAdmin) {
    status = ReplyError(c, 403, "Admin access required");
    return nullptr;
  }
  return user;
}

}  // namespace

// Looks for known fragments anywhere in the message, so a wrapped error such as "create: user
// already exists" still counts. It depends on the store's wording: if the store rephrases one of
// these errors, the caller of HandleCreateUser gets the general text instead.
bool IsUserFacingError(const base::Error& err) {
  static constexpr std::array<std::string_view, 5> kUserFacing = {
      "username cannot be empty", "username must be", "password must be at least", "user already exists",
      "user not found"};
  for (std::string_view part : kUserFacing) {
    if (err.message().find(part) != std::string::npos) return true;
  }
  return false;
}

// The name is checked here, while the password goes to the store unchecked; a complaint about it
// comes back as a store error and passes through IsUserFacingError.
base::Status AuthHandler::HandleCreateUser(http::Ctx& c) {
  base::Status status;
  const User* admin = requireAdmin(c, status);
  if (admin == nullptr) return status;
  CreateUserRequest req;
  if (!DecodeBody(c.Body(), req)) return ReplyError(c, 400, "Invalid request body");
  if (auto valid = ValidateUsername(req.Username); !valid) return ReplyError(c, 400, valid.error().message());
  if (auto created = store_.CreateUser(req.Username, req.Password, req.IsAdmin); !created) {
    // The log line gets the full store error, while the reply repeats it only if it is user-facing
    // and otherwise says "Failed to create user".
    logging::PlainLogf("AUDIT: Admin {} failed to create user {}: {}", base::Quote(admin->Username),
                       base::Quote(req.Username), created.error().message());
    return ReplyError(c, 400, IsUserFacingError(created.error()) ? created.error().message() : "Failed to create user");
  }
  logging::PlainLogf("AUDIT: Admin {} created user {} (admin={})", base::Quote(admin->Username),
                     base::Quote(req.Username), req.IsAdmin);
  return c.JSON(nlohmann::json{{"message", "User created successfully"}, {"username", req.Username}});
}

base::Status AuthHandler::HandleListUsers(http::Ctx& c) {
  base::Status status;
  if (requireAdmin(c, status) == nullptr) return status;
  const std::vector<UserInfo> users = store_.ListUsersDetailed();
  // Starting from an array makes an empty store encode as [] and not as null.
  base::json::Value list = base::json::Value::array();
  for (const UserInfo& u : users) list.push_back(u);
  base::json::Value body = base::json::Value::object();
  // Go writes a map's keys in order.
  body["count"] = users.size();
  body["users"] = std::move(list);
  return c.JSON(body);
}

// The administrator flag is the one property this endpoint changes. The flag is optional in the
// body, and without it the request succeeds and changes nothing.
base::Status AuthHandler::HandleUpdateUser(http::Ctx& c) {
  base::Status status;
  const User* admin = requireAdmin(c, status);
  if (admin == nullptr) return status;
  const std::string name(c.Param("username"));
  if (name.empty()) return ReplyError(c, 400, "Username is required");
  UpdateUserRequest req;
  if (!DecodeBody(c.Body(), req)) return ReplyError(c, 400, "Invalid request body");
  if (!ValidateUsername(name)) return ReplyError(c, 400, "Invalid username");
  if (req.IsAdmin) {
    // Refuses just the step down: setting one's own flag to true passes. Together with the same
    // test in HandleDeleteUser this keeps the acting administrator in place, so one administrator
    // working alone cannot leave the server with none.
    if (name == admin->Username && !*req.IsAdmin) return ReplyError(c, 400, "Cannot remove your own admin status");
    if (auto updated = store_.SetUserAdmin(name, *req.IsAdmin); !updated) {
      logging::PlainLogf("AUDIT: Admin {} failed to update user {}: {}", base::Quote(admin->Username),
                         base::Quote(name), updated.error().message());
      // The reply does not say why the store refused; the reason goes to the audit line above.
      return ReplyError(c, 400, "Failed to update user");
    }
  }
  return c.JSON(nlohmann::json{{"message", "User updated successfully"}, {"username", name}});
}

// The name passes the same checks as in HandleUpdateUser before the store is touched, so a
// malformed name or the caller's own account is answered 400 and leaves no audit line.
base::Status AuthHandler::HandleDeleteUser(http::Ctx& c) {
  base::Status status;
  const User* admin = requireAdmin(c, status);
  if (admin == nullptr) return status;
  const std::string name(c.Param("username"));
  if (name.empty()) return ReplyError(c, 400, "Username is required");
  if (!ValidateUsername(name)) return ReplyError(c, 400, "Invalid username");
  if (name == admin->Username) return ReplyError(c, 400, "Cannot delete your own account");
  // A store failure is answered 500 here, where HandleUpdateUser answers 400; clients that tell
  // the two apart depend on this.
  if (auto deleted = store_.DeleteUser(name); !deleted) {
    logging::PlainLogf("AUDIT: Admin {} failed to delete user {}: {}", base::Quote(admin->Username),
                       base::Quote(name), deleted.error().message());
    return ReplyError(c, 500, "Failed to delete user");
  }
  logging::PlainLogf("AUDIT: Admin {} deleted user {}", base::Quote(admin->Username), base::Quote(name));
  return c.JSON(nlohmann::json{{"message", "User deleted successfully"}});
}

}  // namespace rezaza::server

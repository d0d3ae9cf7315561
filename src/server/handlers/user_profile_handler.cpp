#include "server/handlers/user_profile_handler.h"

#include <string>

#include "base/json_codec.h"
#include "base/time_text.h"
#include "database/repository.h"
#include "database/sql/sql_error.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

struct UpdateUserProfileRequest {
  static constexpr std::string_view kJsonTypeName = "handlers.UpdateUserProfileRequest";
  std::optional<std::int64_t> AvatarID;
};

void DecodeJson(json::ObjectDecoder& d, UpdateUserProfileRequest& r) { d.Field("avatar_id", r.AvatarID); }

json::Value profileJSON(const database::DBUser& user) {
  json::Value out = json::Value::object();
  out["username"] = user.Username;
  if (user.Email && !user.Email->empty()) out["email"] = *user.Email;
  if (user.AvatarID) out["avatar_id"] = *user.AvatarID;
  out["auth_method"] = user.AuthMethod;
  out["is_admin"] = user.IsAdmin;
  out["created_at"] = base::FormatRFC3339(user.CreatedAt);
  out["updated_at"] = base::FormatRFC3339(user.UpdatedAt);
  return out;
}

}  // namespace

base::Status UserProfileHandler::replyProfile(http::Ctx& c, std::string_view username) {
  auto user = repo_.User.GetUser(username);
  if (!user.ok()) return ReplyError(c, 500, "Failed to retrieve user profile");
  if (!*user) return ReplyError(c, 404, "User not found");
  return ReplyJSON(c, 200, profileJSON(**user));
}

base::Status UserProfileHandler::HandleGetUserProfile(http::Ctx& c) {
  const std::optional<std::string> username = principal::Username(c);
  if (!username) return ReplyError(c, 401, "User not authenticated");
  return replyProfile(c, *username);
}

base::Status UserProfileHandler::HandleUpdateUserProfile(http::Ctx& c) {
  const std::optional<std::string> username = principal::Username(c);
  if (!username) return ReplyError(c, 401, "User not authenticated");
  UpdateUserProfileRequest in;
  if (!EmptyBody(c)) {
    auto decoded = json::DecodeText<UpdateUserProfileRequest>(c.Body());
    if (!decoded.ok()) return ReplyError(c, 400, "Invalid request body");
    in = *decoded;
  }
  if (in.AvatarID) {
    auto avatar = repo_.SiteProject.GetAvatarByID(*in.AvatarID);
    if (!avatar.ok()) {
      if (database::sql::IsNoRows(avatar.error())) return ReplyError(c, 400, "Avatar not found");
      return ReplyError(c, 500, "Failed to validate avatar");
    }
  }
  if (base::Status st = repo_.User.UpdateUserAvatar(*username, in.AvatarID); !st.ok()) {
    return ReplyError(c, 500, "Failed to update user profile");
  }
  if (users_ != nullptr) {
    if (std::unique_ptr<UserInterface> live = users_->GetUser(*username)) live->SetAvatarID(in.AvatarID);
  }
  return replyProfile(c, *username);
}

void RegisterUserProfile(http::RouteGroup& api, UserProfileHandler& handler) {
  api.Get("/auth/user/profile", [&handler](http::Ctx& c) { return handler.HandleGetUserProfile(c); });
  api.Put("/auth/user/profile", [&handler](http::Ctx& c) { return handler.HandleUpdateUserProfile(c); });
}

}  // namespace rezaza::server::handlers

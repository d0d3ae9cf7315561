#include "server/handlers/session_owner.h"

#include "base/uuid.h"
#include "database/repository.h"
#include "logging/logger.h"
#include "server/agents/session_storage.h"
#include "server/handlers/replies.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {

bool UserOwnsSession(database::Repository* repo, std::string_view username, const std::optional<std::string>& owner) {
  if (!owner || owner->empty()) return true;
  if (*owner == username) return true;
  // An owner may also be stored as the user's id.
  if (repo == nullptr) return false;
  auto user = repo->User.GetUser(username);
  return user.ok() && user->has_value() && (*user)->ID && !(*user)->ID->empty() && *(*user)->ID == *owner;
}

base::Status RefuseSessionAccess(platform::http::Ctx& c, std::string_view username, std::string_view session_id,
                                 std::string_view owner) {
  logging::Warning("SECURITY: User {} attempted to access session {} owned by {} via HTTP", username, session_id,
                   owner);
  return ReplyError(c, 403, "access denied: you do not own this session");
}

std::optional<base::Status> CheckStoredSessionOwner(platform::http::Ctx& c, agents::SessionStorage* storage,
                                                    database::Repository* repo, std::string_view session_id) {
  const std::optional<std::string> user = principal::Username(c);
  if (!user || storage == nullptr) return std::nullopt;
  auto canonical = base::ParseUUID(session_id);
  const std::string id = canonical ? *canonical : std::string(session_id);
  auto record = storage->GetSession(id);
  if (!record) return ReplyError(c, 404, "session not found: " + id);
  if (!UserOwnsSession(repo, *user, record->OwnerUserID))
    return RefuseSessionAccess(c, *user, id, record->OwnerUserID.value_or(""));
  return std::nullopt;
}

}  // namespace rezaza::server::handlers

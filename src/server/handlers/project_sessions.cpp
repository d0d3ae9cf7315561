// The sessions of one project, as the stored records, filtered by the session ownership rule.
#include <nlohmann/json.hpp>

#include "database/repository.h"
#include "engine/session_storage.h"
#include "server/handlers/project_handler.h"
#include "server/handlers/replies.h"
#include "server/handlers/session_owner.h"
#include "server/principal/principal.h"

namespace rezaza::server::handlers {

base::Status ProjectHandler::HandleGetProjectSessions(platform::http::Ctx& c) {
  if (sessions_ == nullptr) return ReplyError(c, 500, "Failed to retrieve sessions");
  auto all = sessions_->ListSessions("all");
  if (!all) return ReplyError(c, 500, "Failed to retrieve sessions");

  // With a signed-in user, only the sessions the ownership rule lets that user use.
  std::optional<std::string> user = principal::Username(c);
  std::optional<SessionOwnerRule> rule;
  if (user) rule.emplace(&repo_, *user);
  const std::string project_id(c.Param("id"));
  base::json::Value list = nullptr;
  for (const auto& s : *all) {
    if (!s.ProjectID || *s.ProjectID != project_id) continue;
    if (rule && !rule->Allows(s.OwnerUserID)) continue;
    base::json::Value j;
    to_json(j, s);  // the stored form, without an api_key inside its options text
    list.push_back(std::move(j));
  }
  return ReplyJSON(c, 200, base::json::Value{{"sessions", list}});
}

}  // namespace rezaza::server::handlers

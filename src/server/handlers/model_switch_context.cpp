// What a model switch carried into the session's new backend, for the notice the UI opens.
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "database/sql/sql_error.h"
#include "engine/model_switch.h"
#include "logging/logger.h"
#include "server/handlers/agent_session_handler.h"
#include "server/handlers/replies.h"

namespace rezaza::server::handlers {

base::Status AgentSessionHandler::HandleGetModelSwitchContext(platform::http::Ctx& c) {
  base::Status replied = base::OkStatus();
  auto id = sessionRoute(c, replied);
  if (!id) return replied;
  auto message_id = base::ParseUUID(c.Param("messageID"));
  if (!message_id) return ReplyError(c, 400, "invalid message ID");
  auto context = sessions_->GetModelSwitchContext(*id, *message_id);
  if (!context) {
    if (database::sql::IsNoRows(context.error())) return ReplyError(c, 404, "model switch not found");
    logging::Error("Failed to load switch context for session {}: {}", *id, context.error().message());
    return ReplyError(c, 500, "failed to load switch context");
  }
  // The context may hold the conversation itself: no cache keeps it.
  c.Set("Cache-Control", "no-store");
  return ReplyJSON(c, 200, agents::ModelSwitchContextJSON(*context));
}

}  // namespace rezaza::server::handlers

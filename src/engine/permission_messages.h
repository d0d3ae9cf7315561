// One tool-permission question of a Claude CLI session and its answer, as the session's
// permission queue and pending table carry them. The answer channel of a request holds at
// most one answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "sdk/claude/types/json_value.h"
#include "sdk/claude/types/options.h"

namespace rezaza::server::agents {

struct PermissionResponse {
  bool Approved = false;
  sdk::claude::types::JsonValue UpdatedInput;  // replaces the tool input when approved
  std::vector<sdk::claude::types::PermissionUpdate> UpdatedPermissions;
  std::string DenyMessage;  // given to the CLI when not approved
};

// The one-slot answer channel of a request.
using PermissionResponseChan = std::shared_ptr<base::Channel<PermissionResponse>>;
inline constexpr std::size_t kPermissionAnswerSlots = 1;

struct PermissionRequest {
  std::string RequestID;  // the `permission_id` the UI answers with
  std::string ToolName;
  sdk::claude::types::JsonValue Input;
  sdk::claude::types::ToolPermissionContext Context;
  PermissionResponseChan ResponseChan;
  // Ends when the asking callback stops waiting for the answer (it answered the CLI, timed
  // out or was cancelled); null when nobody set it. Work on the request's behalf (a question
  // put to the user) ends with it, so no answer is taken that can no longer reach the agent.
  base::ContextPtr Waiting;
};

}  // namespace rezaza::server::agents

// One tool-permission question of a Claude CLI session and its answer, as the session's
// permission queue and pending table carry them. The answer channel of a request holds at
// most one answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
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
};

}  // namespace rezaza::server::agents

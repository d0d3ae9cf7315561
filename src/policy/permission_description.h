// The human text a permission request carries to the UI ("Execute command: make test").
#pragma once

#include <string>
#include <string_view>

#include "sdk/claude/types/json_value.h"

namespace rezaza::server::agents {

// For the tools of the table (names compared exactly), the tool's format with the string
// under its input key (an empty string counts), else the tool's fallback; any other tool
// gives "Use <tool> tool".
std::string formatPermissionDescription(std::string_view tool, const sdk::claude::types::JsonValue& input);

}  // namespace rezaza::server::agents

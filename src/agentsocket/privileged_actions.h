// Privileged actions on the agent socket: session settings that lift the user's control over
// an agent (YOLO mode, skipped permission prompts, always-allow rules, a loop verify
// command, a custom provider URL). While user authentication is on, only a connection
// signed in as a person may ask for them (AgentHandler::RequireUserPrincipal).
//
// Threads: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "engine/session_records.h"

namespace rezaza::server::agents {

// The description of the first privileged setting in `options` (null: none), or "".
std::string PrivilegedSessionOptions(const SessionOptions* options);

// Whether a permission mode name (trimmed, any case) selects a mode that skips prompts.
bool isBypassPermissionMode(std::string_view mode);

}  // namespace rezaza::server::agents

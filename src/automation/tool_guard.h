// The guard of the agents' high-impact tools: before such a tool runs (the program's own
// tool server posts the call to the control endpoint, the vorn proxy calls the guard it was
// given), the call is classified, the GPU caps applied, and the user asked for approval
// through the question path with a question only a signed-in user may answer. Every failure
// is an answer of "not allowed" with a message for the agent, never an error.
//
// Threads: safe from any thread; each guarded call runs on its caller's task and may wait
// as long as the user takes (or until the caller's or the session's context ends). The
// limiter's lock is never held while the user is asked.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/json.h"
#include "toolguard/toolguard.h"

namespace rezaza::server::agents {

class SessionManager;

// {"allowed", "message" (omitted when empty)}.
struct ToolGuardResult {
  bool allowed = false;
  std::string message;  // for the agent; empty when allowed
};
void to_json(base::json::Value& j, const ToolGuardResult& result);

struct ToolApproval {
  bool approved = false;
  std::string reason;  // why not, when known
};

// Asks the user about one call; the default is askToolApproval over the session manager.
using ToolApprovalAsker = std::function<ToolApproval(const base::ContextPtr& ctx, std::string_view tool,
                                                     const base::json::Value& args, std::string_view session_id)>;

// The process GPU limiter, built on first use from CapsFromEnv.
toolguard::Limiter& GPULimiter();

// Classifies, reserves a GPU launch before asking (a refused reservation is answered without
// a question), asks, takes the reservation back when the user says no, records releases.
ToolGuardResult guardTool(const base::ContextPtr& ctx, std::string_view tool, const base::json::Value& args,
                          toolguard::Limiter& limiter, std::string_view session_id, const ToolApprovalAsker& ask);

// guardTool with the process limiter and the session manager's question path.
ToolGuardResult GuardTool(SessionManager& manager, const base::ContextPtr& ctx, std::string_view tool,
                          const base::json::Value& args, std::string_view session_id);

// Asks through the registered question handler, under a context that ends with the caller's
// or the session's, marked so that only a signed-in user may answer.
ToolApproval askToolApproval(SessionManager& manager, const base::ContextPtr& ctx, std::string_view tool,
                             const base::json::Value& args, std::string_view session_id);

// The guard the vorn proxy calls: `session_id` must be a UUID and `raw_args` empty, null or
// a JSON object.
ToolGuardResult vornToolGuard(SessionManager& manager, const base::ContextPtr& ctx, std::string_view session_id,
                              std::string_view tool, std::string_view raw_args);

}  // namespace rezaza::server::agents

/*
 * Decides whether an agent's tool call may run, using the tool's classification, a GPU launch
 * limiter and the user's answer. vornToolGuard checks its text input and calls GuardTool, which
 * binds the process limiter and askToolApproval to guardTool, where the decision is made. A launch
 * is reserved before the question and given back on a refusal, so those steps must keep their
 * order. Refusals come back as results whose message is written for the agent.
 */
#include "automation/tool_guard.h"

#include <memory>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "engine/permission_messages.h"
#include "logging/logger.h"
#include "policy/confirmation_marker.h"
#include "automation/session_automation_access.h"
#include "engine/session_manager.h"

namespace rezaza::server::agents {

void to_json(base::json::Value& j, const ToolGuardResult& result) {
  j = base::json::Value::object();
  j["allowed"] = result.allowed;
  if (!result.message.empty()) j["message"] = result.message;
}

// The static's initialiser runs once even when several threads make the first call, so the caps
// are read and logged a single time.
toolguard::Limiter& GPULimiter() {
  // Built once; never destroyed, so a guarded call finishing during exit still has it.
  static toolguard::Limiter* const limiter = [] {
    const toolguard::Caps caps = toolguard::CapsFromEnv();
    logging::Info("GPU caps: {} running pod(s) per session, {} launches per day (0 = no cap)",
                  caps.MaxGPUPodsPerSession, caps.MaxGPULaunchesPerDay);
    return new toolguard::Limiter(caps);
  }();
  return *limiter;
}

ToolGuardResult guardTool(const base::ContextPtr& ctx, std::string_view tool, const base::json::Value& args,
                          toolguard::Limiter& limiter, std::string_view session_id, const ToolApprovalAsker& ask) {
  const toolguard::Classification c = toolguard::Classify(tool);
  const bool starts = c.effect == toolguard::kEffectGPUStart;
  const bool releases = c.effect == toolguard::kEffectGPURelease;
  if (!c.confirm) {
    // A release that needs no approval is still recorded, or the limiter would not hear of it.
    if (releases) limiter.Release(session_id);
    return {true, ""};
  }
  if (starts) {
    if (auto st = limiter.Reserve(session_id); !st.ok()) return {false, st.error().message()};
  }
  // An empty asker counts as a refusal, so a missing question path cannot let a tool that needs
  // confirmation through.
  const ToolApproval answer = ask ? ask(ctx, tool, args, session_id) : ToolApproval{false, "no answer"};
  if (!answer.approved) {
    // Only a launch holds a reservation, so other refused tools must leave the limiter alone.
    if (starts) limiter.Unreserve(session_id);
    std::string message = fmt::format(
        "The user did not approve {}, so it was not run. Do not retry it unless the user asks you to; tell the user "
        "what you wanted to do instead.",
        tool);
    if (!answer.reason.empty()) message += " (" + answer.reason + ")";
    return {false, std::move(message)};
  }
  // Recorded only after approval: a refused release was not run.
  if (releases) limiter.Release(session_id);
  return {true, ""};
}

ToolGuardResult GuardTool(SessionManager& manager, const base::ContextPtr& ctx, std::string_view tool,
                          const base::json::Value& args, std::string_view session_id) {
  return guardTool(ctx, tool, args, GPULimiter(), session_id,
                   [&manager](const base::ContextPtr& c, std::string_view t, const base::json::Value& a,
                              std::string_view s) { return askToolApproval(manager, c, t, a, s); });
}

ToolApproval askToolApproval(SessionManager& manager, const base::ContextPtr& ctx, std::string_view tool,
                             const base::json::Value& args, std::string_view session_id) {
  const base::ContextPtr session_ctx = SessionAutomationAccess::LiveContext(manager, session_id);
  auto live = manager.GetSession(session_id);
  // The session can end between the two lookups, so both must have succeeded.
  if (!session_ctx || !live.ok()) return {false, "the session is not active"};
  const AskUserQuestionHandler handler = SessionAutomationAccess::QuestionHandler(manager);
  if (!handler) return {false, "Rezaza cannot ask the user for approval right now"};

  auto [ask_ctx, cancel] = base::WithCancel(ctx ? ctx : base::Background());
  // ask_ctx descends only from the caller's context; this callback makes the session's end cancel
  // it too, so a question does not outlast its session.
  const base::Context::CallbackId on_session_end = session_ctx->OnDone(cancel);
  MarkConfirmation(ask_ctx);
  const PermissionResponse response = handler(ask_ctx, *live, toolguard::AskInput(tool, args));
  session_ctx->RemoveCallback(on_session_end);
  cancel();

  if (!response.Approved) return {false, response.DenyMessage};
  if (!response.UpdatedInput.has_value()) return {false, "no answer"};
  const auto& input = response.UpdatedInput.get();
  const auto answers = input.find("answers");
  if (answers == input.end() || !answers->is_object()) return {false, ""};
  // Answers are keyed by the question's text, so Question must build the same text here as the one
  // AskInput put to the user; without a match the call is refused.
  const auto choice = answers->find(toolguard::Question(tool, args));
  if (choice != answers->end() && choice->is_string() && choice->get<std::string>() == "Approve") return {true, ""};
  // The empty reason makes guardTool leave out the parenthesis at the end of its message.
  return {false, ""};
}

ToolGuardResult vornToolGuard(SessionManager& manager, const base::ContextPtr& ctx, std::string_view session_id,
                              std::string_view tool, std::string_view raw_args) {
  auto id = base::ParseUUID(session_id);
  if (!id.ok()) return {false, fmt::format("{} needs the user's approval, but the session is unknown", tool)};
  base::json::Value args = base::json::Value::object();
  if (!raw_args.empty()) {
    auto parsed = base::json::Parse(raw_args);
    if (!parsed.ok() || !(parsed->is_null() || parsed->is_object())) return {false, "invalid tool arguments"};
    // Empty or null arguments leave args as the empty object, so GuardTool gets an object either
    // way.
    if (parsed->is_object()) args = *std::move(parsed);
  }
  return GuardTool(manager, ctx, tool, args, *id);
}

}  // namespace rezaza::server::agents

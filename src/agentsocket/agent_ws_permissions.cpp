// The agent socket's permission messages: the user's answer to a waiting permission question
// (permission_response), the session's always-allow rules (add, remove, list) and YOLO mode.
// Every reply goes to the sending connection only.
//
// Locks: the session's permission lock is held only around a look-up or removal in its
// table of waiting requests, never while an answer waits for room; rule changes take the
// engine's write lock inside ChangeAlwaysAllowRules.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "base/time_value.h"
#include "base/try.h"
#include "base/uuid.h"
#include "logging/logger.h"
#include "agentsocket/agent_handler.h"
#include "engine/agent_session.h"
#include "policy/always_allow_validation.h"
#include "policy/claude_settings.h"
#include "engine/session_engine.h"

namespace rezaza::server::agents {

namespace {

// How long an answer waits for room in a request's answer slot.
constexpr auto kAnswerDeliveryTimeout = std::chrono::seconds(5);
// The same for the approval that comes with an always-allow rule.
constexpr auto kRuleApprovalTimeout = std::chrono::seconds(3);
// The pause between a settings reload and the silent "continue" that resumes the session.
constexpr auto kContinueAfterReload = std::chrono::milliseconds(200);

std::string sessionIDOf(const base::json::Value& message) {
  auto it = message.find("session_id");
  if (it == message.end() || !it->is_string()) return "00000000-0000-0000-0000-000000000000";
  auto id = base::ParseUUID(it->get_ref<const std::string&>());
  return id.ok() ? *id : it->get<std::string>();
}

std::string textOf(const base::json::Value& message, std::string_view key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool boolOf(const base::json::Value& message, std::string_view key) {
  auto it = message.find(key);
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

// The answer slot of a waiting request, or null.
PermissionResponseChan pendingSlot(AgentSession& session, const std::string& permission_id) {
  std::lock_guard lock(session.perm_mu);
  auto it = session.pending_permissions.find(permission_id);
  return it == session.pending_permissions.end() ? nullptr : it->second;
}

void removePending(AgentSession& session, const std::string& permission_id, const PermissionResponseChan& slot) {
  std::lock_guard lock(session.perm_mu);
  // Only the entry that was answered: the waiting side may have replaced it meanwhile.
  if (auto it = session.pending_permissions.find(permission_id); it != session.pending_permissions.end() &&
                                                                  it->second == slot) {
    session.pending_permissions.erase(it);
  }
}

base::json::Value rulesList(const std::string& session_id, const SessionEngine::RuleList& rules) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "always_allow_rules_list";
  v["session_id"] = session_id;
  if (!rules) {
    v["rules"] = nullptr;
  } else {
    base::json::Value list = base::json::Value::array();
    for (const auto& rule : *rules) {
      base::json::Value r;
      to_json(r, rule);
      list.push_back(std::move(r));
    }
    v["rules"] = std::move(list);
  }
  return v;
}

}  // namespace

std::vector<std::string> legacySettingsPermissions(const AlwaysAllowRule& rule) {
  const RulePattern* pattern = rule.Pattern ? &*rule.Pattern : nullptr;
  if (rule.MatchMode == kRuleMatchExact) {
    return {FormatExactPermissionString(rule.Tool, rule.Parameters), FormatPermissionString(rule.Tool, pattern)};
  }
  return {FormatPermissionString(rule.Tool, pattern)};
}

void AgentHandler::approvePendingPermissionOnce(AgentSession& session, const std::string& permission_id) {
  PermissionResponseChan slot = pendingSlot(session, permission_id);
  if (!slot) return;
  if (!slot->SendFor(PermissionResponse{.Approved = true}, kRuleApprovalTimeout)) {
    logging::Warning("Timeout approving permission {}", permission_id);
    return;
  }
  removePending(session, permission_id, slot);
}

base::Status AgentHandler::handleFiberPermissionResponse(const AgentConnPtr& conn, const base::json::Value& message) {
  if (!RequireUserPrincipal(*conn, "Answering a permission request")) return base::OkStatus();
  const std::string session_id = sessionIDOf(message);
  RZ_TRY(checkOwnership(*conn, session_id));
  const std::string permission_id = textOf(message, "permission_id");
  if (permission_id.empty()) {
    sendFiberError(*conn, "permission_response requires permission_id");
    return base::OkStatus();
  }
  auto session = engine_.GetSession(session_id);
  if (!session) return base::Wrap(session.error(), "session not found");
  PermissionResponseChan slot = pendingSlot(**session, permission_id);
  if (!slot) return base::Error(fmt::format("no pending permission request found for ID: {}", permission_id));
  // The deny text reaches the agent only on a denial.
  PermissionResponse answer{.Approved = boolOf(message, "approved"), .DenyMessage = "User denied permission"};
  if (!slot->SendFor(std::move(answer), kAnswerDeliveryTimeout)) {
    return base::Error("timeout delivering permission response");
  }
  base::json::Value ack = base::json::Value::object();
  ack["type"] = "permission_acknowledged";
  return safeWriteJSON(*conn, ack);
}

base::Status AgentHandler::handleFiberAddAlwaysAllowRule(const AgentConnPtr& conn, const base::json::Value& message) {
  auto rule_json = message.find("rule");
  auto decoded = base::json::Decode<AlwaysAllowRule>(rule_json != message.end() ? *rule_json : base::json::Value());
  if (!decoded) return base::Wrap(decoded.error(), "invalid add_always_allow_rule message");
  AlwaysAllowRule rule = std::move(*decoded);
  if (!RequireUserPrincipal(*conn, "Adding an always-allow rule")) return base::OkStatus();
  const std::string session_id = sessionIDOf(message);
  RZ_TRY(checkOwnership(*conn, session_id));
  auto found = engine_.GetSession(session_id);
  if (!found) return base::Wrap(found.error(), "session not found");
  const std::shared_ptr<AgentSession> session = std::move(*found);
  const std::string permission_id = textOf(message, "permission_id");

  if (auto valid = ValidateAlwaysAllowRule(rule); !valid) {
    // The user said yes to this call; only the rule is refused.
    if (!permission_id.empty()) approvePendingPermissionOnce(*session, permission_id);
    return base::Error(fmt::format("always-allow rule not saved: {} (this request was approved once)",
                                   valid.error().message()));
  }
  if (rule.ID.empty()) rule.ID = base::NewUUID();
  rule.CreatedAt = base::Time::Now();
  auto rules = RZ_TRY(engine_.ChangeAlwaysAllowRules(session_id, [&rule](SessionEngine::RuleList& list) {
    if (!list) list.emplace();
    list->push_back(rule);
  }));

  // The list goes out before the waiting request is approved: the agent's answer to it may
  // reach this connection within microseconds, and the client sees its rule stored first.
  base::Status listed = safeWriteJSON(*conn, rulesList(session_id, rules));
  bool approved_waiting = false;
  if (!permission_id.empty()) {
    if (PermissionResponseChan slot = pendingSlot(*session, permission_id)) {
      approved_waiting = true;
      // The agent's next message triggers the reload (the session reader), so the call just
      // approved completes under the client that asked for it. The mark is set before the
      // approval goes out: the agent answers within microseconds, and a mark set after its
      // answer was read would wait for a message that may never come.
      {
        std::lock_guard lock(session->pending_reload_mu);
        session->pending_reload = true;
      }
      if (!slot->SendFor(PermissionResponse{.Approved = true}, kRuleApprovalTimeout)) {
        logging::Warning("Timeout approving permission {} after adding an always-allow rule", permission_id);
        std::lock_guard lock(session->pending_reload_mu);
        session->pending_reload = false;
      } else {
        removePending(*session, permission_id, slot);
      }
    }
  }
  if (!approved_waiting) {
    if (auto reloaded = engine_.ReloadSessionSettings(session_id); !reloaded) {
      logging::Error("Failed to reload session settings: {}", reloaded.error().message());
    } else if (!engine_.ContinueSilentlyAfter(session_id, kContinueAfterReload)) {
      logging::Error("Failed to auto-continue session: {}", "no task available");
    }
  }
  return listed;
}

base::Status AgentHandler::handleFiberRemoveAlwaysAllowRule(const AgentConnPtr& conn, const base::json::Value& message) {
  if (!RequireUserPrincipal(*conn, "Removing an always-allow rule")) return base::OkStatus();
  const std::string session_id = sessionIDOf(message);
  RZ_TRY(checkOwnership(*conn, session_id));
  auto found = engine_.GetSession(session_id);
  if (!found) return base::Wrap(found.error(), "session not found");
  const std::string rule_id = textOf(message, "rule_id");
  std::string folder = ".";
  if (auto record = engine_.GetSessionRecord(session_id); record && record->Options.WorkingDirectory &&
                                                          !record->Options.WorkingDirectory->empty()) {
    folder = *record->Options.WorkingDirectory;
  }
  std::optional<AlwaysAllowRule> dropped;
  auto rules = RZ_TRY(engine_.ChangeAlwaysAllowRules(session_id, [&](SessionEngine::RuleList& list) {
    // Rebuilt even when nothing matches, so a list never set becomes an empty one.
    std::vector<AlwaysAllowRule> kept;
    for (auto& rule : list.value_or(std::vector<AlwaysAllowRule>{})) {
      if (rule.ID == rule_id) {
        dropped = rule;
      } else {
        kept.push_back(std::move(rule));
      }
    }
    list = std::move(kept);
  }));
  if (dropped) {
    const std::vector<std::string> legacy = legacySettingsPermissions(*dropped);
    (void)engine_.WithOwnWorkspaceWrite(folder, [&]() -> base::Status {
      const ClaudeSettingsManager settings(folder);
      auto loaded = settings.LoadSettings();
      if (!loaded) return base::OkStatus();
      for (const auto& permission : legacy) {
        const auto& allow = loaded->Allow;
        if (!allow || std::find(allow->begin(), allow->end(), permission) == allow->end()) continue;
        if (auto removed = settings.RemovePermission(permission); !removed) {
          logging::Error("Failed to remove permission from settings: {}", removed.error().message());
          break;
        }
      }
      return base::OkStatus();
    });
  }
  return safeWriteJSON(*conn, rulesList(session_id, rules));
}

base::Status AgentHandler::handleFiberListAlwaysAllowRules(const AgentConnPtr& conn, const base::json::Value& message) {
  const std::string session_id = sessionIDOf(message);
  RZ_TRY(checkOwnership(*conn, session_id));
  auto found = engine_.GetSession(session_id);
  if (!found) return base::Wrap(found.error(), "session not found");
  auto record = RZ_TRY(engine_.GetSessionRecord(session_id));
  return safeWriteJSON(*conn, rulesList(session_id, record.Options.AlwaysAllowRules));
}

base::Status AgentHandler::handleFiberToggleYOLOMode(const AgentConnPtr& conn, const base::json::Value& message) {
  if (!RequireUserPrincipal(*conn, "Toggling YOLO mode")) return base::OkStatus();
  const std::string session_id = sessionIDOf(message);
  RZ_TRY(checkOwnership(*conn, session_id));
  const bool enabled = boolOf(message, "enabled");
  SessionOptions wanted;
  wanted.DangerouslySkipPermissions = enabled;
  wanted.AllowDangerouslySkipPermissions = enabled;
  if (auto reloaded = engine_.ReloadSessionWithOptions(session_id, wanted); !reloaded) {
    logging::Error("Failed to toggle YOLO mode: {}", reloaded.error().message());
    sendFiberError(*conn, fmt::format("Failed to toggle YOLO mode: {}", reloaded.error().message()));
    return reloaded;
  }
  base::json::Value reply = base::json::Value::object();
  reply["type"] = "yolo_mode_toggled";
  reply["session_id"] = session_id;
  reply["enabled"] = enabled;
  reply["message"] = fmt::format("YOLO Mode {} - session reloaded with new permissions", enabled ? "enabled" : "disabled");
  return safeWriteJSON(*conn, reply);
}

}  // namespace rezaza::server::agents

// The router of the agent socket, the handlers of its own types ("ping" and the debug-log
// subscription) and the table of the session handlers.
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/try.h"
#include "logging/logger.h"
#include "agentsocket/agent_handler.h"
#include "agentsocket/message_types.h"

namespace rezaza::server::agents {

// A second call for the same type replaces the earlier handler. Neither this nor routeFiberMessage
// takes a lock on handlers_, so a call must not overlap routing.
void AgentHandler::SetHandler(std::string_view type, MessageHandler handler) {
  handlers_[std::string(type)] = std::move(handler);
}

// Checks run from cheap to specific: the two types handled here, the inbound table, the payload's
// fields, then the handler table. Each failure returns its own error, and the handler is not
// called.
base::Status AgentHandler::routeFiberMessage(const AgentConnPtr& conn, const std::string& type,
                                             const base::json::Value& message, const RegisterFn& register_session) {
  // The inbound table lists "auth" too, so without this test it would get as far as the handler
  // lookup and be reported as a type without a handler.
  if (type == "auth") return base::Error("auth message should be handled before routing");
  // Answered before any table is consulted, so a handler set for "ping" would never be called.
  if (type == "ping") {
    base::json::Value pong = base::json::Value::object();
    pong["type"] = "pong";
    return safeWriteJSON(*conn, pong);
  }
  const InboundType* inbound = FindInbound(type);
  if (inbound == nullptr) return base::Error("unknown message type: " + type);
  // This only checks the fields; the handler gets the raw message and has to cope with keys that
  // are missing or null, which pass.
  RZ_TRY(DecodeInbound(*inbound, message));
  auto it = handlers_.find(type);
  // Being in the inbound table does not give a type a handler: installOwnHandlers sets none for
  // "create_handover", for example, so it ends here unless SetHandler was called for it.
  if (it == handlers_.end()) return base::Error("no handler for message type " + type);
  // A handler's exception is its failure, answered like any other.
  try {
    return it->second(conn, message, register_session);
  } catch (const std::exception& e) {
    return base::Error(std::string("handler failed: ") + e.what());
  }
}

void AgentHandler::installOwnHandlers() {
  installSessionHandlers();
  SetHandler("subscribe_debug_logs", [this](const AgentConnPtr& conn, const base::json::Value&, const RegisterFn&) {
    return handleFiberSubscribeDebugLogs(conn);
  });
  SetHandler("unsubscribe_debug_logs", [this](const AgentConnPtr& conn, const base::json::Value&, const RegisterFn&) {
    return handleFiberUnsubscribeDebugLogs(conn);
  });
}

void AgentHandler::installSessionHandlers() {
  using Msg = const base::json::Value&;
  // The two adapters turn a member function pointer into a MessageHandler; which one fits depends
  // on whether the method takes the register function, and the wrong one does not compile. The
  // handlers they return hold this, so the AgentHandler must stay at its address for as long as
  // they can be called.
  auto with_register = [this](auto method) {
    return [this, method](const AgentConnPtr& conn, Msg m, const RegisterFn& reg) { return (this->*method)(conn, m, reg); };
  };
  auto message_only = [this](auto method) {
    return [this, method](const AgentConnPtr& conn, Msg m, const RegisterFn&) { return (this->*method)(conn, m); };
  };
  SetHandler("create_session", with_register(&AgentHandler::handleFiberCreateSession));
  SetHandler("send_prompt", with_register(&AgentHandler::handleFiberSendPrompt));
  SetHandler("end_session", message_only(&AgentHandler::handleFiberEndSession));
  SetHandler("interrupt_session", message_only(&AgentHandler::handleFiberInterruptSession));
  SetHandler("stop_loop", message_only(&AgentHandler::handleFiberStopLoop));
  SetHandler("delete_session", message_only(&AgentHandler::handleFiberDeleteSession));
  // Neither adapter fits, as this method takes no message.
  SetHandler("list_sessions", [this](const AgentConnPtr& conn, Msg, const RegisterFn& reg) {
    return handleFiberListSessions(conn, reg);
  });
  SetHandler("load_messages", with_register(&AgentHandler::handleFiberLoadMessages));
  SetHandler("subscribe_session", with_register(&AgentHandler::handleFiberSubscribeSession));
  SetHandler("list_background_agents", message_only(&AgentHandler::handleFiberListBackgroundAgents));
  SetHandler("kill_all_agents", message_only(&AgentHandler::handleFiberKillAllAgents));
  SetHandler("delete_all_sessions", message_only(&AgentHandler::handleFiberDeleteAllSessions));
  SetHandler("change_session_model", message_only(&AgentHandler::handleFiberChangeSessionModel));
  SetHandler("list_session_skills", message_only(&AgentHandler::handleFiberListSessionSkills));
  SetHandler("add_session_skill", message_only(&AgentHandler::handleFiberAddSessionSkill));
  SetHandler("remove_session_skill", message_only(&AgentHandler::handleFiberRemoveSessionSkill));
  SetHandler("permission_response", message_only(&AgentHandler::handleFiberPermissionResponse));
  SetHandler("add_always_allow_rule", message_only(&AgentHandler::handleFiberAddAlwaysAllowRule));
  SetHandler("remove_always_allow_rule", message_only(&AgentHandler::handleFiberRemoveAlwaysAllowRule));
  SetHandler("list_always_allow_rules", message_only(&AgentHandler::handleFiberListAlwaysAllowRules));
  SetHandler("toggle_yolo_mode", message_only(&AgentHandler::handleFiberToggleYOLOMode));
}

base::Status AgentHandler::handleFiberSubscribeDebugLogs(const AgentConnPtr& conn) {
  base::json::Value reply = base::json::Value::object();
  reply["type"] = "debug_log_subscribed";
  // A repeated request is answered with the same reply type and another text, not with an error,
  // and the running stream goes on.
  if (!debug_logs_.Subscribe(conn)) {
    reply["message"] = "already subscribed";
    return safeWriteJSON(*conn, reply);
  }
  // The stream is already running here, so this line can show up in it, and a "debug_log" batch
  // may reach the client before the reply does.
  logging::Info("Debug log streaming started for WebSocket client");
  reply["message"] = "subscribed to debug logs";
  return safeWriteJSON(*conn, reply);
}

base::Status AgentHandler::handleFiberUnsubscribeDebugLogs(const AgentConnPtr& conn) {
  // Waits for the streaming task to end, so no batch of the old stream follows the reply. Without
  // a stream it does nothing, and the client gets the same reply.
  debug_logs_.Cleanup(*conn);
  logging::Info("Debug log streaming stopped for WebSocket client");
  base::json::Value reply = base::json::Value::object();
  reply["type"] = "debug_log_unsubscribed";
  reply["message"] = "unsubscribed from debug logs";
  return safeWriteJSON(*conn, reply);
}

}  // namespace rezaza::server::agents

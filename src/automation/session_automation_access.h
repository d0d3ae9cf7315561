// What the session automations (handover, the tool guard, loop mode, automatic hand-off)
// need of the session manager's inside: copies of live records taken under its lock, the
// few state changes they make, and the manager's store and senders. Kept in one place so
// that the manager's lock rules stay visible: every function here takes `mu_` itself and
// calls nothing while holding it.
//
// Threads: safe from any thread; no function may be called with the manager's lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "connectors/crypto.h"
#include "engine/session_manager.h"

namespace rezaza::server::agents {

struct SessionAutomationAccess {
  // A copy of the live session's record; none when it is not live.
  static std::optional<Session> LiveRecord(SessionManager& m, std::string_view session_id);
  // The live session's context; null when it is not live.
  static base::ContextPtr LiveContext(SessionManager& m, std::string_view session_id);
  // Sets the live session's status and update time, issues its update and returns a copy
  // of the record; none when it is not live.
  static std::optional<Session> SetStatus(SessionManager& m, std::string_view session_id, std::string_view status);
  // Raises the live session's message count by one and sets its update time; returns the
  // new count with a copy of the record, none when it is not live.
  static std::optional<Session> BumpMessageCount(SessionManager& m, std::string_view session_id);
  static base::Status SaveSystemMessage(SessionManager& m, std::string_view session_id, std::int64_t sequence,
                                        std::string content);
  static base::Status UpdateInDB(SessionManager& m, const Session& record);
  // Issues the live session's update (nothing when it is not live).
  static void BroadcastUpdate(SessionManager& m, std::string_view session_id);
  // Hands `value` to the broadcast-to-session callback (every connection of the session).
  static void BroadcastToSession(SessionManager& m, const std::string& session_id, const base::json::Value& value);
  // Ends a session whose work went on in another one: stops it as EndSession does (client
  // and tool client closed, context cancelled), stores it "ended" with its lifetime and
  // drops it from the live table, but leaves its worktree for the session that continues
  // in it. Issues its update. False when it was not live.
  static bool EndHandedOff(SessionManager& m, std::string_view session_id);
  static std::shared_ptr<const connectors::ConnectorKey> ConnectorKey(SessionManager& m);
  static AskUserQuestionHandler QuestionHandler(SessionManager& m);
};

}  // namespace rezaza::server::agents

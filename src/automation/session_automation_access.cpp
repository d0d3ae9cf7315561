#include "automation/session_automation_access.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time_value.h"
#include "engine/agent_session.h"
#include "logging/logger.h"

namespace rezaza::server::agents {

std::optional<Session> SessionAutomationAccess::LiveRecord(SessionManager& m, std::string_view session_id) {
  std::shared_lock lock(m.mu_);
  auto it = m.sessions_.find(session_id);
  if (it == m.sessions_.end()) return std::nullopt;
  return static_cast<const Session&>(*it->second);
}

base::ContextPtr SessionAutomationAccess::LiveContext(SessionManager& m, std::string_view session_id) {
  std::shared_lock lock(m.mu_);
  auto it = m.sessions_.find(session_id);
  if (it == m.sessions_.end()) return nullptr;
  return it->second->ctx;
}

std::optional<Session> SessionAutomationAccess::SetStatus(SessionManager& m, std::string_view session_id,
                                                          std::string_view status) {
  std::shared_ptr<AgentSession> live;
  Session copy;
  {
    std::unique_lock lock(m.mu_);
    auto it = m.sessions_.find(session_id);
    if (it == m.sessions_.end()) return std::nullopt;
    live = it->second;
    live->Status = std::string(status);
    live->UpdatedAt = base::Time::Now();
    copy = static_cast<const Session&>(*live);
  }
  m.broadcastSessionUpdate(live);
  return copy;
}

std::optional<Session> SessionAutomationAccess::BumpMessageCount(SessionManager& m, std::string_view session_id) {
  std::unique_lock lock(m.mu_);
  auto it = m.sessions_.find(session_id);
  if (it == m.sessions_.end()) return std::nullopt;
  ++it->second->MessageCount;
  it->second->UpdatedAt = base::Time::Now();
  return static_cast<const Session&>(*it->second);
}

base::Status SessionAutomationAccess::SaveSystemMessage(SessionManager& m, std::string_view session_id,
                                                        std::int64_t sequence, std::string content) {
  return m.saveMessageToDB(session_id, sequence, "system", std::move(content), "", std::nullopt, std::nullopt,
                           std::nullopt);
}

base::Status SessionAutomationAccess::UpdateInDB(SessionManager& m, const Session& record) {
  return m.updateSessionInDB(record);
}

void SessionAutomationAccess::BroadcastUpdate(SessionManager& m, std::string_view session_id) {
  std::shared_ptr<AgentSession> live;
  {
    std::shared_lock lock(m.mu_);
    auto it = m.sessions_.find(session_id);
    if (it == m.sessions_.end()) return;
    live = it->second;
  }
  m.broadcastSessionUpdate(live);
}

void SessionAutomationAccess::BroadcastToSession(SessionManager& m, const std::string& session_id,
                                                 const base::json::Value& value) {
  m.broadcastToSessionConns(session_id, value);
}

bool SessionAutomationAccess::EndHandedOff(SessionManager& m, std::string_view session_id) {
  std::vector<SessionManager::Stopped> stopped;
  std::shared_ptr<AgentSession> live;
  {
    std::unique_lock lock(m.mu_);
    auto it = m.sessions_.find(session_id);
    if (it == m.sessions_.end()) return false;
    live = it->second;
    stopped.push_back(m.stopSessionLocked(*live));
    live->Status = std::string(kSessionStatusEnded);
    live->UpdatedAt = base::Time::Now();
    live->DurationMS = (live->UpdatedAt.UnixNano() - live->CreatedAt.UnixNano()) / 1'000'000;
    if (auto st = m.updateSessionInDB(*live); !st) {
      logging::Error("Failed to update ended session in database: {}", st.error().message());
    }
    m.sessions_.erase(it);
  }
  SessionManager::closeStopped(stopped);
  m.broadcastSessionUpdate(live);
  return true;
}

std::shared_ptr<const connectors::ConnectorKey> SessionAutomationAccess::ConnectorKey(SessionManager& m) {
  return m.connectorKey();
}

AskUserQuestionHandler SessionAutomationAccess::QuestionHandler(SessionManager& m) {
  std::shared_lock lock(m.ask_user_question_mu_);
  return m.ask_user_question_;
}

}  // namespace rezaza::server::agents

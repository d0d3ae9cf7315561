// Attaching sessions to a connection and detaching them when it closes.
//
// A session may be attached to several connections at once (two tabs, or one tab whose
// session list registers it again). The session's WebSocket mark, its pending permission
// questions and its forwarder belong to the session, not to one connection, so they are
// reset only when no connection holds the session any more: a second tab must not deny the
// questions an agent is waiting on, and closing one of two tabs must not leave the other
// without them.
#include <set>
#include <string>
#include <utility>

#include "logging/logger.h"
#include "agentsocket/agent_handler.h"
#include "engine/agent_session.h"
#include "engine/session_engine.h"

namespace rezaza::server::agents {

void AgentHandler::registerSession(ConnState& st, const std::string& session_id) {
  std::lock_guard lock(st.sessions_mu);
  auto session = engine_.GetSession(session_id);
  if (!session) {
    logging::Error("Failed to get session {}: {}", session_id, session.error());
    return;
  }
  const std::shared_ptr<AgentSession>& s = *session;
  bool attached = false;
  {
    // The decision and the attaching are one step, so that a connection closing meanwhile
    // cannot reset the session after this one counted it, nor this one after it counted.
    std::lock_guard attach(attach_mu_);
    attached = attachLocked(s, st.conn, session_id);
  }
  if (attached) {
    logging::Info("✅ Tracked connection for session {} (total connections: {}, conn ptr={})", session_id,
                  SessionConnections(session_id).size(), st.conn->id());
    replayBufferedMessages(*st.conn, session_id);
  } else {
    logging::Info("⏭️ trackSessionConnection: Connection already tracked for session {}", session_id);
  }
  if (git_delivery_) s->SetGitStatusCallback(git_delivery_(st.conn, session_id));
  st.sessions.insert(session_id);
  logging::Info("Session {} registered with WebSocket connection", session_id);
}

bool AgentHandler::attachLocked(const std::shared_ptr<AgentSession>& s, const AgentConnPtr& conn,
                                const std::string& session_id) {
  // A mark without any connection is left over from a connection that is gone (a failed
  // write untracked it): its questions can no longer be answered, so they are denied.
  if (s->IsWebSocketConnected() && SessionConnections(session_id).empty()) {
    logging::Warning("Session {} reconnecting - cleaning up old WebSocket state", session_id);
    s->CleanupPendingPermissions();
    s->StopPermissionForwarder();
  }
  s->SetWebSocketConnected(true);
  if (s->StartPermissionForwarder()) {
    if (forwarder_starter_) {
      logging::Info("🚀 Starting permission forwarder for session {} on WebSocket connect", session_id);
      forwarder_starter_(s);
    } else {
      s->StopPermissionForwarder();  // nothing runs, so nothing may claim to
    }
  }
  return addConnection(conn, session_id);
}

void AgentHandler::detachSession(const AgentConnPtr& conn, const std::string& session_id) {
  std::lock_guard attach(attach_mu_);
  untrackSessionConnection(*conn, session_id);
  auto session = engine_.GetSession(session_id);
  if (!session) return;
  const std::shared_ptr<AgentSession>& s = *session;
  const std::vector<AgentConnPtr> remaining = SessionConnections(session_id);
  if (!remaining.empty()) {
    // Another connection still shows the session: it keeps its mark, questions and
    // forwarder; git status now goes to the connection attached last.
    logging::Debug("Session {} keeps {} WebSocket connection(s)", session_id, remaining.size());
    if (git_delivery_) s->SetGitStatusCallback(git_delivery_(remaining.back(), session_id));
    return;
  }
  logging::Info("Disconnecting session {} due to WebSocket close", session_id);
  s->SetWebSocketConnected(false);
  s->CleanupPendingPermissions();
  s->StopPermissionForwarder();
  std::set<std::string> projects;
  {
    std::lock_guard lock(s->subscribed_projects_mu);
    projects = s->subscribed_projects;
  }
  if (project_unsubscriber_) {
    for (const std::string& project_id : projects) project_unsubscriber_(project_id, s->GetID());
  }
  s->SetGitStatusCallback(nullptr);
}

}  // namespace rezaza::server::agents

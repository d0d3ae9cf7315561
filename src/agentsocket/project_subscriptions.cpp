// Project git subscriptions over the agent socket: subscribe_project puts a session on its
// project's git watcher and sends a first status at once; later statuses reach the
// connection that registered the session through the delivery made here; unsubscribe_project
// takes the session off again. Both run the session ownership check first.
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "base/try.h"
#include "logging/logger.h"
#include "agentsocket/agent_handler.h"
#include "engine/agent_session.h"
#include "agentsocket/project_watcher.h"
#include "engine/session_engine.h"
#include "git/session_git.h"

namespace rezaza::server::agents {

namespace {

// A text member, or "" when absent; false when present with another kind.
bool textMember(const base::json::Value& message, const char* key, std::string& out) {
  // A missing key and an explicit null both leave `out` untouched, so it stays "" only because the
  // callers pass fresh strings. {"session_id": null} gives true and "", while {"session_id": 5}
  // gives false.
  auto it = message.find(key);
  if (it == message.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Shared by the subscribe and unsubscribe confirmations, which differ only in `type` and `status`.
base::json::Value projectReply(std::string_view type, const std::string& session_id, const std::string& project_id,
                               std::string_view status) {
  base::json::Value v = base::json::Value::object();
  v["type"] = type;
  v["session_id"] = session_id;
  v["project_id"] = project_id;
  v["status"] = status;
  return v;
}

// The first status after a subscription and the later deliveries both go through here, so a client
// sees one shape for the two.
base::json::Value gitStatusUpdate(const std::string& session_id, const std::string& project_id,
                                  const GitStatusData& status) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "git_status_update";
  v["session_id"] = session_id;
  // The key is left out rather than sent as "" when the project id is empty.
  if (!project_id.empty()) v["project_id"] = project_id;
  v["status"] = status;
  base::to_json(v["timestamp"], base::Time::Now());
  return v;
}

}  // namespace

// Refusals up to the watcher step are returned as an error and, apart from the ownership check,
// also written to the client here. Once the watcher has accepted the session, a failing git read
// or a failing first status is only logged, because the subscription already stands.
base::Status AgentHandler::handleFiberSubscribeProject(const AgentConnPtr& conn, const base::json::Value& message) {
  std::string session_id, project_id, working_dir;
  if (!textMember(message, "session_id", session_id) || !textMember(message, "project_id", project_id) ||
      !textMember(message, "working_dir", working_dir)) {
    sendFiberError(*conn, "invalid subscribe_project message");
    return base::Error("invalid subscribe_project message: a field is not text");
  }
  logging::Info("📌 Subscribe project request: sessionID={}, projectID={}, workingDir={}", session_id, project_id,
                working_dir);
  // Comes before the project and session lookups, so a refused request makes no watcher.
  RZ_TRY(checkOwnership(*conn, session_id));
  // A stored project is watched at its own path: the folder a client names is taken only
  // for a project id that names no stored project.
  auto stored_path = engine_.ProjectPath(project_id);
  // There are two layers here: a failed result means the lookup itself failed and ends the
  // request, while a good result holding an empty optional means no stored project has this id,
  // and `working_dir` keeps the client's text.
  if (!stored_path) {
    sendFiberError(*conn, "Failed to subscribe to project: " + stored_path.error().message());
    return base::Wrap(std::move(stored_path).error(), "failed to look up project");
  }
  if (*stored_path) working_dir = **stored_path;
  auto session = engine_.GetSession(session_id);
  if (!session) {
    sendFiberError(*conn, "session not found: " + session_id);
    return base::Wrap(std::move(session).error(), "session not found");
  }
  const std::shared_ptr<AgentSession>& s = *session;
  // The session is handed over as a subscriber, which the watcher holds weakly under its id.
  // Subscribing the same session twice therefore replaces its entry instead of doubling the
  // deliveries.
  if (auto st = project_watchers_->SubscribeToProject(project_id, working_dir, s); !st) {
    logging::Error("Failed to subscribe session to project: {}", st.error());
    sendFiberError(*conn, "Failed to subscribe to project: " + st.error().message());
    return st;
  }
  {
    // Recorded only after the watcher accepted the session, so a failed subscription leaves no id
    // in the set. The scope ends the lock before the connection is written to.
    std::lock_guard lock(s->subscribed_projects_mu);
    s->subscribed_projects.insert(project_id);
  }
  logging::Info("✅ Session {} successfully subscribed to project {}", session_id, project_id);
  // Written before the git read below, so the client gets its confirmation without waiting for
  // git.
  if (auto st = safeWriteJSON(*conn, projectReply("project_subscribed", session_id, project_id, "subscribed")); !st) {
    return st;
  }
  // When this read fails the session stays subscribed, and the next change the watcher finds still
  // reaches it.
  auto status = GetGitStatus(working_dir);
  if (!status) {
    logging::Warning("Failed to get initial git status for project {}: {}", project_id, status.error());
    return base::OkStatus();
  }
  logging::Info("📤 Sending initial git status update to client after subscription: branch={}, clean={}",
                status->Branch, status->Clean);
  if (auto st = safeWriteJSON(*conn, gitStatusUpdate(session_id, project_id, *status)); !st) {
    logging::Error("Failed to send initial git status update: {}", st.error());
  }
  return base::OkStatus();
}

// Also succeeds for a project the session never joined: the watcher removal and the set erase both
// accept an absent entry, and the client still gets "unsubscribed".
base::Status AgentHandler::handleFiberUnsubscribeProject(const AgentConnPtr& conn, const base::json::Value& message) {
  std::string session_id, project_id;
  if (!textMember(message, "session_id", session_id) || !textMember(message, "project_id", project_id)) {
    sendFiberError(*conn, "invalid unsubscribe_project message");
    return base::Error("invalid unsubscribe_project message: a field is not text");
  }
  logging::Info("📌 Unsubscribe project request: sessionID={}, projectID={}", session_id, project_id);
  RZ_TRY(checkOwnership(*conn, session_id));
  auto session = engine_.GetSession(session_id);
  if (!session) {
    sendFiberError(*conn, "session not found: " + session_id);
    return base::Wrap(std::move(session).error(), "session not found");
  }
  const std::shared_ptr<AgentSession>& s = *session;
  // For the last subscriber this waits for the polling task, which may be busy writing to a
  // connection, so it is called before `subscribed_projects_mu` is taken.
  project_watchers_->UnsubscribeFromProject(project_id, s->GetID());
  {
    std::lock_guard lock(s->subscribed_projects_mu);
    s->subscribed_projects.erase(project_id);
  }
  logging::Info("✅ Session {} successfully unsubscribed from project {}", session_id, project_id);
  return safeWriteJSON(*conn, projectReply("project_unsubscribed", session_id, project_id, "unsubscribed"));
}

// The returned function holds the connection weakly and the session by id, so it keeps neither
// alive, and it does nothing once either is gone. It also captures `this`, so the handler must
// outlive every call to it.
std::function<void(const GitStatusData&)> AgentHandler::gitStatusDelivery(const AgentConnPtr& conn,
                                                                          const std::string& session_id) {
  std::weak_ptr<AgentConn> weak_conn = conn;
  return [this, weak_conn, session_id](const GitStatusData& status) {
    // The locked pointer keeps the connection object alive until the write below has returned.
    auto target = weak_conn.lock();
    auto session = engine_.GetSession(session_id);
    if (!target || !session) return;
    const std::string project_id = (*session)->GetProjectID();
    logging::Info("📤 Sending git status update to WebSocket for session {} (project={}): branch={}, clean={}",
                  session_id, project_id, status.Branch, status.Clean);
    if (auto st = safeWriteJSON(*target, gitStatusUpdate(session_id, project_id, status)); !st) {
      logging::Error("Failed to send git status update: {}", st.error());
      // The watcher drops the session at its next change.
      (*session)->SetWebSocketConnected(false);
    }
  };
}

}  // namespace rezaza::server::agents

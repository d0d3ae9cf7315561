/*
 * Sets up a live session's context and channels and gives locked access to parts of its running
 * state. Git status comes in through OnGitStatusUpdate and reaches the installed callback only
 * while the WebSocket is marked connected; otherwise it is dropped, not queued.
 */
#include "engine/agent_session.h"

#include "logging/logger.h"

namespace rezaza::server::agents {

AgentSession::AgentSession(Session record) : Session(std::move(record)) {
  std::tie(ctx, cancel) = base::WithCancel(base::Background());
  response_chan = std::make_shared<base::Channel<sdk::claude::types::MessagePtr>>(kResponseQueueCapacity);
  permission_req_chan = std::make_shared<base::Channel<std::shared_ptr<PermissionRequest>>>(kSessionQueueCapacity);
  permission_resp_chan = std::make_shared<base::Channel<PermissionResponse>>(kSessionQueueCapacity);
  question_req_chan = std::make_shared<base::Channel<std::shared_ptr<UserQuestionRequest>>>(kSessionQueueCapacity);
}

// Cancelling here also ends the contexts derived from ctx, such as the client's.
AgentSession::~AgentSession() { cancel(); }

bool AgentSession::StartPermissionForwarder() {
  std::lock_guard lock(perm_forwarder_mu);
  // Test and mark share one lock, so of two simultaneous callers only one gets true.
  if (perm_forwarder_running) return false;
  perm_forwarder_running = true;
  return true;
}

void AgentSession::StopPermissionForwarder() {
  std::lock_guard lock(perm_forwarder_mu);
  perm_forwarder_running = false;
}

void AgentSession::SetWebSocketConnected(bool connected) {
  std::lock_guard lock(ws_conn_mu);
  ws_connected = connected;
}

bool AgentSession::IsWebSocketConnected() const {
  std::lock_guard lock(ws_conn_mu);
  return ws_connected;
}

std::shared_ptr<sdk::claude::Client> AgentSession::GetClient() {
  std::lock_guard lock(mu);
  // The caller gets its own shared reference, which keeps the client alive even if the session's
  // pointer is replaced afterwards.
  return client;
}

void AgentSession::CleanupPendingPermissions() {
  std::lock_guard lock(perm_mu);
  for (auto& [id, answer] : pending_permissions) {
    logging::Info("Cleaning up pending permission: {} (WebSocket disconnected)", id);
    PermissionResponse denial;
    denial.DenyMessage = "WebSocket connection lost";
    // A blocking send would keep perm_mu held until someone read the answer. Null slots are
    // skipped but still removed below.
    if (answer) (void)answer->TrySend(std::move(denial));
  }
  pending_permissions.clear();
}

void AgentSession::SetGitStatusCallback(std::function<void(const GitStatusData&)> callback) {
  std::lock_guard lock(git_status_callback_mu);
  git_status_callback = std::move(callback);
}

std::string AgentSession::GetID() const { return ID; }

std::string AgentSession::GetProjectID() const { return ProjectID.value_or(""); }

void AgentSession::OnGitStatusUpdate(const GitStatusData& status) {
  if (!IsWebSocketConnected()) {
    logging::Debug("Git status update received for session {}, but WebSocket not connected", ID);
    return;
  }
  std::function<void(const GitStatusData&)> callback;
  {
    std::lock_guard lock(git_status_callback_mu);
    // Copied so that the call below runs without the lock and the callback may itself install
    // another one. A callback replaced just after this copy can still receive this one status.
    callback = git_status_callback;
  }
  if (!callback) {
    logging::Debug("No git status callback registered for session {}", ID);
    return;
  }
  logging::Info("📥 Session {} received git status update: branch={}, clean={}", ID, status.Branch, status.Clean);
  callback(status);
}

}  // namespace rezaza::server::agents

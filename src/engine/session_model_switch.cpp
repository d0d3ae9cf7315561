// Model switching and stale tool sets of live sessions, and the folder of a session's git
// view.
#include <mutex>
#include <shared_mutex>

#include "base/try.h"
#include "engine/session_manager.h"
#include "logging/logger.h"

namespace rezaza::server::agents {

base::Result<Session> SessionManager::GetSessionRecord(std::string_view session_id) {
  std::shared_lock lock(mu_);
  auto session = RZ_TRY(getSessionLocked(session_id));
  return static_cast<const Session&>(*session);
}

base::Result<std::string> SessionManager::SessionGitDirectory(std::string_view session_id) {
  std::shared_lock lock(mu_);
  auto session = RZ_TRY(getSessionLocked(session_id));
  const SessionOptions& o = session->Options;
  if (o.Workspace && !o.Workspace->WorkingDirectory.empty()) return o.Workspace->WorkingDirectory;
  if (!session->WorktreePath.empty()) return session->WorktreePath;
  if (o.WorkingDirectory) return *o.WorkingDirectory;
  return std::string();
}

base::Result<SessionModelChangedMessage> SessionManager::ChangeSessionModel(std::string_view session_id,
                                                                            std::string, std::string,
                                                                            std::optional<std::string>) {
  {
    std::shared_lock lock(mu_);
    RZ_TRY(getSessionLocked(session_id));
  }
  return base::Error("model switching is not available yet");
}

base::Status SessionManager::MarkSessionToolsStale(std::string_view session_id) {
  std::shared_ptr<AgentSession> session;
  {
    std::shared_lock lock(mu_);
    session = RZ_TRY(getSessionLocked(session_id));
  }
  session->claude_tools_stale.store(true);
  session->direct_tools_stale.store(true);
  logging::Info("🔌 vorn tools changed for session {} — runtime will reload tools on the next prompt", session->ID);
  return base::OkStatus();
}

}  // namespace rezaza::server::agents

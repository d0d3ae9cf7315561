// Changes of a live session's always-allow rules, the silent resume after a settings reload
// and the program's own edits of a session folder's agent settings.
#include <mutex>
#include <shared_mutex>

#include "base/time_value.h"
#include "base/try.h"
#include "engine/agent_session.h"
#include "logging/logger.h"
#include "policy/claude_settings.h"
#include "engine/session_manager.h"

namespace rezaza::server::agents {

base::Result<SessionManager::RuleList> SessionManager::ChangeAlwaysAllowRules(
    std::string_view session_id, const std::function<void(RuleList&)>& change) {
  std::shared_ptr<AgentSession> session;
  {
    std::shared_lock lock(mu_);
    session = RZ_TRY(getSessionLocked(session_id));
  }
  // Held through the store, so that two changes of one session are stored in their order.
  std::lock_guard write_lock(session->db_write_mu);
  Session copy;
  {
    std::unique_lock lock(mu_);
    RZ_TRY(getSessionLocked(session_id));
    change(session->Options.AlwaysAllowRules);
    session->UpdatedAt = base::Time::Now();
    copy = static_cast<const Session&>(*session);
  }
  if (auto stored = updateSessionInDB(copy); !stored) {
    logging::Error("Failed to update session in database: {}", stored.error().message());
  }
  return copy.Options.AlwaysAllowRules;
}

bool SessionManager::ContinueSilentlyAfter(std::string_view session_id, std::chrono::milliseconds delay) {
  return runLater(delay, [this, id = std::string(session_id)] {
    if (auto sent = sendPromptInternal(id, "continue", false, std::nullopt); !sent) {
      logging::Error("Failed to auto-continue session: {}", sent.error().message());
    }
  });
}

base::Status SessionManager::WithOwnWorkspaceWrite(std::string_view folder, const std::function<base::Status()>& write) {
  return trustChecker().WithOwnWrite(folder, write);
}

void SessionManager::pruneLegacySettingsPermissions(const SessionOptions& options) {
  if (!options.WorkingDirectory || options.WorkingDirectory->empty()) return;
  const std::string folder = *options.WorkingDirectory;
  // A failure to record the new fingerprint only costs the folder its trust; the clean-up
  // itself has happened.
  (void)trustChecker().WithOwnWrite(folder, [&folder]() -> base::Status {
    internal::pruneUnsafeSettingsPermissions(folder);
    return base::OkStatus();
  });
}

}  // namespace rezaza::server::agents

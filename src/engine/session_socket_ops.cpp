// Changes of a live session's enabled skills, stored with its options, for the agent
// socket's skill messages.
#include <mutex>
#include <shared_mutex>

#include "base/try.h"
#include "engine/agent_session.h"
#include "engine/session_manager.h"
#include "engine/session_storage.h"
#include "engine/stored_options.h"

namespace rezaza::server::agents {

base::Result<SessionManager::EnabledSkillsChange> SessionManager::ChangeEnabledSkills(
    std::string_view session_id, const std::function<bool(std::vector<std::string>&)>& change) {
  std::shared_ptr<AgentSession> session;
  {
    std::shared_lock lock(mu_);
    session = RZ_TRY(getSessionLocked(session_id));
  }
  // Held until the store is done: two changes of one session store in the order they were
  // made, so the stored list ends equal to the live one. Lock order: the session's
  // state-write lock before the manager's lock, as for state writes.
  std::lock_guard write_lock(session->db_write_mu);
  EnabledSkillsChange out;
  std::string encoded;
  {
    std::unique_lock lock(mu_);
    // The session may have ended between the lookup and the lock.
    RZ_TRY(getSessionLocked(session_id));
    std::vector<std::string> ids = session->Options.EnabledSkillIDs.value_or(std::vector<std::string>{});
    out.changed = change(ids);
    if (out.changed) {
      session->Options.EnabledSkillIDs = ids;
      encoded = MarshalStoredOptions(session->Options, connectorKey().get());
    }
    out.skill_ids = std::move(ids);
  }
  if (out.changed && storage_) {
    out.stored = storage_->UpdateSessionOptions(session_id, encoded);
  }
  return out;
}

}  // namespace rezaza::server::agents

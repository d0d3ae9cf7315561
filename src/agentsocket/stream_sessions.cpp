// What streaming reads of the session manager: the fields a message is built with, the
// records sent as session_updated and their avatars.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "database/repository.h"
#include "agentsocket/agent_stream.h"
#include "engine/session_manager.h"

namespace rezaza::server::agents {

// Runs the callback under the shared lock, with null for an unknown session. The pointer is valid
// only during the call, and the callback must not call anything that locks mu_ again.
void SessionManager::ReadSessionRecord(std::string_view session_id, const std::function<void(const Session*)>& read) {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(session_id);
  read(it == sessions_.end() ? nullptr : static_cast<const Session*>(it->second.get()));
}

Session SessionManager::CopySessionRecord(const AgentSession& session) {
  std::shared_lock lock(mu_);
  // The cast slices: only the Session base part is copied, and the caller can use that copy after
  // the lock is gone.
  return static_cast<const Session&>(session);
}

base::ContextPtr SessionManager::SessionContext(const AgentSession& session) { return sessionContext(session); }

std::optional<Avatar> SessionManager::LookupAvatar(std::int64_t avatar_id) {
  // A manager without a repository and a failed lookup both give nullopt; the caller cannot tell
  // them apart.
  if (repo_ == nullptr) return std::nullopt;
  auto found = repo_->GetAvatarByID(avatar_id);
  if (!found) return std::nullopt;
  const database::Avatar& a = *found;
  // The values are positional, so their order must follow Avatar's own.
  return Avatar{a.ID, a.ThemeID, a.Name, a.Type, a.ImagePath, a.ImageURL, a.Style, a.Seed, a.Color, a.CreatedAt};
}

namespace {

// Holds only a reference, so the manager must outlive the adapter.
class ManagerStreamSessions final : public StreamSessions {
 public:
  explicit ManagerStreamSessions(SessionManager& manager) : manager_(manager) {}

  std::shared_ptr<AgentSession> LiveSession(std::string_view session_id) override {
    auto s = manager_.GetSession(session_id);
    // A lookup error becomes a null pointer.
    return s ? *s : nullptr;
  }
  MessageSessionView MessageView(std::string_view session_id) override {
    MessageSessionView view;
    manager_.ReadSessionRecord(session_id, [&](const Session* s) {
      if (s == nullptr) return;
      view.live = true;
      view.git_branch = s->GitBranch;
      view.provider = s->Provider;
      view.options_provider = s->Options.Provider.value_or("");
      view.model_name = s->ModelName;
      view.options_model = s->Options.Model.value_or("");
    });
    // Read outside the session lock, and set even when no live session was found.
    view.configured_model = manager_.config().Model;
    return view;
  }
  Session RecordOf(const AgentSession& session) override { return manager_.CopySessionRecord(session); }
  std::optional<Avatar> AvatarByID(std::int64_t avatar_id) override { return manager_.LookupAvatar(avatar_id); }

 private:
  SessionManager& manager_;
};

}  // namespace

std::unique_ptr<StreamSessions> StreamSessionsOver(SessionManager& manager) {
  return std::make_unique<ManagerStreamSessions>(manager);
}

}  // namespace rezaza::server::agents

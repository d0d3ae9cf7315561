// The vorn steps of sessions and the manager's operations that attach the connector and
// mark the tools of its sessions stale.
#include "engine/session_vorn.h"

#include <mutex>
#include <shared_mutex>

#include "base/uuid.h"
#include "database/repository.h"
#include "database/vorn_repository.h"
#include "engine/session_manager.h"
#include "logging/logger.h"
#include "vorn/loopback.h"

namespace rezaza::server::agents {

// Returns nothing and only logs failures, so a connection that cannot be bound does not stop the
// caller. The steps run from check to effect: the connection must exist, then the connector is
// enabled, and only then is the session bound.
void SessionVornBinding::BindAtCreate(const std::string& session_id, std::optional<std::int64_t> connection_id) {
  if (!manager_ || !connection_id || *connection_id == 0) return;
  database::VornRepository& vorn = manager_->Repository();
  if (auto found = vorn.GetVornConnection(*connection_id); !found) {
    logging::Warning("vorn: session {} requested unknown connection {}", session_id, *connection_id);
    return;
  }
  // Enabling goes through the process-wide repository, while lookup and binding use the manager's
  // own store, so a manager alone is not enough.
  if (repo_ == nullptr) {
    logging::Warning("vorn: enabling vorn for session {}: database not available", session_id);
    return;
  }
  if (auto enabled = repo_->Connector.EnableSessionConnector(session_id, database::kVornConnectorSlug); !enabled) {
    logging::Warning("vorn: enabling vorn for session {}: {}", session_id, enabled.error().message());
    return;
  }
  if (auto bound = vorn.BindVornSession(session_id, *connection_id); !bound) {
    logging::Warning("vorn: binding session {}: {}", session_id, bound.error().message());
  }
}

bool SessionVornBinding::Enabled(const std::string& session_id) {
  if (!manager_ || proxy_url_.empty()) return false;
  database::VornRepository& vorn = manager_->Repository();
  auto count = vorn.CountVornConnections();
  if (!count || *count <= 0) return false;
  auto enabled = vorn.SessionHasConnectorEnabled(session_id, database::kVornConnectorSlug);
  return enabled.ok() && *enabled;
}

// The search for the hint comes first, which spares the storage queries in Enabled and makes a
// second pass over the same prompt add nothing.
std::string SessionVornBinding::WithHint(std::string prompt, const std::string& session_id) {
  if (prompt.find(kVornHint) != std::string::npos || !Enabled(session_id)) return prompt;
  // Also true for an empty prompt; the blank characters are dropped, not kept before the hint.
  if (prompt.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return std::string(kVornHint);
  return prompt + "\n\n" + std::string(kVornHint);
}

bool SessionVornBinding::SkipLegacyEnv(std::string_view slug) {
  if (slug != database::kVornConnectorSlug) return false;
  // The manager's store is preferred; the process-wide one is asked only when there is no manager.
  database::VornRepository* vorn = manager_ ? &manager_->Repository() : repo_ != nullptr ? &repo_->Vorn : nullptr;
  if (vorn == nullptr) return false;
  auto count = vorn->CountVornConnections();
  return count.ok() && *count > 0;
}

std::map<std::string, std::string> SessionVornBinding::ProxyEnv(const std::string& session_id) {
  return vorn::ProxyEnv(session_id, proxy_url_).value_or(std::map<std::string, std::string>{});
}

// A storage error gives the same empty list as having no sessions, so MarkVornSessionsToolsStale
// then marks none.
std::vector<std::string> SessionVornBinding::VornSessionIDs() {
  if (!manager_) return {};
  auto ids = manager_->Repository().SessionsWithConnectorEnabled(database::kVornConnectorSlug);
  if (!ids) {
    logging::Debug("vorn: sessions with the connector could not be read: {}", ids.error().message());
    return {};
  }
  return std::move(*ids);
}

void SessionManager::SetVorn(std::shared_ptr<VornConnectorManager> manager, std::string proxy_url,
                             VornToolGuard guard) {
  // The binding is replaced even when the manager is null, which turns the vorn steps off for
  // later calls.
  SetVornBinding(std::make_shared<SessionVornBinding>(manager, std::move(proxy_url), repo_));
  // The manager that is replaced loses its hook, or its changes would still mark sessions here.
  // Setting the same manager again skips this, as its hook is replaced below.
  if (auto previous = vorn_manager_.exchange(manager); previous && previous != manager) previous->SetOnChange(nullptr);
  if (!manager) return;
  // The hook holds a bare pointer to this session manager, so it must be removed before the
  // session manager is destroyed.
  manager->SetOnChange([this] { MarkVornSessionsToolsStale(); });
  manager->SetToolGuard(std::move(guard));
}

void SessionManager::MarkVornSessionsToolsStale() {
  auto vorn = vornBinding();
  if (!vorn) return;
  for (const std::string& id : vorn->VornSessionIDs()) {
    // Ids that are not UUIDs are passed over, and the result is ignored so that one session that
    // cannot be marked does not keep the others from it.
    if (base::IsValidUUID(id)) (void)MarkSessionToolsStale(id);
  }
}

bool SessionManager::vornEnabled(const std::string& session_id) {
  auto vorn = vornBinding();
  return vorn && vorn->Enabled(session_id);
}

bool SessionManager::skipLegacyVornEnv(std::string_view slug) {
  auto vorn = vornBinding();
  return vorn && vorn->SkipLegacyEnv(slug);
}

void SessionManager::bindVornAtCreate(const std::string& session_id, std::optional<std::int64_t> connection_id) {
  if (auto vorn = vornBinding()) vorn->BindAtCreate(session_id, connection_id);
}

}  // namespace rezaza::server::agents

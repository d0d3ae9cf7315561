// The session side of the vorn connector: the connector manager as the engine sees it (its
// store, its change hook, its tool guard) and the binding the session manager uses over the
// vorn and connector repositories. The connector itself (OAuth, the loopback proxy) lives
// elsewhere and implements VornConnectorManager.
//
// Threads: a SessionVornBinding is immutable once made and safe from any thread; the
// repositories serialise their own work.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "engine/vorn_binding.h"

namespace rezaza::database {
class Repository;
class VornRepository;
}  // namespace rezaza::database

namespace rezaza::server::agents {

// The sentence that tells an agent how to use the vorn tools.
inline constexpr std::string_view kVornHint =
    "You can build and deploy the user's vorn app with the vorn_* tools. Call vorn_connection_info first and read "
    "vorn_app_guide before creating a new app. Don't ask the user for API keys.";

// The answer of the guard the vorn proxy asks before a proxied tool runs.
struct VornToolDecision {
  bool allowed = false;
  std::string message;  // for the agent; empty when allowed
};
// context, session id, tool name, raw JSON arguments.
using VornToolGuard = std::function<VornToolDecision(const base::ContextPtr&, std::string_view, std::string_view,
                                                     std::string_view)>;

// The vorn connector manager, as far as sessions need it.
class VornConnectorManager {
 public:
  virtual ~VornConnectorManager() = default;
  // The store of connections and session bindings; lives as long as the manager.
  virtual database::VornRepository& Repository() = 0;
  // Replaces the hook the manager runs on a task of its own after a connection was
  // authorised or disconnected; null removes it.
  virtual void SetOnChange(std::function<void()> hook) = 0;
  // Replaces (atomically) the guard its proxy asks before a proxied tool runs.
  virtual void SetToolGuard(VornToolGuard guard) = 0;
};

class SessionVornBinding final : public VornBinding {
 public:
  // `manager` and `repo` (the process-wide repository) may be null; `proxy_url` is empty
  // when the vorn loopback server does not run.
  SessionVornBinding(std::shared_ptr<VornConnectorManager> manager, std::string proxy_url, database::Repository* repo)
      : manager_(std::move(manager)), proxy_url_(std::move(proxy_url)), repo_(repo) {}

  // Nothing without a manager, without an id or for the id 0; an unknown connection is
  // logged and not bound; otherwise the connector "vorn" is enabled for the session and
  // the session bound, each failure logged.
  void BindAtCreate(const std::string& session_id, std::optional<std::int64_t> connection_id) override;
  // A manager and a proxy URL, at least one stored connection and the connector "vorn"
  // enabled for the session; a storage error counts as false.
  bool Enabled(const std::string& session_id) override;
  // The hint after "\n\n" (alone for a blank prompt) for an enabled session whose prompt
  // does not carry it yet; otherwise the prompt unchanged.
  std::string WithHint(std::string prompt, const std::string& session_id) override;
  // True only for "vorn" while at least one connection is stored (counted through the
  // manager's store, else the process-wide one; none or an error: false).
  bool SkipLegacyEnv(std::string_view slug) override;
  std::map<std::string, std::string> ProxyEnv(const std::string& session_id) override;
  std::vector<std::string> VornSessionIDs() override;

  const std::string& proxy_url() const { return proxy_url_; }

 private:
  const std::shared_ptr<VornConnectorManager> manager_;
  const std::string proxy_url_;
  database::Repository* const repo_;
};

}  // namespace rezaza::server::agents

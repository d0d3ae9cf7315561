// The permission forwarder: one task per session while a WebSocket has the session
// registered. It takes the tool-permission questions the permission callback queues for the
// session, writes each to the session's connections as `permission_request`, hands
// "AskUserQuestion" to the question flow, and denies what can no longer be asked: a question
// that arrives while the socket is marked gone, one that cannot be written, and every
// pending one when the socket goes (found at the next check, every 5 s) or the session ends.
//
// Threads: PermissionForwarders is safe from any thread; each forwarder runs on a task of
// its own, owned by it and joined by Close. Writes share each connection's write lock with
// every other write to it.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/task.h"
#include "engine/agent_session.h"
#include "engine/permission_messages.h"

namespace rezaza::server::agents {

class AgentHandler;
class SessionManager;

// How often the forwarder checks that the session still has its WebSocket.
inline constexpr std::chrono::seconds kPermissionForwarderTick{5};

inline constexpr std::string_view kDenyWriteFailed = "Failed to send permission request to frontend (WebSocket error)";
inline constexpr std::string_view kDenySocketGone = "WebSocket connection lost";

struct ForwarderHooks {
  // Writes `value` to the session's connections; false when none took it.
  std::function<bool(const std::string& session_id, const base::json::Value& value)> write;
  // The question flow, which answers an "AskUserQuestion" request itself. Without one such
  // a request is denied at once rather than left to time out.
  std::function<void(const std::shared_ptr<AgentSession>&, const std::shared_ptr<PermissionRequest>&)>
      ask_user_question;
  // The session's current context; none: the one it had when the forwarder started.
  std::function<base::ContextPtr(const AgentSession&)> session_context;
  base::Clock::duration tick = kPermissionForwarderTick;
};

// Runs the forwarder of `session` until the session's context ends (and no interruption
// replaced it), its queue is closed, a check finds the WebSocket gone, a write fails, or
// `stop` ends. Clears the session's forwarder mark on the way out.
void forwardPermissionRequests(const std::shared_ptr<AgentSession>& session, const ForwarderHooks& hooks,
                               const base::ContextPtr& stop);

class PermissionForwarders {
 public:
  explicit PermissionForwarders(ForwarderHooks hooks);
  // Closes.
  ~PermissionForwarders();
  PermissionForwarders(const PermissionForwarders&) = delete;
  PermissionForwarders& operator=(const PermissionForwarders&) = delete;

  // Starts the forwarder of `session` on a task of its own and returns at once. The caller
  // has set the session's forwarder mark (StartPermissionForwarder).
  void Start(const std::shared_ptr<AgentSession>& session);
  // The front's forwarder starter, writing through the front to the session's connections,
  // with the manager's current session contexts.
  static std::unique_ptr<PermissionForwarders> InstallOn(AgentHandler& handler, SessionManager* manager,
                                                         ForwarderHooks extra = {});
  // Ends every forwarder (they deny their sessions' pending questions) and joins them.
  // Idempotent.
  void Close();
  // Forwarders that have not ended yet.
  std::size_t RunningForTesting();

 private:
  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    base::Task task;
  };

  const ForwarderHooks hooks_;
  base::ContextPtr stop_ctx_;  // ends every forwarder
  base::CancelFunc stop_;

  std::mutex mu_;  // Guards closed_ and running_.
  bool closed_ = false;
  std::list<Running> running_;  // Last: joined before the members they use go away.
};

}  // namespace rezaza::server::agents

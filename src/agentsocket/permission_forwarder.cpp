/*
 * Carries permission requests from a session's queue to its WebSocket connections and answers with
 * a denial those that cannot be delivered. Start puts a loop, forwardPermissionRequests, on a task
 * per session; each pass waits on the queue, the session's context, the stop context and the tick
 * together, then handles the one that fired. The loops share the hooks and the stop context, while
 * the lock covers just the list of tasks and the closed flag. Close sets that flag before it
 * cancels the stop context, so no loop can start behind its back.
 */
#include "agentsocket/permission_forwarder.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/select.h"
#include "logging/logger.h"
#include "agentsocket/agent_handler.h"
#include "agentsocket/agent_payloads.h"
#include "engine/session_manager.h"

namespace rezaza::server::agents {

namespace {

// A request without an answer channel has nobody waiting on it, so it is passed over.
void offerDenial(const PermissionRequest& request, std::string_view message) {
  if (!request.ResponseChan) return;
  PermissionResponse denial;
  denial.DenyMessage = message;
  // Without waiting: a full answer slot already holds an answer, and the callback's own
  // wait decides.
  (void)request.ResponseChan->TrySend(std::move(denial));
}

enum class Wake { kRequest, kQueueClosed, kTick, kSessionEnded, kStopped };

}  // namespace

void forwardPermissionRequests(const std::shared_ptr<AgentSession>& session, const ForwarderHooks& hooks,
                               const base::ContextPtr& stop) {
  const std::string session_id = session->GetID();
  logging::Info("🚀 Permission forwarder started for session {}", session_id);
  auto current_context = [&]() -> base::ContextPtr {
    return hooks.session_context ? hooks.session_context(*session) : nullptr;
  };
  base::ContextPtr ctx = current_context();
  // Without the hook, or when it knows no context, the loop watches the context the session holds
  // now.
  if (!ctx) ctx = session->ctx;
  auto& queue = *session->permission_req_chan;
  base::Clock::time_point next_tick = base::Clock::now() + hooks.tick;

  for (;;) {
    std::optional<std::shared_ptr<PermissionRequest>> request;
    Wake wake;
    {
      base::Select select;
      const int got = select.Receive(queue, request);
      const int ended = select.Done(ctx);
      // A null stop adds no case; -100 is a filler so the comparison below has something that
      // matches no fired case.
      const int stopped = stop ? select.Done(stop) : -100;
      const int fired = select.WaitUntil(next_tick);
      // Two kinds of empty are told apart here: an empty optional means the queue was closed,
      // while a filled one may still hold a null pointer, which is skipped further down.
      if (fired == got) wake = request ? Wake::kRequest : Wake::kQueueClosed;
      else if (fired == ended) wake = Wake::kSessionEnded;
      else if (fired == stopped) wake = Wake::kStopped;
      else wake = Wake::kTick;
    }

    if (wake == Wake::kSessionEnded) {
      // An interruption ends the session's context and gives it a new one; the socket is
      // still there, so the questions of the next turn must still reach it.
      base::ContextPtr renewed = current_context();
      // The new context must be a different one and still running. Going on with an ended context
      // would make the next wait fire at once, again and again.
      if (renewed && renewed != ctx && !renewed->Done()) {
        ctx = std::move(renewed);
        continue;
      }
      logging::Info("Session {} context cancelled, stopping permission request forwarding", session_id);
      session->CleanupPendingPermissions();
      break;
    }
    if (wake == Wake::kStopped) {
      session->CleanupPendingPermissions();
      break;
    }
    if (wake == Wake::kTick) {
      // The deadline moves from its old value, not from now, so small delays do not add up. With a
      // 5 s tick due at 10, waking at 12 gives 15; waking at 17 would give 15, already past, so it
      // becomes 22 and missed ticks are not made up in a burst.
      next_tick += hooks.tick;
      if (base::Clock::now() > next_tick) next_tick = base::Clock::now() + hooks.tick;
      if (!session->IsWebSocketConnected()) {
        logging::Info("⏱️ WebSocket connection lost, stopping permission forwarder for session {}", session_id);
        session->CleanupPendingPermissions();
        break;
      }
      continue;
    }
    if (wake == Wake::kQueueClosed) {
      logging::Info("Permission request channel closed for session {}", session_id);
      break;
    }

    const std::shared_ptr<PermissionRequest>& req = *request;
    if (!req) continue;
    // The socket can go between two ticks. Just this request is denied here; the loop goes on, and
    // the next tick finds the flag down, clears the pending ones and ends it.
    if (!session->IsWebSocketConnected()) {
      logging::Warning("⚠️ WebSocket disconnected, denying permission request: {}", req->RequestID);
      offerDenial(*req, kDenySocketGone);
      continue;
    }
    logging::Debug("Permission request received: tool={}, requestID={}", req->ToolName, req->RequestID);
    if (req->ToolName == "AskUserQuestion") {
      if (hooks.ask_user_question) {
        // The hook runs on this loop's thread, so no other request of the session is forwarded
        // until it returns.
        hooks.ask_user_question(session, req);
      } else {
        logging::Warning("No question flow for AskUserQuestion, denying request {}", req->RequestID);
        offerDenial(*req, "AskUserQuestion is not available");
      }
      continue;
    }
    const base::json::Value payload = PermissionRequestPayload(session_id, *req);
    logging::Debug("📤 WS SENDING PERMISSION REQUEST TO FRONTEND: permissionID={}, tool={}, description={}",
                   req->RequestID, req->ToolName, payload["description"].get<std::string>());
    // A missing write hook counts as a failed write.
    if (hooks.write && hooks.write(session_id, payload)) {
      logging::Info("✅ Permission request sent to WebSocket successfully: {}", req->RequestID);
      continue;
    }
    logging::Error("❌ Failed to send permission request to WebSocket: {}", "no connection took the message");
    session->SetWebSocketConnected(false);
    // Denied before the cleanup, so that the write failure gets the first chance at the answer
    // slot as this request's reason.
    offerDenial(*req, kDenyWriteFailed);
    session->CleanupPendingPermissions();
    break;
  }
  session->StopPermissionForwarder();
  logging::Info("🛑 Permission forwarder stopped for session {}", session_id);
}

PermissionForwarders::PermissionForwarders(ForwarderHooks hooks) : hooks_(std::move(hooks)) {
  std::tie(stop_ctx_, stop_) = base::WithCancel(base::Background());
}

PermissionForwarders::~PermissionForwarders() { Close(); }

void PermissionForwarders::Start(const std::shared_ptr<AgentSession>& session) {
  // Held for the whole call, so a concurrent Close either finds the new task in the list or has
  // already set the flag that is read next.
  std::lock_guard lock(mu_);
  if (closed_) {
    // No loop will run to clear the session's forwarder mark, so it is cleared here.
    session->StopPermissionForwarder();
    return;
  }
  // Finished forwarders are joined here (at once: their threads have returned).
  running_.remove_if([](const Running& r) { return r.done->load(); });
  // Shared by the task and its list entry. The task sets it as its last step, so an entry that
  // reads true can be joined with almost no wait.
  auto done = std::make_shared<std::atomic<bool>>(false);
  running_.push_back(Running{done, base::Task([this, session, done] {
                               forwardPermissionRequests(session, hooks_, stop_ctx_);
                               done->store(true);
                             })});
}

void PermissionForwarders::Close() {
  std::list<Running> running;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    running.swap(running_);
  }
  // The stop must come before the joins, or they would wait for loops that have no other reason to
  // end. The list was swapped out first, so the joins run without the lock, and a second Close
  // finds it empty.
  stop_();
  running.clear();  // joins
}

std::size_t PermissionForwarders::RunningForTesting() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const Running& r : running_) n += r.done->load() ? 0 : 1;
  return n;
}

// The hooks and the starter keep plain references: the handler and the manager must outlive the
// returned object, and the handler must not call the starter once that object is gone. Hooks given
// in the extra set win over the defaults.
std::unique_ptr<PermissionForwarders> PermissionForwarders::InstallOn(AgentHandler& handler, SessionManager* manager,
                                                                      ForwarderHooks extra) {
  ForwarderHooks hooks = std::move(extra);
  if (!hooks.write) {
    hooks.write = [&handler](const std::string& session_id, const base::json::Value& value) {
      return handler.WriteToSession(session_id, value);
    };
  }
  if (!hooks.session_context && manager != nullptr) {
    hooks.session_context = [manager](const AgentSession& s) { return manager->SessionContext(s); };
  }
  auto forwarders = std::make_unique<PermissionForwarders>(std::move(hooks));
  handler.SetPermissionForwarderStarter(
      [f = forwarders.get()](const std::shared_ptr<AgentSession>& session) { f->Start(session); });
  return forwarders;
}

}  // namespace rezaza::server::agents

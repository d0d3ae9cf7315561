// The tool-permission callback of a Claude CLI session, in its two variants: the standard one
// (structured prompts and reloads) and the one of the text prompt road, and the permission
// check of a direct-provider run's tool call. All approve at once what the session's policy
// allows, hand everything else to the user through the session's permission queue and deny
// when nobody can answer in time.
//
// Every way out of a callback that registered a question removes it from the session's
// pending table, and the end of the session context (end, delete, interrupt) ends every wait
// at once with "Session ended", so no question outlives its session. The callbacks hold the
// session weakly: the session owns the client that owns the callback.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <string>

#include <nlohmann/json.hpp>

#include "base/select.h"
#include "base/uuid.h"
#include "engine/agent_session.h"
#include "engine/permission_messages.h"
#include "logging/logger.h"
#include "policy/always_allow_rules.h"
#include "policy/sandbox_settings.h"
#include "engine/permission_callback.h"
#include "engine/sandbox_preferences.h"
#include "engine/session_manager.h"

namespace rezaza::server::agents {

namespace {

namespace types = sdk::claude::types;

// Approves with neither a changed input nor permission updates set, for calls that the policy
// allows without asking the user.
types::PermissionResult allowAsIs() {
  types::PermissionResultAllow allow;
  allow.Behavior = "allow";
  return allow;
}

// A refusal is an ordinary result with a message for the caller, not an error; only the end of the
// client in the prompt variant is returned as an error.
types::PermissionResult deny(std::string_view message) {
  types::PermissionResultDeny d;
  d.Behavior = "deny";
  d.Message = std::string(message);
  return d;
}

// The input's keys with the length of each text: tool inputs (commands, file contents,
// credentials in them) stay out of the log.
std::string outline(const types::JsonValue& input) {
  // An object gives its keys and sizes: {"command": "ls -l", "timeout": 5} becomes "map[command:<5
  // bytes> timeout:<number>]". Anything else is reduced to "<value>", and no input at all to
  // "map[]".
  if (!input.is_object()) return input.has_value() ? "<value>" : "map[]";
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : input.get().items()) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += value.is_string() ? "<" + std::to_string(value.get_ref<const std::string&>().size()) + " bytes>"
                             : std::string("<") + value.type_name() + ">";
  }
  return out + "]";
}

// Removes the question from the session's pending table when the callback leaves, and ends
// the request's waiting context then.
class PendingEntry {
 public:
  // The slot and the waiting context are made before the entry goes into the table under perm_mu,
  // so whoever finds the entry finds a slot ready to take the answer.
  PendingEntry(AgentSession& session, std::string id) : session_(session), id_(std::move(id)) {
    slot_ = std::make_shared<base::Channel<PermissionResponse>>(kPermissionAnswerSlots);
    std::tie(waiting_, stop_waiting_) = base::WithCancel(base::Background());
    std::lock_guard lock(session_.perm_mu);
    session_.pending_permissions[id_] = slot_;
  }
  // Ends the waiting context before taking perm_mu, so nothing that reacts to its end runs while
  // this thread holds the lock.
  ~PendingEntry() {
    stop_waiting_();
    std::lock_guard lock(session_.perm_mu);
    auto it = session_.pending_permissions.find(id_);
    // Comparing the slot as well as the id makes sure that an entry another question has put under
    // the same id stays in place.
    if (it != session_.pending_permissions.end() && it->second == slot_) session_.pending_permissions.erase(it);
  }
  // A copy would remove the entry and end the wait as soon as either of the two went away, while
  // the other still waited for its answer.
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  const std::string& id() const { return id_; }
  const PermissionResponseChan& slot() const { return slot_; }
  const base::ContextPtr& waiting() const { return waiting_; }

 private:
  // A plain reference: the session has to outlive the entry. The callbacks see to that by
  // declaring their strong pointer to it before the entry, so that it is released after it.
  AgentSession& session_;
  std::string id_;
  PermissionResponseChan slot_;
  base::ContextPtr waiting_;
  base::CancelFunc stop_waiting_;
};

// The outcome of one wait, for the sending of a question as well as for its answer. The two kinds
// of ending are kept apart because each is reported to the driver differently.
enum class Waited { kDone, kTimeout, kSessionEnded, kClientEnded };

// The context whose end counts as the end of the client for one callback call: the one the
// driver hands over, ended also when the session's own context of that client ends. The
// watch on the client's context is removed when the call returns, so a long-lived client
// does not collect one per question.
class ClientContext {
 public:
  // Without a client life the driver's context is used as it is and may be null, which is why
  // callers test get() before they wait on it. With one, a derived context is made that ends with
  // either; a null driver context is replaced by the background one, so the client's end still
  // reaches the wait.
  ClientContext(const base::ContextPtr& driver_ctx, base::ContextPtr client_life) : life_(std::move(client_life)) {
    if (!life_) {
      ctx_ = driver_ctx;
      return;
    }
    auto [ctx, cancel] = base::WithCancel(driver_ctx ? driver_ctx : base::Background());
    ctx_ = std::move(ctx);
    cancel_ = cancel;
    // The watch holds its own copy of the cancel function and not `this`, so it does not touch
    // this object when it fires.
    watch_ = life_->OnDone([cancel] { cancel(); });
  }
  // Takes the watch off the client's context first, then ends the derived context, which nothing
  // needs once the call has returned. Without a client life there is neither a watch nor a cancel
  // function to call.
  ~ClientContext() {
    if (!life_) return;
    life_->RemoveCallback(watch_);
    cancel_();
  }
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;
  const base::ContextPtr& get() const { return ctx_; }

 private:
  base::ContextPtr life_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::Context::CallbackId watch_{};
};

// Which way a wait ended; the end of the session wins over the end of the client's context
// (which ends with it).
Waited classify(int fired, int done_case, int timeout_case, const base::ContextPtr& session_ctx,
                const base::ContextPtr& client_ctx) {
  // Asked before the fired case, so an answer that arrives together with the session's end is
  // dropped: even with fired == done_case the result is kSessionEnded. `session_ctx` must not be
  // null.
  if (session_ctx->Done()) return Waited::kSessionEnded;
  if (fired == done_case) return Waited::kDone;
  if (fired == timeout_case) return Waited::kTimeout;
  // Asks the context itself instead of comparing a case number, because the client's case is added
  // to the wait only when there is a client context.
  if (client_ctx && client_ctx->Done()) return Waited::kClientEnded;
  // Whatever fits none of the tests counts as a timeout, which the callers turn into a denial.
  return Waited::kTimeout;
}

}  // namespace

// Translates the user's answer for the driver. The standard callback uses it for answers from the
// pending slot and for those of the AskUserQuestion handler alike.
types::PermissionResult SessionManager::permissionResult(std::string_view tool_name, std::string_view request_id,
                                                         const PermissionResponse& response) {
  if (!response.Approved) {
    logging::Info("❌ Permission DENIED for {} (request {}): {}", tool_name, request_id, response.DenyMessage);
    return deny(response.DenyMessage);
  }
  logging::Info("✅ Permission APPROVED for {} (request {})", tool_name, request_id);
  types::PermissionResultAllow allow;
  allow.Behavior = "allow";
  // Set only when the answer brings a changed input; otherwise the field stays unset, as in
  // allowAsIs.
  if (response.UpdatedInput.has_value()) allow.UpdatedInput = response.UpdatedInput;
  if (!response.UpdatedPermissions.empty()) {
    logging::Info("✨ Including {} permission update(s) in approval response", response.UpdatedPermissions.size());
    allow.UpdatedPermissions = response.UpdatedPermissions;
  }
  return allow;
}

// Copies the pointer under mu_, so a wait can use the context without holding the lock and keeps
// to the same one even if session.ctx is replaced meanwhile.
base::ContextPtr SessionManager::sessionContext(const AgentSession& session) {
  std::shared_lock lock(mu_);
  return session.ctx;
}

// Looks for a rule of the session that approves this call. An unknown session, no rules, or a call
// that touches the agent configuration gives an empty match, and the caller goes on to ask the
// user.
RuleMatch SessionManager::matchSessionAlwaysAllow(std::string_view tool_name, const base::json::Value& input,
                                                  std::string_view session_id) {
  std::vector<AlwaysAllowRule> rules;
  std::string working_dir;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || !it->second->Options.AlwaysAllowRules) return {};
    // Copied so that mu_ is released before the checks below, which work on the rules and the
    // folder without the lock.
    rules = *it->second->Options.AlwaysAllowRules;
    working_dir = it->second->Options.WorkingDirectory.value_or("");
  }
  if (rules.empty()) return {};
  // Comes before the matching, so even a rule that fits the call cannot approve a write to the
  // agent configuration; the user is asked each time.
  if (TouchesAgentConfiguration(tool_name, input, working_dir)) {
    logging::Info("📋 Always-allow rules skipped for {}: it writes the folder's agent configuration", tool_name);
    return {};
  }
  return CheckAlwaysAllowRules(rules, tool_name, input);
}

// Goes through repo_ at each call and keeps nothing in the manager, so the callback asks for the
// preferences anew for every sandboxed tool call.
SandboxPreferences SessionManager::SandboxPreferencesNow() { return LoadSandboxPreferences(repo_); }

// Builds the callback that decides in steps, the first that applies ending the call: sandbox host
// list, always-allow rules, question handler, connection check, then the user. Asking takes two
// waits, one until the request is taken into the channel and one for the answer, so it lasts at
// most timeouts_.queue plus timeouts_.answer. The callback captures `this`, so the manager has to
// outlive it.
types::CanUseToolFunc SessionManager::createPermissionCallback(const std::shared_ptr<AgentSession>& bound,
                                                               std::string session_id, base::ContextPtr client_life) {
  std::weak_ptr<AgentSession> weak = bound;
  return [this, weak, session_id = std::move(session_id), client_life = std::move(client_life)](
             const base::ContextPtr& driver_ctx, const std::string& tool_name, const types::JsonValue& input,
             const types::ToolPermissionContext& permission_context) -> base::Result<types::PermissionResult> {
    // Declared first and so destroyed last: the client's context stays watched until everything
    // below has been cleaned up.
    const ClientContext client_scope(driver_ctx, client_life);
    const base::ContextPtr& client_ctx = client_scope.get();
    // One id per call. It is the key in the pending table and travels in the request, which ties
    // an answer to its question.
    const std::string request_id = base::NewUUID();
    logging::Info("🔐 PERMISSION CALLBACK: tool={}, requestID={}", tool_name, request_id);
    // The strong pointer is held until the callback returns, so the session cannot be destroyed
    // during the waits, although its context may end.
    auto session = weak.lock();
    if (!session) return deny(kDenySessionEnded);
    // The checks get an empty object when the tool has no input. The request to the user below
    // carries `input` as it came.
    const base::json::Value input_json = input.has_value() ? input.get() : base::json::Value::object();

    bool sandboxed = false;
    {
      std::shared_lock lock(mu_);
      sandboxed = session->Options.Sandboxed.value_or(false);
    }
    // A decision has three outcomes: it does not apply and the rules are tried; it applies and
    // allows, which ends the call here; or it applies without allowing, which sets this flag so
    // that no always-allow rule can stand in for the user's approval.
    bool sandbox_applies = false;
    if (sandboxed) {
      const auto decision =
          SandboxWebToolDecision(true, tool_name, input_json, SandboxPreferencesNow().AllowedDomains);
      if (decision.applies && decision.allow) {
        logging::Info("✅ AUTO-APPROVED {} to an allowlisted host (sandboxed session)", tool_name);
        return allowAsIs();
      }
      if (decision.applies) {
        logging::Info("🧱 Sandboxed session: {} needs the user's approval", tool_name);
        sandbox_applies = true;
      }
    }

    // Left empty when the rules are not to be consulted, which differs from an empty list: that
    // one is still checked and finds no match.
    std::optional<std::vector<AlwaysAllowRule>> rules;
    std::string working_dir;
    {
      std::shared_lock lock(mu_);
      auto it = sessions_.find(session_id);
      // A session that is no longer in the table is not refused here. It just has no rules to
      // match, and the question goes on to the user through the strong pointer.
      if (it == sessions_.end()) {
        logging::Warning("⚠️ Session {} not found in session manager", session_id);
      } else if (sandbox_applies) {
        logging::Info("📋 Always-allow rules skipped for {} in a sandboxed session", tool_name);
      } else {
        rules = it->second->Options.AlwaysAllowRules.value_or(std::vector<AlwaysAllowRule>{});
        working_dir = it->second->Options.WorkingDirectory.value_or("");
      }
    }
    if (rules && !rules->empty() && TouchesAgentConfiguration(tool_name, input_json, working_dir)) {
      logging::Info("📋 Always-allow rules skipped for {}: it writes the folder's agent configuration", tool_name);
      // Dropping the list skips the matching below, so the call goes to the user whatever the
      // rules say.
      rules.reset();
    }
    if (rules) {
      // Matching resolves links on disk, so it runs on a copy outside the manager's lock.
      logging::Info("📋 Checking {} always-allow rules for tool {}", rules->size(), tool_name);
      const RuleMatch match = CheckAlwaysAllowRules(*rules, tool_name, input_json);
      if (match.matched) {
        logging::Info("✅ AUTO-APPROVED via always-allow rule: {} (rule: {})", tool_name, match.description);
        return allowAsIs();
      }
      logging::Info("❌ No matching always-allow rule found for tool {}", tool_name);
    }

    if (tool_name == "AskUserQuestion") {
      AskUserQuestionHandler handler;
      {
        std::shared_lock lock(ask_user_question_mu_);
        handler = ask_user_question_;
      }
      // The handler was copied under its lock and is called without it, as it may wait for the
      // user while others read or replace the handler. With no handler set, the tool is asked
      // about like any other.
      if (handler) return permissionResult(tool_name, request_id, handler(client_ctx, session, input));
    }

    // Checked before the question is registered, so with nobody connected the call is denied at
    // once instead of after a timeout.
    if (!session->IsWebSocketConnected()) {
      logging::Warning("Permission request rejected: WebSocket not connected (tool={}, requestID={})", tool_name,
                       request_id);
      return deny(kDenyNoWebSocket);
    }
    const base::ContextPtr session_ctx = sessionContext(*session);
    // Registered before the request is sent: the answer can come as soon as the request is taken,
    // and it would find no entry if this came later. Every return below removes the entry again.
    PendingEntry pending(*session, request_id);

    // Carries the slot for the answer and the waiting context, through which the receiver can tell
    // that the question is no longer open.
    auto request = std::make_shared<PermissionRequest>(
        PermissionRequest{request_id, tool_name, input, permission_context, pending.slot(), pending.waiting()});
    {
      base::Select select;
      const int sent = select.Send(*session->permission_req_chan, request);
      select.Done(session_ctx);
      if (client_ctx) select.Done(client_ctx);
      const int fired = select.WaitFor(timeouts_.queue);
      // A closed channel has not taken the request, so it is passed on as a timeout and ends in
      // kDenyQueueTimeout, unless the session has ended, which classify tests first.
      switch (classify(select.Closed(sent) ? base::Select::kTimeout : fired, sent, base::Select::kTimeout,
                       session_ctx, client_ctx)) {
        case Waited::kDone:
          logging::Info("✅ Permission request sent to channel: {}", request_id);
          break;
        case Waited::kTimeout:
          logging::Warning("Timeout sending permission request to channel");
          return deny(kDenyQueueTimeout);
        case Waited::kSessionEnded:
          logging::Warning("Session context cancelled while sending permission request");
          return deny(kDenySessionEnded);
        case Waited::kClientEnded:
          logging::Warning("Context cancelled while sending permission request");
          return deny(kDenyContextCancelled);
      }
    }

    // A second Select with a time limit of its own: time spent getting the request into the
    // channel is not taken from the user's time to answer.
    std::optional<PermissionResponse> answer;
    base::Select select;
    const int got = select.Receive(*pending.slot(), answer);
    select.Done(session_ctx);
    if (client_ctx) select.Done(client_ctx);
    const int fired = select.WaitFor(timeouts_.answer);
    switch (classify(fired, got, base::Select::kTimeout, session_ctx, client_ctx)) {
      case Waited::kDone:
        // The receive can end without a value, which leaves `answer` empty; that case falls
        // through and is denied like a timeout.
        if (answer) return permissionResult(tool_name, request_id, *answer);
        [[fallthrough]];
      case Waited::kTimeout:
        logging::Warning("⏱️ Permission request TIMEOUT for {} (request {})", tool_name, request_id);
        return deny(kDenyAnswerTimeout);
      case Waited::kSessionEnded:
        logging::Warning("⏱️ Session ended while waiting for permission (tool={}, request {})", tool_name, request_id);
        return deny(kDenySessionEnded);
      case Waited::kClientEnded:
        logging::Warning("⏱️ Context cancelled while waiting for permission (tool={}, request {})", tool_name,
                         request_id);
        return deny(kDenyContextCancelled);
    }
    return deny(kDenyAnswerTimeout);
  };
}

// The check for a tool call of a direct-provider run: blocks the run's thread until there is a
// verdict and returns true only for an approval. Both waits watch run.ctx alone, so ending the run
// ends the question.
bool SessionManager::checkDirectToolPermission(const BackendRun& run, const std::string& tool_name,
                                               const base::json::Value& arguments) {
  AgentSession& session = *run.session;
  bool skip = false;
  bool allow_all = false;
  {
    std::shared_lock lock(mu_);
    skip = session.Options.DangerouslySkipPermissions.value_or(false);
    allow_all = session.Options.PermissionMode == "allow-all";
  }
  // Returns before the connection check, so a session in one of these modes can run its tools with
  // no user connected.
  if (skip || allow_all) return true;
  if (const RuleMatch match = matchSessionAlwaysAllow(tool_name, arguments, session.ID); match.matched) {
    logging::Info("✅ AUTO-APPROVED via always-allow rule: {} (rule: {})", tool_name, match.description);
    return true;
  }
  if (!session.IsWebSocketConnected()) {
    logging::Warning("Direct provider: WebSocket not connected, denying tool {}", tool_name);
    return false;
  }
  // The entry leaves the pending table however this check ends, so an answer that comes
  // after it finds nothing to answer and is dropped.
  PendingEntry pending(session, base::NewUUID());
  // Refers to the id inside `pending`, which lives until this function returns.
  const std::string& request_id = pending.id();
  auto request = std::make_shared<PermissionRequest>(
      PermissionRequest{request_id, tool_name, types::JsonValue(arguments), {}, pending.slot(), pending.waiting()});
  {
    base::Select select;
    const int sent = select.Send(*session.permission_req_chan, request);
    select.Done(run.ctx);
    const int fired = select.WaitFor(timeouts_.queue);
    // Anything but a completed send denies the call: the time ran out, the run ended or the
    // channel was closed.
    if (fired != sent || select.Closed(sent)) {
      logging::Warning("Direct provider: permission request for {} not taken (request {}), denying", tool_name,
                       request_id);
      return false;
    }
  }
  std::optional<PermissionResponse> answer;
  base::Select select;
  const int got = select.Receive(*pending.slot(), answer);
  select.Done(run.ctx);
  // Denies when the time runs out, when the run ends and when the receive brings no value; all
  // three write the same log line.
  if (select.WaitFor(timeouts_.answer) != got || !answer) {
    logging::Warning("⏱️ Permission request TIMEOUT for {} (request {})", tool_name, request_id);
    return false;
  }
  if (answer->Approved) {
    logging::Info("✅ Permission APPROVED for {} (request {})", tool_name, request_id);
  } else {
    logging::Info("❌ Permission DENIED for {} (request {})", tool_name, request_id);
  }
  return answer->Approved;
}

// The variant of the text prompt road: always-allow rules, connection check, then the same two
// waits as in createPermissionCallback. When the client's context ends, it returns that context's
// error instead of a denial. It too captures `this`, so the manager has to outlive it.
types::CanUseToolFunc SessionManager::createPromptPermissionCallback(const std::shared_ptr<AgentSession>& bound,
                                                                     std::string session_id, base::ContextPtr client_life) {
  std::weak_ptr<AgentSession> weak = bound;
  return [this, weak, session_id = std::move(session_id), client_life = std::move(client_life)](
             const base::ContextPtr& driver_ctx, const std::string& tool_name, const types::JsonValue& input,
             const types::ToolPermissionContext& permission_context) -> base::Result<types::PermissionResult> {
    const ClientContext client_scope(driver_ctx, client_life);
    const base::ContextPtr& client_ctx = client_scope.get();
    const std::string request_id = base::NewUUID();
    logging::Info("🔐🔐🔐 CALLBACK INVOKED: tool={}, requestID={}, input={}", tool_name, request_id, outline(input));
    auto session = weak.lock();
    if (!session) return deny(kDenySessionEnded);
    const base::json::Value input_json = input.has_value() ? input.get() : base::json::Value::object();

    // Looks the session up by id at each call, so rules added since the callback was made are
    // taken into account.
    if (const RuleMatch match = matchSessionAlwaysAllow(tool_name, input_json, session_id); match.matched) {
      logging::Info("✅ AUTO-APPROVED via always-allow rule: {} (rule: {})", tool_name, match.description);
      return allowAsIs();
    }
    if (!session->IsWebSocketConnected()) {
      logging::Warning("Permission request rejected: WebSocket not connected (tool={}, requestID={})", tool_name,
                       request_id);
      return deny(kDenyNoWebSocket);
    }
    const base::ContextPtr session_ctx = sessionContext(*session);
    // Has to stand ahead of the send, so that an early answer finds its slot; its destructor
    // covers all the returns below.
    PendingEntry pending(*session, request_id);

    logging::Info("⏳ Sending permission request to channel...");
    auto request = std::make_shared<PermissionRequest>(
        PermissionRequest{request_id, tool_name, input, permission_context, pending.slot(), pending.waiting()});
    {
      base::Select select;
      const int sent = select.Send(*session->permission_req_chan, request);
      select.Done(session_ctx);
      if (client_ctx) select.Done(client_ctx);
      const int fired = select.WaitFor(timeouts_.queue);
      // As in the standard variant, a closed channel counts as a timeout and the session's end
      // goes before everything else.
      switch (classify(select.Closed(sent) ? base::Select::kTimeout : fired, sent, base::Select::kTimeout,
                       session_ctx, client_ctx)) {
        case Waited::kDone:
          logging::Info("✅ Permission request sent to channel successfully: {}", request_id);
          break;
        case Waited::kTimeout:
          logging::Warning("Timeout sending permission request to frontend");
          return deny(kDenyQueueTimeout);
        case Waited::kSessionEnded:
          logging::Warning("Session context cancelled while sending permission request");
          return deny(kDenySessionEnded);
        case Waited::kClientEnded:
          // classify gives this outcome only for a client context that is set and done, so there
          // is a pointer to follow and an error to return.
          return client_ctx->Err().error();
      }
    }

    std::optional<PermissionResponse> answer;
    base::Select select;
    const int got = select.Receive(*pending.slot(), answer);
    select.Done(session_ctx);
    if (client_ctx) select.Done(client_ctx);
    const int fired = select.WaitFor(timeouts_.answer);
    switch (classify(fired, got, base::Select::kTimeout, session_ctx, client_ctx)) {
      case Waited::kDone:
        if (answer) {
          logging::Info("Permission response received: approved={}, requestID={}", answer->Approved, request_id);
          // The user's own message goes back with the refusal, so the reason reaches the driver.
          if (!answer->Approved) return deny(answer->DenyMessage);
          types::PermissionResultAllow allow;
          allow.Behavior = "allow";
          if (answer->UpdatedInput.has_value()) allow.UpdatedInput = answer->UpdatedInput;
          if (!answer->UpdatedPermissions.empty()) {
            logging::Info("✨ Including {} permission update(s) in approval response", answer->UpdatedPermissions.size());
            allow.UpdatedPermissions = answer->UpdatedPermissions;
          }
          return types::PermissionResult(std::move(allow));
        }
        // Reached when the receive ended without a value: with no answer to go by, the call is
        // denied as if the time had run out.
        [[fallthrough]];
      case Waited::kTimeout:
        logging::Warning("Timeout waiting for permission response from user (tool={}, requestID={})", tool_name,
                         request_id);
        return deny(kDenyAnswerTimeout);
      case Waited::kSessionEnded:
        logging::Warning("Session context cancelled while waiting for permission response");
        return deny(kDenySessionEnded);
      case Waited::kClientEnded:
        return client_ctx->Err().error();
    }
    // Each case above returns; this line gives the function a result for any other value, and that
    // result is a denial.
    return deny(kDenyAnswerTimeout);
  };
}

}  // namespace rezaza::server::agents

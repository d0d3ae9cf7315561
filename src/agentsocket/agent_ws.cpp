// The endpoint: admission, sign-in, the read loop with its deadline, pings and rate limit,
// and the clean-up of a connection.
#include <nlohmann/json.hpp>

#include "agentsocket/agent_handler.h"

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "base/crypto.h"
#include "base/select.h"
#include "base/task.h"
#include "base/try.h"
#include "logging/logger.h"
#include "logging/plain_log.h"
#include "platform/websocket/conn.h"
#include "engine/agent_session.h"
#include "agentsocket/message_types.h"
#include "engine/session_engine.h"

namespace rezaza::server::agents {

namespace ws = platform::websocket;

namespace {

base::json::Value errorFrame(std::string_view text) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "error";
  v["message"] = text;
  return v;
}

// Callers add their own fields to the result. A refused sign-in puts its text under "error",
// whereas errorFrame puts its text under "message".
base::json::Value typeFrame(std::string_view type) {
  base::json::Value v = base::json::Value::object();
  v["type"] = type;
  return v;
}

// A message value as Go's %v prints it in the incoming-message log line.
std::string valueText(const base::json::Value* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  // Strings are returned bare, since Dump would put them in quotes. An absent key and a JSON null
  // both read "<nil>".
  if (v->is_string()) return v->get<std::string>();
  return base::json::Dump(*v);
}

}  // namespace

// The constructors and the destructor live with the front's assembly (agent_front.cpp).

void AgentHandler::SetAPIKey(std::string key) { api_key_ = std::move(key); }
// Stored without a lock, while handleFiberAuth reads it for each connection, so install it before
// connections are served.
void AgentHandler::SetSessionValidator(SessionValidatorFn validator) { session_validator_ = std::move(validator); }
void AgentHandler::SetPermissionForwarderStarter(ForwarderStarter starter) { forwarder_starter_ = std::move(starter); }
void AgentHandler::SetGitDeliveryFactory(GitDeliveryFactory factory) { git_delivery_ = std::move(factory); }
void AgentHandler::SetProjectUnsubscriber(ProjectUnsubscriber unsubscriber) {
  project_unsubscriber_ = std::move(unsubscriber);
}
void AgentHandler::SetSDKMessageWriter(SDKMessageWriter writer) { sdk_writer_ = std::move(writer); }

// The key is the raw pointer, which must equal the AgentConn::id() that GetConnectionUser looks
// up. Call it before HandleFiberWebSocket, since RunConnection reads the user once to decide
// admission. The entry does not keep the connection alive.
void AgentHandler::SetConnectionUser(const std::shared_ptr<ws::Conn>& conn, std::optional<std::string> username) {
  std::unique_lock lock(conn_users_mu_);
  conn_users_[conn.get()] = std::move(username);
}

void AgentHandler::setConnectionUser(const void* id, std::optional<std::string> username) {
  std::unique_lock lock(conn_users_mu_);
  conn_users_[id] = std::move(username);
}

// Nothing is returned both for a connection without an entry and for one whose entry holds no
// user. The answer is a copy, so it stays valid after the lock is released.
std::optional<std::string> AgentHandler::GetConnectionUser(const AgentConn& conn) const {
  std::shared_lock lock(conn_users_mu_);
  auto it = conn_users_.find(conn.id());
  if (it == conn_users_.end()) return std::nullopt;
  return it->second;
}

void AgentHandler::removeConnectionUser(const void* id) {
  std::unique_lock lock(conn_users_mu_);
  conn_users_.erase(id);
}

// Counts the connections that took a place in takeSignedInPlace; those still waiting for their
// "auth" are not included.
int AgentHandler::ActiveConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(active_);
}

// Ties the socket's reads, deadlines, pongs and pings to the hooks through which RunConnection
// runs the protocol. Returns only when the connection has ended or was refused.
void AgentHandler::HandleFiberWebSocket(const std::shared_ptr<ws::Conn>& conn) {
  AgentConnPtr agent_conn = WrapWebSocket(conn);
  const auto renew = [conn] { conn->SetReadDeadline(base::DeadlineAfter(kReadDeadline)); };
  // Pongs keep only a signed-in connection alive; the connection keeps its pong handler, so
  // the handler must not keep the connection.
  auto signed_in = std::make_shared<std::atomic<bool>>(false);
  conn->SetPongHandler([weak = std::weak_ptr<ws::Conn>(conn), signed_in](std::string_view) {
    if (!signed_in->load()) return;
    if (auto c = weak.lock()) c->SetReadDeadline(base::DeadlineAfter(kReadDeadline));
  });
  LoopHooks hooks;
  hooks.read = [conn]() -> base::Result<std::string> {
    auto msg = conn->Read();
    if (!msg) return std::move(msg).error();
    return std::move(msg->data);
  };
  hooks.renew_deadline = renew;
  hooks.sign_in_deadline = [conn, deadline = sign_in_deadline_] { conn->SetReadDeadline(base::DeadlineAfter(deadline)); };
  hooks.signed_in = [signed_in] { signed_in->store(true); };
  // The ping task: a ping every kPingInterval, written beside the data frames; it stops
  // after the first failure and never closes the connection (the read deadline drops a
  // dead peer).
  hooks.start_pings = [conn] {
    return base::Task(base::Background(), [conn](const base::ContextPtr& ctx) {
      base::Select select;
      const int kDone = select.Done(ctx);
      for (;;) {
        // The wait ends either because the context is done, which stops the task, or because the
        // interval has passed and a ping is due.
        if (select.WaitFor(kPingInterval) == kDone) return;
        if (auto st = conn->WritePing(); !st) {
          logging::Debug("Heartbeat ping failed for {}: {}", conn->remote_addr(), st.error());
          return;
        }
      }
    });
  };
  RunConnection(agent_conn, hooks);
}

namespace {

// The host part of "host:port" or "[v6]:port"; the whole text when it names no port.
std::string addressHost(std::string_view addr) {
  // A bracketed address gives the text between the brackets: for "[a::b]:80" the bracket closes at
  // index 5, so four characters from index 1 are kept, "a::b".
  if (addr.starts_with('[')) {
    const std::size_t close = addr.find(']');
    if (close != std::string_view::npos) return std::string(addr.substr(1, close - 1));
  }
  const std::size_t colon = addr.rfind(':');
  // More than one colon without brackets means a bare v6 address, where the last colon starts no
  // port: "a::b" is kept whole, while "host:80" gives "host".
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

}  // namespace

// Moves a connection into the signed-in count, or returns false and changes nothing. The test and
// the increment share one lock, so two connections cannot both take the last place. It does not
// look at st.counted itself; a caller that may already hold a place must check that first, or the
// connection is counted twice.
bool AgentHandler::takeSignedInPlace(ConnState& st) {
  std::lock_guard lock(mu_);
  if (active_ >= config_.MaxConcurrentSessions) return false;
  ++active_;
  st.counted = true;
  if (!st.waiting_address.empty()) {
    // The waiting place is given up under the same lock that grants the signed-in one. A host with
    // two waiting drops to 1 and keeps its entry; at 0 the entry is erased, so the table holds
    // only hosts with someone waiting.
    if (auto it = unsigned_by_address_.find(st.waiting_address); it != unsigned_by_address_.end() && --it->second <= 0)
      unsigned_by_address_.erase(it);
    // Cleared so that cleanupConnection does not give the same waiting place back a second time.
    st.waiting_address.clear();
  }
  return true;
}

// Runs one connection on the caller's thread: admission, sign-in, then one message at a time until
// a read fails, a frame is not a JSON object, or a sign-in or the rate limit closes it. Hooks
// other than `read` may be empty.
void AgentHandler::RunConnection(const AgentConnPtr& conn, const LoopHooks& hooks) {
  ConnState st;
  st.conn = conn;
  // Captures `st`, a local of this call, by reference, so handlers must not keep this function
  // beyond the connection's run.
  st.register_session = [this, &st](const std::string& session_id) { registerSession(st, session_id); };

  // Admission: a connection the route signed in takes one of the MaxConcurrentSessions
  // places at once; any other waits for its "auth" under its address's small allowance, so
  // connections that never sign in cannot take the places of those that do.
  const std::optional<std::string> route_user = GetConnectionUser(*conn);
  if (route_user) {
    if (!takeSignedInPlace(st)) {
      logging::Warning("Max concurrent sessions reached: {}/{}", config_.MaxConcurrentSessions,
                       config_.MaxConcurrentSessions);
      (void)safeWriteJSON(*conn, errorFrame("max concurrent sessions reached"));
      // This return skips cleanupConnection, so the user entry is removed here. No place was
      // taken, so there is no count to give back.
      removeConnectionUser(conn->id());
      return;
    }
  } else {
    const std::string host = addressHost(conn->RemoteAddr());
    // Carries the decision out of the locked block, so that the refusal is written to the peer
    // without mu_ held.
    bool admitted = false;
    {
      std::lock_guard lock(mu_);
      int& waiting = unsigned_by_address_[host];
      if (waiting < kMaxUnsignedPerAddress) {
        ++waiting;
        admitted = true;
      }
    }
    if (!admitted) {
      logging::Warning("Too many connections waiting to sign in from {}", host);
      (void)safeWriteJSON(*conn, errorFrame("too many connections waiting to sign in"));
      removeConnectionUser(conn->id());
      return;
    }
    // Set only once the place is taken, because takeSignedInPlace and cleanupConnection decrement
    // the host's count whenever this is not empty.
    st.waiting_address = host;
  }
  logging::Info("WebSocket connection established from {} (active: {})", conn->RemoteAddr(), ActiveConnections());

  // Pre-authentication by the route's signed-in user.
  if (route_user) {
    st.authenticated = true;
    logging::Info("WebSocket pre-authenticated via session for user {} from {}", *route_user, conn->RemoteAddr());
    (void)safeWriteJSON(*conn, typeFrame("auth_success"));
    if (hooks.signed_in) hooks.signed_in();
    if (hooks.renew_deadline) hooks.renew_deadline();
  } else if (hooks.sign_in_deadline) {
    // Set once and not extended by other messages: one that arrives before sign-in is answered and
    // skipped ahead of the renewal further down.
    hooks.sign_in_deadline();
  }
  base::Task pings;
  if (hooks.start_pings) pings = hooks.start_pings();

  auto window_start = base::Clock::now();
  int count = 0;
  int violations = 0;
  for (;;) {
    auto frame = hooks.read();
    if (!frame) {
      const int code = ws::CloseCode(frame.error());
      // A negative code, and the going-away and abnormal codes, end the loop without an error
      // line, as ordinary ways for a connection to end.
      if (code >= 0 && code != ws::kCloseGoingAway && code != ws::kCloseAbnormal) {
        logging::PlainLogf("Error receiving message: {}", frame.error());
      }
      break;
    }
    auto parsed = base::json::Parse(*frame);
    // Text that is not a JSON object ends the connection without a reply, whereas an object with
    // no usable "type" gets an error and the loop goes on.
    if (!parsed || !parsed->is_object()) break;
    const base::json::Value& message = *parsed;

    const auto now = base::Clock::now();
    // The window is fixed, not sliding: the first message after it has run out opens a new one and
    // is itself counted as 1.
    if (now - window_start < kRateWindow) {
      ++count;
    } else {
      count = 1;
      window_start = now;
    }
    // Each message over the limit is a violation, not each window: with a limit of L, message L+1
    // is the first and L+2 the second. Violations are never reset while the connection lasts.
    // "auth" messages count too, and a dropped message does not renew the read deadline.
    if (count > kMessagesPerWindow) {
      ++violations;
      logging::Warning("Rate limit exceeded for {} ({} msgs/sec, violation {}/{})", conn->RemoteAddr(), count,
                       violations, kViolationsToClose);
      sendFiberError(*conn, "rate limit exceeded: too many messages");
      if (violations >= kViolationsToClose) {
        logging::Warning("Closing connection {} due to repeated rate limit violations", conn->RemoteAddr());
        (void)safeWriteJSON(*conn, errorFrame("connection closed: repeated rate limit violations"));
        conn->Close();
        break;
      }
      continue;
    }

    auto type_it = message.find("type");
    if (type_it == message.end() || !type_it->is_string()) {
      logging::PlainLogf("ERROR: Missing or invalid message type in: {}", base::json::Dump(message));
      sendFiberError(*conn, "missing or invalid message type");
      continue;
    }
    const std::string type = type_it->get<std::string>();
    if (type == "auth") {
      // Remembered so that the signed_in hook runs only when this message changes the state, not
      // on a repeated sign-in.
      const bool was_signed_in = st.authenticated;
      bool close = false;
      if (auto status = handleFiberAuth(st, message, close); !status) {
        logging::PlainLogf("ERROR: Failed to authenticate: {}", status.error());
      }
      // handleFiberAuth asks for the close only after its reply has been written, so the peer is
      // sent the reason first.
      if (close) {
        conn->Close();
        break;
      }
      if (!was_signed_in && st.authenticated && hooks.signed_in) hooks.signed_in();
      if (st.authenticated && hooks.renew_deadline) hooks.renew_deadline();
      continue;
    }
    const auto session_id = message.find("session_id");
    logging::PlainLogf("📥 WS INCOMING: type={}, sessionID={}", type,
                       valueText(session_id == message.end() ? nullptr : &*session_id));
    if (!st.authenticated) {
      logging::PlainLogf("ERROR: Message received before authentication: type={}", type);
      sendFiberError(*conn, "authentication required");
      continue;
    }
    if (hooks.renew_deadline) hooks.renew_deadline();
    // A failed message is reported to the client and the loop continues; a handler's error does
    // not end the connection.
    if (auto status = routeFiberMessage(conn, type, message, st.register_session); !status) {
      logging::PlainLogf("ERROR: Failed to handle message type {}: {}", type, status.error());
      sendFiberError(*conn, "message handling failed: " + status.error().message());
    }
  }
  // Every way out of the loop arrives here. The refusals above return before pings start and do
  // their own clean-up.
  pings.Close();
  cleanupConnection(st);
}

// Tries the token as the API key first, then as a session token. An API key signs the connection
// in without recording a user, so ownerFilterFor gives a connection that has none no filter.
// `close` is set when the caller must end the connection.
base::Status AgentHandler::handleFiberAuth(ConnState& st, const base::json::Value& message, bool& close) {
  AgentConn& conn = *st.conn;
  const auto token_it = message.find("token");
  // The kind is tested before get_ref, which throws on a value that is not a string. Unlike a
  // wrong token, a missing or empty one closes even a connection that is already signed in.
  if (token_it == message.end() || !token_it->is_string() || token_it->get_ref<const std::string&>().empty()) {
    base::json::Value reply = typeFrame("auth_error");
    reply["error"] = "missing authentication token";
    RZ_TRY(safeWriteJSON(conn, reply));
    close = true;
    return base::Error("missing authentication token");
  }
  const std::string& token = token_it->get_ref<const std::string&>();
  // A connection that signs in now needs one of the MaxConcurrentSessions places.
  const auto take_place = [&]() -> base::Status {
    // A connection that already holds a place keeps it, so signing in again neither counts it
    // twice nor fails when the server is full.
    if (st.counted || takeSignedInPlace(st)) return base::OkStatus();
    logging::Warning("Max concurrent sessions reached: {}/{}", config_.MaxConcurrentSessions,
                     config_.MaxConcurrentSessions);
    RZ_TRY(safeWriteJSON(conn, errorFrame("max concurrent sessions reached")));
    close = true;
    return base::Error("max concurrent sessions reached");
  };
  // An empty api_key_ switches this path off. The comparison takes constant time, so its duration
  // does not tell how much of the token matched.
  if (!api_key_.empty() && base::ConstantTimeEqual(token, api_key_)) {
    RZ_TRY(take_place());
    st.authenticated = true;
    logging::Info("WebSocket authenticated via API key from {}", conn.RemoteAddr());
    return safeWriteJSON(conn, typeFrame("auth_success"));
  }
  if (session_validator_) {
    auto user = session_validator_(token);
    // A validator error and an empty user name both count as no match and fall through to the
    // rejection below; only the error is logged here.
    if (!user) {
      logging::Warning("WebSocket session token validation failed for {}: {}", conn.RemoteAddr(), user.error());
    } else if (!user->empty()) {
      RZ_TRY(take_place());
      st.authenticated = true;
      // Replaces any earlier user. GetConnectionUser is asked afresh for each request, so the next
      // one is filtered for the new user.
      setConnectionUser(conn.id(), *user);
      logging::Info("WebSocket authenticated via session token for user {} from {}", *user, conn.RemoteAddr());
      return safeWriteJSON(conn, typeFrame("auth_success"));
    }
  }
  if (st.authenticated) {
    logging::Warning(
        "WebSocket re-authentication with an invalid session token from {}; keeping the existing authentication",
        conn.RemoteAddr());
    return safeWriteJSON(conn, errorFrame("session token rejected; this connection is not signed in"));
  }
  logging::Warning("WebSocket authentication failed: invalid token from {}", conn.RemoteAddr());
  base::json::Value reply = typeFrame("auth_error");
  reply["error"] = "invalid authentication token";
  RZ_TRY(safeWriteJSON(conn, reply));
  close = true;
  return base::Error("invalid authentication token");
}

// Gives back what RunConnection and the handlers took for this connection. It runs once, after the
// loop, and not for a refused connection.
void AgentHandler::cleanupConnection(ConnState& st) {
  std::int64_t active = 0;
  {
    std::lock_guard lock(mu_);
    // A connection holds either a signed-in place or a waiting one, since taking the first clears
    // the second, so just one of these two counts goes down.
    if (st.counted) --active_;
    if (!st.waiting_address.empty()) {
      if (auto it = unsigned_by_address_.find(st.waiting_address);
          it != unsigned_by_address_.end() && --it->second <= 0)
        unsigned_by_address_.erase(it);
    }
    active = active_;
  }
  logging::Debug("WebSocket connection closed, active connections: {}", active);
  {
    // The list is walked under sessions_mu, which stays held through each detachSession call.
    std::lock_guard lock(st.sessions_mu);
    for (const std::string& session_id : st.sessions) detachSession(st.conn, session_id);
  }
  debug_logs_.Cleanup(*st.conn);
  // The table is keyed by address, which a later connection may be given again; an entry left
  // behind would make RunConnection treat that one as signed in as this user.
  removeConnectionUser(st.conn->id());
}

}  // namespace rezaza::server::agents

/*
 * Serves the two handover messages of the agent socket: a handler decodes its message, checks the
 * caller, lets Handovers do the work and writes the reply to the connection that asked. Refused
 * ownership and failed handovers are both sent to the connection as an error and returned as the
 * status, whereas a message that does not decode is only returned. An accepted session is
 * registered with the connection before the reply goes out.
 */
#include "automation/handover_socket.h"

#include <utility>

#include "base/json_codec.h"
#include "base/time_text.h"
#include "logging/logger.h"
#include "agentsocket/agent_handler.h"
#include "automation/handover.h"
#include "server/principal/principal.h"

namespace rezaza::server::agents {
namespace {

// Mirrors the wire message. The handler folds an absent prompt into "" and an absent
// keep_permissions into false, so AcceptHandoverRequest cannot tell absent from empty or false.
struct AcceptHandoverMessage {
  static constexpr std::string_view kJsonTypeName = "agents.AcceptHandoverMessage";
  std::string HandoverToken;
  std::optional<SessionOptions> NewSessionConfig;
  std::optional<std::string> UseExistingSession;
  bool AutoStart = false;
  std::optional<std::string> InitialPrompt;
  std::optional<bool> KeepPermissions;
};

struct CreateHandoverMessage {
  static constexpr std::string_view kJsonTypeName = "agents.CreateHandoverMessage";
  std::string SessionID;
  HandoverOptions Options;
};

void DecodeJson(base::json::ObjectDecoder& d, AcceptHandoverMessage& m) {
  d.Field("handover_token", m.HandoverToken)
      .Field("new_session_config", m.NewSessionConfig)
      .Field("use_existing_session", m.UseExistingSession)
      .Field("auto_start", m.AutoStart)
      .Field("initial_prompt", m.InitialPrompt)
      .Field("keep_permissions", m.KeepPermissions);
}

void DecodeJson(base::json::ObjectDecoder& d, CreateHandoverMessage& m) {
  // The nested options are decoded by the HandoverOptions overload in handover_json.cpp.
  d.Field("session_id", m.SessionID).Field("options", m.Options);
}

}  // namespace

// Both handlers hold references to `handler` and `handovers`, but each has its own copy of
// `ownership`, so the caller's function object may go after this returns.
void InstallHandoverHandlers(AgentHandler& handler, Handovers& handovers, SessionOwnershipCheck ownership) {
  handler.SetHandler("create_handover", [&handler, &handovers, ownership](const AgentConnPtr& conn,
                                                                         const base::json::Value& message,
                                                                         const RegisterFn&) -> base::Status {
    auto msg = base::json::Decode<CreateHandoverMessage>(message);
    if (!msg.ok()) return base::Wrap(msg.error(), "invalid create_handover message");
    logging::Info("📦 Creating handover for session {}", msg->SessionID);
    const std::optional<std::string> user = handler.GetConnectionUser(*conn);
    // The test needs both a user on the connection and an installed check. It runs before
    // CreateHandoverFor, so a refused request creates no token.
    if (user && ownership) {
      if (auto st = ownership(*user, msg->SessionID); !st.ok()) {
        handler.sendFiberError(*conn, st.error().message());
        return st;
      }
    }
    // The first argument is the signed-in flag; when it is false, the handover carries no
    // permission settings.
    auto created = handovers.CreateHandoverFor(principal::AllowedConnUser(user), msg->Options, msg->SessionID);
    if (!created.ok()) {
      logging::Error("❌ Failed to create handover: {}", created.error().message());
      handler.sendFiberError(*conn, "Failed to create handover: " + created.error().message());
      return created.error();
    }
    // Whoever holds the full token can accept the handover, so the log gets only the shortened
    // form.
    logging::Info("✅ Handover created: token={}, expires={}", ShortHandoverToken(created->HandoverToken),
                  base::FormatRFC3339(created->ExpiresAt));
    return handler.safeWriteJSON(*conn, *created);
  });

  handler.SetHandler("accept_handover", [&handler, &handovers, ownership](const AgentConnPtr& conn,
                                                                         const base::json::Value& message,
                                                                         const RegisterFn& register_session)
                                            -> base::Status {
    auto msg = base::json::Decode<AcceptHandoverMessage>(message);
    if (!msg.ok()) return base::Wrap(msg.error(), "invalid accept_handover message");
    // A refusal here ends the message with an OK status: the handler neither goes on nor reports a
    // failure to its caller.
    if (!handler.RequireUserPrincipal(*conn, "Accepting a handover")) return base::OkStatus();
    const std::optional<std::string> user = handler.GetConnectionUser(*conn);
    // Only a request for an existing session has a session to test; without one, a new session is
    // made and there is nothing to own yet.
    if (user && ownership && msg->UseExistingSession) {
      if (auto st = ownership(*user, *msg->UseExistingSession); !st.ok()) {
        handler.sendFiberError(*conn, st.error().message());
        return st;
      }
    }
    logging::Info("📥 Accepting handover: token={}, auto_start={}", ShortHandoverToken(msg->HandoverToken),
                  msg->AutoStart);

    AcceptHandoverRequest request;
    request.Token = msg->HandoverToken;
    request.NewSessionConfig = msg->NewSessionConfig;
    request.ExistingSessionID = msg->UseExistingSession;
    request.AutoStart = msg->AutoStart;
    request.InitialPrompt = msg->InitialPrompt.value_or("");
    request.KeepPermissions = msg->KeepPermissions.value_or(false);
    // An empty name must not become an owner. With Owner left unset, a new session takes the owner
    // of the handover's source session.
    if (user && !user->empty()) request.Owner = user;
    auto accepted = handovers.AcceptHandoverFor(principal::AllowedConnUser(user), std::move(request));
    if (!accepted.ok()) {
      logging::Error("❌ Failed to accept handover: {}", accepted.error().message());
      handler.sendFiberError(*conn, "Failed to accept handover: " + accepted.error().message());
      return accepted.error();
    }
    logging::Info("✅ Handover accepted: session={}, messages_imported={}", accepted->SessionID,
                  accepted->MessagesImported);
    // Through the connection's registration: the session is tracked as this connection's
    // own, so a later close detaches it and other tabs keep receiving its messages.
    if (register_session) register_session(accepted->SessionID);
    // Written after the registration, so the session is already attached to the connection when
    // the client reads the reply.
    return handler.safeWriteJSON(*conn, *accepted);
  });
}

}  // namespace rezaza::server::agents

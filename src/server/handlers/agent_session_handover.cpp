// The handover routes and the tool-confirmation table of the agent session REST face.
//
// A new token is the only key to its record, so handover_created goes only to the agent
// connections of the caller's own user (every connection while user sign-in is off: they
// all belong to the one local user). handover_accepted and session_created carry the
// accepted session's record and go only to connections whose user may use that session.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/json_codec.h"
#include "base/time_text.h"
#include "logging/logger.h"
#include "automation/handover.h"
#include "automation/tool_guard.h"
#include "server/handlers/agent_session_handler.h"
#include "server/handlers/replies.h"
#include "server/handlers/session_owner.h"
#include "server/principal/principal.h"
#include "toolguard/toolguard.h"

namespace rezaza::server::handlers {
namespace {

namespace http = platform::http;
namespace json = base::json;

struct AcceptHandoverBody {
  static constexpr std::string_view kJsonTypeName = "handlers.AcceptHandoverBody";
  std::string HandoverToken;
  std::optional<agents::SessionOptions> NewSessionConfig;
  std::optional<std::string> UseExistingSession;
  bool AutoStart = false;
  std::optional<std::string> InitialPrompt;
  std::optional<bool> KeepPermissions;
};

[[maybe_unused]] void DecodeJson(json::ObjectDecoder& d, AcceptHandoverBody& b) {
  d.Field("handover_token", b.HandoverToken)
      .Field("new_session_config", b.NewSessionConfig)
      .Field("use_existing_session", b.UseExistingSession)
      .Field("auto_start", b.AutoStart)
      .Field("initial_prompt", b.InitialPrompt)
      .Field("keep_permissions", b.KeepPermissions);
}

// Whether the caller may carry permission settings and privileged options over: user
// sign-in is off, or a named person is signed in.
bool callerMay(const http::Ctx& c) { return principal::Allowed(principal::From(c)); }

// The status of a failed acceptance, read from the error's text in this order.
int acceptFailureStatus(std::string_view text) {
  if (text.find("not found") != std::string_view::npos) return 404;
  if (text.find("expired") != std::string_view::npos) return 410;
  if (text.find("already consumed") != std::string_view::npos) return 409;
  return 500;
}

}  // namespace

base::Status AgentSessionHandler::HandleCreateHandover(http::Ctx& c) {
  if (handovers_ == nullptr) return ReplyError(c, 503, "agent handler not initialized");
  base::Status replied = base::OkStatus();
  auto id = sessionRoute(c, replied);
  if (!id) return replied;
  auto options = json::DecodeText<agents::HandoverOptions>(c.Body());
  if (!options) return ReplyError(c, 400, fmt::format("invalid request body: {}", options.error().message()));
  auto created = handovers_->CreateHandoverFor(callerMay(c), std::move(*options), *id);
  if (!created) return ReplyError(c, 500, fmt::format("failed to create handover: {}", created.error().message()));
  logging::Info("✅ Handover created via REST: token={}, expires={}", agents::ShortHandoverToken(created->HandoverToken),
                base::FormatRFC3339(created->ExpiresAt));
  json::Value reply = *created;
  if (broadcast_) {
    if (!principal::Enforced()) {
      broadcast_(reply, [](const std::optional<std::string>&) { return true; });
    } else {
      // A signed-in caller's own connections; an API-key caller's go to the connections
      // that came in with the key (no signed-in user) as well.
      const std::optional<std::string> caller = principal::Username(c);
      broadcast_(reply, [caller](const std::optional<std::string>& user) { return user == caller; });
    }
  }
  return ReplyJSON(c, 200, reply);
}

base::Status AgentSessionHandler::HandleAcceptHandover(http::Ctx& c) {
  if (sessions_ == nullptr || handovers_ == nullptr) return ReplyError(c, 503, "agent handler not initialized");
  auto body = json::DecodeText<AcceptHandoverBody>(c.Body());
  if (!body) return ReplyError(c, 400, fmt::format("invalid request body: {}", body.error().message()));
  if (body->HandoverToken.empty()) return ReplyError(c, 400, "handover_token is required");
  const std::optional<std::string> username = principal::Username(c);
  // An existing session is used only when the caller may use it, as on the socket.
  if (body->UseExistingSession) {
    if (auto refused = CheckStoredSessionOwner(c, sessions_->Storage(), ownerLookup(), *body->UseExistingSession)) {
      return *refused;
    }
  }
  logging::Info("📥 Accepting handover via REST: token={}, auto_start={}",
                agents::ShortHandoverToken(body->HandoverToken), body->AutoStart);

  agents::AcceptHandoverRequest request;
  request.Token = std::move(body->HandoverToken);
  request.NewSessionConfig = std::move(body->NewSessionConfig);
  request.ExistingSessionID = std::move(body->UseExistingSession);
  request.AutoStart = body->AutoStart;
  request.InitialPrompt = body->InitialPrompt.value_or("");
  request.KeepPermissions = body->KeepPermissions.value_or(false);
  if (username && !username->empty()) request.Owner = username;
  auto accepted = handovers_->AcceptHandoverFor(callerMay(c), std::move(request));
  if (!accepted) {
    const std::string text = accepted.error().message();
    logging::Error("❌ Failed to accept handover: {}", text);
    const int status = acceptFailureStatus(text);
    return ReplyError(c, status, status == 500 ? "failed to accept handover: " + text : text);
  }
  logging::Info("✅ Handover accepted via REST: session={}, messages_imported={}", accepted->SessionID,
                accepted->MessagesImported);

  json::Value reply = *accepted;
  if (broadcast_) {
    // One owner decision per user name for the whole broadcast.
    auto decided = std::make_shared<std::map<std::string, bool>>();
    database::Repository* const lookup = ownerLookup();
    const std::optional<std::string> owner = accepted->SessionRecord.OwnerUserID;
    ConnectionAdmit may_use = [decided, lookup, owner](const std::optional<std::string>& user) {
      if (!user) return true;
      auto it = decided->find(*user);
      if (it == decided->end()) it = decided->emplace(*user, UserOwnsSession(lookup, *user, owner)).first;
      return it->second;
    };
    broadcast_(reply, may_use);
    json::Value created = json::Value::object();
    created["type"] = "session_created";
    created["session_id"] = accepted->SessionID;
    created["session"] = accepted->SessionRecord;
    created["status"] = "success";
    broadcast_(created, may_use);
  }
  return ReplyJSON(c, 200, reply);
}

base::Status AgentSessionHandler::HandleToolConfirmationRules(http::Ctx& c) {
  json::Value body = json::Value::object();
  body["rules"] = toolguard::Rules();
  body["gpu_caps"] = agents::GPULimiter().caps();
  return ReplyJSON(c, 200, body);
}

}  // namespace rezaza::server::handlers

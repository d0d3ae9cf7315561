#include "automation/control_endpoints.h"

#include <utility>

#include "base/json_codec.h"
#include "base/uuid.h"
#include "platform/http/headers.h"
#include "platform/http/router.h"
#include "automation/handover.h"
#include "vorn/loopback.h"

namespace rezaza::server::agents {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

struct ToolGuardRequest {
  static constexpr std::string_view kJsonTypeName = "agents.ToolGuardRequest";
  std::string Tool;
  std::optional<base::json::Value> Arguments;
};

struct AgentHandoverCreateRequest {
  static constexpr std::string_view kJsonTypeName = "agents.AgentHandoverCreateRequest";
  std::string SessionID;
  std::optional<std::int64_t> MessageLimit;
  std::optional<std::int64_t> ExpirationMinutes;
  std::string HandoverNote;
};

struct AgentHandoverAcceptRequest {
  static constexpr std::string_view kJsonTypeName = "agents.AgentHandoverAcceptRequest";
  std::string HandoverToken;
  bool AutoStart = false;
  std::string InitialPrompt;
};

void DecodeJson(base::json::ObjectDecoder& d, ToolGuardRequest& r) {
  d.Field("tool", r.Tool);
  if (const base::json::Value* args = d.Find("arguments"); args != nullptr && !args->is_null()) {
    if (!args->is_object()) {
      d.Fail(base::Error("json: cannot unmarshal arguments into map"));
      return;
    }
    r.Arguments = *args;
  }
}

void DecodeJson(base::json::ObjectDecoder& d, AgentHandoverCreateRequest& r) {
  d.Field("session_id", r.SessionID)
      .Field("message_limit", r.MessageLimit)
      .Field("expiration_minutes", r.ExpirationMinutes)
      .Field("handover_note", r.HandoverNote);
}

void DecodeJson(base::json::ObjectDecoder& d, AgentHandoverAcceptRequest& r) {
  d.Field("handover_token", r.HandoverToken).Field("auto_start", r.AutoStart).Field("initial_prompt", r.InitialPrompt);
}

ControlReply errorReply(int status, std::string_view text) {
  base::json::Value v = base::json::Value::object();
  v["error"] = std::string(text);
  return writeControlJSON(status, v);
}

template <class T>
base::Result<T> decodeBody(std::string_view body) {
  auto parsed = base::json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return base::Error("request body is not a JSON object");
  return base::json::Decode<T>(*parsed);
}

}  // namespace

ControlReply writeControlJSON(int status, const base::json::Value& value) {
  return {status, base::json::Dump(value) + "\n"};
}

ControlEndpoints::ControlEndpoints(Handovers& handovers, ControlToolGuard guard)
    : handovers_(handovers), guard_(std::move(guard)) {}

ControlReply ControlEndpoints::ServeControl(const ControlRequest& request) {
  static const platform::http::Headers kNoHeaders;
  const platform::http::Headers& headers = request.headers != nullptr ? *request.headers : kNoHeaders;
  if (!vorn::IsLoopbackRequest(request.remote_addr, headers)) return errorReply(403, "loopback callers only");
  if (request.method != "POST") return errorReply(405, "POST only");

  const std::string_view auth = headers.Get("Authorization");
  const std::string_view claimed = headers.Get(kSessionIDHeader);
  if (!auth.starts_with(kBearerPrefix) || !vorn::VerifyProxyToken(claimed, auth.substr(kBearerPrefix.size()))) {
    return errorReply(401, "invalid session credentials");
  }
  auto session_id = base::ParseUUID(claimed);
  if (!session_id.ok()) return errorReply(401, "invalid session credentials");

  if (request.body_failed || request.body.size() > kControlMaxBody) return errorReply(413, "request too large");

  if (request.path == kToolGuardPath) return toolGuard(request, *session_id);
  if (request.path == kHandoverCreatePath) return handoverCreate(request, *session_id);
  if (request.path == kHandoverAcceptPath) return handoverAccept(request, *session_id);
  return errorReply(404, "unknown endpoint");
}

ControlReply ControlEndpoints::toolGuard(const ControlRequest& request, const std::string& session_id) {
  auto body = decodeBody<ToolGuardRequest>(request.body);
  if (!body.ok() || body->Tool.empty()) return errorReply(400, "tool is required");
  const base::json::Value args = body->Arguments.value_or(base::json::Value());
  const ToolGuardResult result = guard_ ? guard_(request.ctx ? request.ctx : base::Background(), body->Tool, args,
                                                 session_id)
                                        : ToolGuardResult{false, "Rezaza cannot check this tool right now"};
  return writeControlJSON(200, result);
}

ControlReply ControlEndpoints::handoverCreate(const ControlRequest& request, const std::string& session_id) {
  auto body = decodeBody<AgentHandoverCreateRequest>(request.body);
  if (!body.ok()) return errorReply(400, "invalid request");
  auto created = handovers_.CreateHandoverForAgent(body->SessionID, body->MessageLimit, body->ExpirationMinutes,
                                                   std::move(body->HandoverNote), session_id);
  if (!created.ok()) return errorReply(IsOwnSessionRefusal(created.error()) ? 403 : 400, created.error().message());
  return writeControlJSON(200, *created);
}

ControlReply ControlEndpoints::handoverAccept(const ControlRequest& request, const std::string& session_id) {
  auto body = decodeBody<AgentHandoverAcceptRequest>(request.body);
  if (!body.ok() || body->HandoverToken.empty()) return errorReply(400, "handover_token is required");
  auto accepted = handovers_.AcceptHandoverForAgent(std::move(body->HandoverToken), body->AutoStart,
                                                    std::move(body->InitialPrompt), session_id);
  if (!accepted.ok()) return errorReply(400, accepted.error().message());
  return writeControlJSON(200, *accepted);
}

platform::http::Handler ControlHandler(ControlEndpoints& endpoints) {
  return [&endpoints](platform::http::Ctx& c) -> base::Status {
    ControlRequest request;
    request.method = c.Method();
    request.path = c.Path();
    request.headers = &c.request().headers;
    request.remote_addr = c.RemoteAddr();
    request.body = c.Body();
    request.ctx = c.Context();
    const ControlReply reply = endpoints.ServeControl(request);
    c.Status(reply.status);
    c.Set("Cache-Control", "no-store");
    return c.Send(reply.body, "application/json");
  };
}

void RegisterControl(platform::http::RouteGroup& routes, ControlEndpoints& endpoints) {
  std::string prefix(kControlPrefix);
  prefix.pop_back();  // the router takes the prefix itself and every path below it
  routes.Use(prefix, ControlHandler(endpoints)).BodyLimit(kControlMaxBody + 1);
}

}  // namespace rezaza::server::agents

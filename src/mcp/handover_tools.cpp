// create_handover and accept_handover: only the running application holds the live
// session, so both go through its control endpoints, which apply the agent's limits (own
// session only, capped sizes, no permission settings, the new session left idle).

#include <string>

#include <fmt/format.h>
#include "base/json_codec.h"

#include "mcp/tools.h"

namespace rezaza::mcp {
namespace {

namespace json = base::json;

// The member `key` of an answer object, or null.
json::Value member(const json::Value& answer, std::string_view key) {
  // Anything that is not an object reads as having no members, so lookups can be chained: a
  // missing `session` gives null, and its `status` is then null too.
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(key);
  return it == answer.end() ? json::Value(nullptr) : *it;
}

// The caller must have checked that server.control() is not null, as it is dereferenced here; both
// handlers do so first.
base::Status post(const MCPServer& server, const ToolCall& call, std::string_view path, const json::Value& body,
                  json::Value& answer) {
  // The timeout is laid over the call's own context, so the post ends at whichever comes first:
  // the end of the call or kHandoverPostTimeout.
  auto [ctx, cancel] = base::WithTimeout(call.ctx, kHandoverPostTimeout);
  return server.control()->Post(ctx, path, body, &answer);
}

}  // namespace

CallToolResult CreateHandover(MCPServer& server, const ToolCall& call) {
  const ControlClient* control = server.control();
  if (control == nullptr) return MCPErrorResult("create_handover is only available inside an Rezaza agent session");
  json::Value body = json::Value::object();
  // Refused here, before any request: an agent exports only its own session.
  if (const std::string id = call.args.String("session_id").value_or(""); !id.empty()) {
    // The comparison is exact, against the session id the client was built with. An absent or
    // empty `session_id` skips the check and stays out of the body; the session is still named by
    // the header that Post sets.
    if (id != control->session_id()) {
      return MCPErrorResult(fmt::format("create_handover can only export your own session ({}), not {}",
                                        control->session_id(), id));
    }
    body["session_id"] = id;
  }
  // Optional arguments go into the body only when the call gave them, so the application can tell
  // an omitted limit from a given one.
  if (auto limit = call.args.Integer("message_limit")) body["message_limit"] = *limit;
  if (auto minutes = call.args.Integer("expiration_minutes")) body["expiration_minutes"] = *minutes;
  if (auto note = call.args.String("handover_note")) body["handover_note"] = *note;

  json::Value created;
  // Both refusals by the application and transport failures arrive here as a status, and its text
  // becomes the tool error unchanged.
  if (auto st = post(server, call, kHandoverCreatePath, body, created); !st.ok()) {
    return MCPErrorResult(st.error().message());
  }
  const json::Value token = member(created, "handover_token");
  json::Value answer = json::Value::object();
  // Reached only after a 200 answer that parsed as JSON. The members copied below may still be
  // null when the application left them out; their keys stay in the answer.
  answer["success"] = true;
  answer["handover_token"] = token;
  answer["source_session_id"] = member(created, "source_session_id");
  answer["created_at"] = member(created, "created_at");
  answer["expires_at"] = member(created, "expires_at");
  answer["context"] = member(created, "context");
  // A fixed value, not read from the application's answer; it matches the last sentence of the
  // instructions below.
  answer["permissions_carried"] = false;
  // The text repeats the token so that it can be passed on as it stands. A token that is not a
  // string is written as JSON, because get<std::string>() would throw on it.
  answer["instructions"] = fmt::format(
      "To accept this handover, use the accept_handover tool with token: {}. The new session starts with normal "
      "permission prompts (yolo mode and always-allow rules are not carried over by agents).",
      token.is_string() ? token.get<std::string>() : json::Dump(token));
  return JSONResult(std::move(answer));
}

CallToolResult AcceptHandover(MCPServer& server, const ToolCall& call) {
  const std::string token = call.args.String("handover_token").value_or("");
  // Checked ahead of the control client, so a call without a token gets this message even outside
  // a session.
  if (token.empty()) return MCPErrorResult("handover_token is required");
  if (server.control() == nullptr) {
    return MCPErrorResult("accept_handover is only available inside an Rezaza agent session");
  }
  json::Value body = json::Value::object();
  body["handover_token"] = token;
  // Forwarded for the application to judge; the answer below reports `started` as false whatever
  // was asked for.
  if (auto auto_start = call.args.Bool("auto_start")) body["auto_start"] = *auto_start;
  if (auto prompt = call.args.String("initial_prompt")) body["initial_prompt"] = *prompt;

  json::Value accepted;
  if (auto st = post(server, call, kHandoverAcceptPath, body, accepted); !st.ok()) {
    return MCPErrorResult(st.error().message());
  }
  // Status and parent sit one level down, in `session`, while the other fields are read from the
  // top of the answer.
  const json::Value session = member(accepted, "session");
  json::Value answer = json::Value::object();
  answer["success"] = true;
  answer["session_id"] = member(accepted, "session_id");
  answer["handover_applied"] = member(accepted, "handover_applied");
  answer["messages_imported"] = member(accepted, "messages_imported");
  answer["context_restored"] = member(accepted, "context_restored");
  answer["session_status"] = member(session, "status");
  answer["parent_session_id"] = member(session, "parent_session_id");
  answer["started"] = false;
  answer["note"] = member(accepted, "note");
  // Unlike the fields above, which appear as null when missing, this key is left out unless there
  // is a non-empty prompt. The string test comes first because the get after it would throw on
  // null.
  if (const json::Value pending = member(accepted, "pending_prompt"); pending.is_string() &&
                                                                       !pending.get<std::string>().empty()) {
    answer["pending_prompt"] = pending;
  }
  return JSONResult(std::move(answer));
}

}  // namespace rezaza::mcp

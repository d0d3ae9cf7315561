// The CLI's own control requests: tool permission questions, hook callbacks and messages for
// in-process MCP servers. Each runs on an executor task of its own and always ends in a reply.
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/try.h"
#include "sdk/claude/control_json.h"
#include "sdk/claude/query.h"

namespace rezaza::sdk::claude {
namespace {

// The text member `key` of `obj`, or empty when it is missing or not a text.
std::string TextMember(const types::Json& obj, const char* key) {
  // A member of another type counts as missing, so `{"tool_name": 5}` gives an empty text and
  // callers need only one emptiness check.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Members whose texts name the request rather than carry the tool's data.
bool IsNamingKey(std::string_view key) {
  // Matched exactly and at any depth, since Outline asks about each object member it meets. A key
  // added here makes its texts appear in full in the debug lines.
  static constexpr std::string_view kKeys[] = {"subtype",     "tool_name", "callback_id",     "server_name",
                                               "request_id",  "tool_use_id", "behavior",     "hook_event_name",
                                               "jsonrpc",     "method"};
  for (std::string_view k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

// The shape of `v` with every other text replaced by its length: tool inputs (commands,
// file contents, credentials in them) never reach the log, even in verbose mode.
types::Json Outline(const types::Json& v, bool naming = false) {
  if (v.is_string()) {
    if (naming) return v;
    // The length is in bytes, not characters: `{"command": "ls -l"}` is shown as `{"command": "<5
    // bytes>"}`.
    return "<" + std::to_string(v.get_ref<const std::string&>().size()) + " bytes>";
  }
  if (v.is_array()) {
    types::Json out = types::Json::array();
    // The naming flag is not passed on to items, so texts in an array are outlined even when the
    // array sits under a naming key.
    for (const auto& item : v) out.push_back(Outline(item));
    return out;
  }
  if (v.is_object()) {
    types::Json out = types::Json::object();
    for (const auto& [key, item] : v.items()) out[key] = Outline(item, IsNamingKey(key));
    return out;
  }
  // Numbers, booleans and null are shown as they are.
  return v;
}

// Debug lines show values in that outlined JSON form.
std::string Show(const types::Json& v) { return types::JsonValue(Outline(v)).Dump(); }
// An absent value holds no JSON to outline, so it is dumped directly.
std::string Show(const types::JsonValue& v) { return v.has_value() ? Show(v.get()) : v.Dump(); }

}  // namespace

// Turns one request into at most one reply line. The handlers only return a Result; this method
// alone picks the success or error form, so they never write to the transport themselves.
void Query::handleControlRequest(const types::SystemMessage& msg, const base::ContextPtr& ctx) {
  const bool verbose = logger_->verbose();
  // The arguments of Debug are evaluated before the call, so without this guard the whole request
  // would be outlined even when nobody reads the line.
  if (verbose) {
    logger_->Debug("handleControlRequest: entered, msg.RequestID='{}', msg.Request={}", msg.RequestID,
                   Show(msg.Request));
  }
  std::string request_id = msg.RequestID;
  if (request_id.empty()) {
    // The atomic counter is shared with the outgoing requests, so handlers running at once draw
    // different numbers: after "req_4" the next id here is "cli-request-5".
    request_id = fmt::format("cli-request-{}", ++next_request_id_);
    logger_->Debug("handleControlRequest: generated requestID={} for CLI-initiated request", request_id);
  }
  if (verbose) logger_->Debug("handleControlRequest: requestID='{}', requestData={}", request_id, Show(msg.Request));
  if (!msg.Request.is_object()) {
    logger_->Error("handleControlRequest: invalid control request format: requestData is nil");
    sendErrorResponse(request_id, "invalid control request format");
    return;
  }
  // A reference into `msg`, which must therefore outlive the dispatch below.
  const types::Json& request = msg.Request.get();
  const std::string subtype = TextMember(request, "subtype");
  logger_->Debug("handleControlRequest: subtype={}", subtype);
  // A callback's exception is its error: the CLI gets an error reply, the process goes on.
  base::Result<types::Json> reply = base::Error("control request handler failed");
  try {
    // Runs without mu_, which the handlers take themselves for short lookups.
    reply = dispatchControlRequest(subtype, request, ctx);
  } catch (const std::exception& e) {
    logger_->Error("handleControlRequest: {} handler threw: {}", subtype, e.what());
    reply = base::Error(std::string("callback failed: ") + e.what());
  } catch (...) {
    logger_->Error("handleControlRequest: {} handler threw", subtype);
    reply = base::Error("callback failed");
  }
  {
    // The CLI withdrew the request: it wants no answer any more.
    std::lock_guard lock(mu_);
    // Looked up by the id as the CLI sent it, not by the generated one. The check comes after the
    // handler because a cancel may arrive while it runs, and the lock is released before the reply
    // is written.
    if (cancelled_requests_.contains(msg.RequestID)) return;
  }
  if (!reply) {
    sendErrorResponse(request_id, reply.error().message());
    return;
  }
  sendSuccessResponse(request_id, *reply);
}

// Subtypes are matched exactly; a missing one arrives as an empty text and ends in the unsupported
// error. MCP messages are not given `ctx`, so a server cannot watch it through this call.
base::Result<types::Json> Query::dispatchControlRequest(const std::string& subtype, const types::Json& request,
                                                        const base::ContextPtr& ctx) {
  if (subtype == "can_use_tool") return handlePermissionRequest(request, ctx);
  if (subtype == "hook_callback") return handleHookCallback(request, ctx);
  if (subtype == "mcp_message") return handleMCPMessage(request);
  // The CLI tells the driver about these; there is nothing to do but acknowledge.
  if (subtype == "interrupt" || subtype == "set_permission_mode") return types::Json::object();
  return base::Error("unsupported control request subtype: " + subtype);
}

base::Result<types::Json> Query::handlePermissionRequest(const types::Json& request, const base::ContextPtr& ctx) {
  const bool verbose = logger_->verbose();
  if (verbose) logger_->Debug("handlePermissionRequest: entered, requestData={}", Show(request));
  // can_use_tool_ is const from construction on, so it is read without mu_, unlike the hook and
  // server maps.
  if (!can_use_tool_) {
    logger_->Error("handlePermissionRequest: canUseTool callback is nil!");
    return base::Error("canUseTool callback is not provided");
  }
  logger_->Debug("handlePermissionRequest: canUseTool callback is set");
  const std::string tool_name = TextMember(request, "tool_name");
  auto input = request.find("input");
  // An empty object is a valid input; only a missing or non-object one is refused. The order
  // matters: the iterator is compared with end() before it is dereferenced.
  if (tool_name.empty() || input == request.end() || !input->is_object()) {
    logger_->Error("handlePermissionRequest: missing tool_name or input");
    return base::Error("missing tool_name or input in permission request");
  }
  types::ToolPermissionContext permission_context;
  if (auto suggestions = request.find("permission_suggestions"); suggestions != request.end()) {
    permission_context.Suggestions = DecodePermissionSuggestions(*suggestions);
  }
  if (verbose) logger_->Debug("handlePermissionRequest: toolName={}, input={}", tool_name, Show(*input));
  logger_->Debug("handlePermissionRequest: CALLING canUseTool callback for tool={}", tool_name);
  auto result = can_use_tool_(ctx, tool_name, types::JsonValue(*input), permission_context);
  if (!result) {
    logger_->Debug("handlePermissionRequest: canUseTool callback returned: result=<nil>, err={}",
                   result.error().message());
    logger_->Error("handlePermissionRequest: canUseTool callback returned error: {}", result.error().message());
    return result.error();
  }
  // The decision is built from the callback's result together with the input the CLI sent, so both
  // must still be at hand here.
  const types::Json decision = PermissionDecisionJson(*result, *input);
  if (verbose) {
    logger_->Debug("handlePermissionRequest: canUseTool callback returned: result={}, err=<nil>", Show(decision));
  }
  // An empty decision means the result had no form that can be sent, so the CLI gets an error
  // instead of an empty answer.
  if (decision.empty()) return base::Error("permission callback returned invalid type");
  return decision;
}

base::Result<types::Json> Query::handleHookCallback(const types::Json& request, const base::ContextPtr& ctx) {
  const std::string callback_id = TextMember(request, "callback_id");
  if (callback_id.empty()) return base::Error("missing callback_id in hook callback request");
  types::HookCallbackFunc callback;
  {
    std::lock_guard lock(mu_);
    auto it = hook_callbacks_.find(callback_id);
    if (it == hook_callbacks_.end()) return base::Error("no hook callback found for ID: " + callback_id);
    // Copied under the lock and called after it is released: mu_ is not recursive, so a callback
    // that called back into the query would otherwise deadlock.
    callback = it->second;
  }
  types::JsonValue input;
  // A missing input is no error here, unlike in a permission request: the callback gets an absent
  // value.
  if (auto it = request.find("input"); it != request.end()) input = types::JsonValue(*it);
  std::optional<std::string> tool_use_id;
  if (auto it = request.find("tool_use_id"); it != request.end() && it->is_string()) {
    tool_use_id = it->get<std::string>();
  }
  types::JsonValue output = RZ_TRY(callback(ctx, input, tool_use_id, types::HookContext{}));
  // An empty object passes; an absent value, array or plain text does not.
  if (!output.is_object()) return base::Error("hook callback must return map[string]interface{}");
  return SortedJson(output.get());
}

base::Result<types::Json> Query::handleMCPMessage(const types::Json& request) {
  const std::string server_name = TextMember(request, "server_name");
  auto message = request.find("message");
  if (server_name.empty() || message == request.end() || !message->is_object()) {
    return base::Error("missing server_name or message in MCP request");
  }
  std::shared_ptr<MCPServer> server;
  {
    std::lock_guard lock(mu_);
    // The shared pointer keeps the server alive through HandleMessage even if AddMCPServer
    // replaces it meanwhile.
    if (auto it = mcp_servers_.find(server_name); it != mcp_servers_.end()) server = it->second;
  }
  // Both failures travel as JSON-RPC errors inside a successful control reply.
  auto rpc_error = [&](int code, std::string text) {
    types::Json id = nullptr;
    // The id is echoed with its own type, so 7 stays a number and "7" a text; without one the
    // error carries null.
    if (auto it = message->find("id"); it != message->end()) id = *it;
    types::Json error = types::Json::object();
    error["code"] = code;
    error["message"] = std::move(text);
    types::Json rpc = types::Json::object();
    rpc["error"] = std::move(error);
    rpc["id"] = std::move(id);
    rpc["jsonrpc"] = "2.0";
    // The double braces make an object with one member, not an array of two items.
    return types::Json{{"mcp_response", std::move(rpc)}};
  };
  // In JSON-RPC, -32601 is "method not found" and -32603, used below, is "internal error".
  if (!server) return rpc_error(-32601, fmt::format("Server '{}' not found", server_name));
  auto reply = server->HandleMessage(types::JsonValue(*message));
  if (!reply) return rpc_error(-32603, reply.error().message());
  return types::Json{{"mcp_response", SortedJson(reply->get())}};
}

void Query::sendSuccessResponse(const std::string& request_id, const types::Json& response) {
  auto line = MarshalControlSuccess(request_id, response);
  if (!line) {
    logger_->Error("sendSuccessResponse: failed to marshal response: {}", line.error().message());
    return;
  }
  if (logger_->verbose()) {
    // A second line is built for the log alone; the one written below keeps the full response.
    auto shown = MarshalControlSuccess(request_id, Outline(response));
    logger_->Debug("sendSuccessResponse: sending control_response: {}", shown ? *shown : std::string());
  }
  // Uses the query's own context, not the one given to the handler. No caller waits for this
  // result, so a failed write is only logged.
  if (auto written = transport_->Write(ctx_, *line); !written) {
    logger_->Error("sendSuccessResponse: failed to write: {}", written.error().message());
  }
}

// The text goes out as the handler made it, so the what() of a callback's exception reaches the
// CLI.
void Query::sendErrorResponse(const std::string& request_id, const std::string& message) {
  auto line = MarshalControlError(request_id, message);
  if (!line) return;
  (void)transport_->Write(ctx_, *line);
}

}  // namespace rezaza::sdk::claude

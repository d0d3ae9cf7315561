/*
 * Turns one decoded JSON-RPC request into one response, chosen by the method name. The constructor
 * flattens the catalogue twice, into a ready tools/list result and into a map from name to
 * handler. A tools/call request has its parameters decoded first, then goes either to the vorn
 * proxy or through GuardTool to a handler from the map. Handlers receive the server itself and
 * reach the stores, control client and working directory through its accessors. A malformed
 * request or unknown name becomes a JSON-RPC error, while a refusal by the guard travels as a tool
 * result.
 */
#include "mcp/mcp_server.h"

#include <unistd.h>

#include <climits>
#include <utility>

#include "base/json_codec.h"

#include "vorn/loopback.h"

namespace rezaza::mcp {
namespace {

namespace json = base::json;

constexpr std::string_view kVornUnavailable =
    "vorn is not available in this session. Connect vorn in Rezaza → Connectors and enable it for this session.";

std::shared_ptr<const json::Value> buildToolsList() {
  json::Value tools = json::Value::array();
  for (const ToolGroup& group : Catalogue()) {
    for (const ToolEntry& entry : group.entries) {
      if (entry.handler != nullptr) tools.push_back(entry.tool);
    }
  }
  auto result = std::make_shared<json::Value>(json::Value::object());
  (*result)["tools"] = std::move(tools);
  return result;
}

// The keys are views into the names held by the catalogue, so its entries must outlive the map and
// must not move. If a name occurs twice, emplace keeps the first handler.
std::unordered_map<std::string_view, ToolHandler> buildRoutes() {
  std::unordered_map<std::string_view, ToolHandler> routes;
  for (const ToolGroup& group : Catalogue()) {
    for (const ToolEntry& entry : group.entries) {
      if (entry.handler != nullptr) routes.emplace(entry.tool.Name, entry.handler);
    }
  }
  return routes;
}

MCPResponse errorResponse(const base::RawJson& id, int code, std::string message) {
  return MCPResponse{id, nullptr, MCPError{code, std::move(message)}};
}

// A result with IsError set also goes out under "result"; the JSON-RPC "error" member stays
// absent.
MCPResponse toolResponse(const base::RawJson& id, const CallToolResult& result) {
  return MCPResponse{id, std::make_shared<const json::Value>(result), std::nullopt};
}

// getcwd returns null when it fails, for instance when the path does not fit the buffer; the empty
// string then stands for an unknown root.
std::string currentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

MCPServer::MCPServer(std::shared_ptr<const StoreGate> stores, std::unique_ptr<ControlClient> control,
                     std::string work_dir, std::unique_ptr<VornProxy> vorn)
    : stores_(std::move(stores)),
      control_(std::move(control)),
      work_dir_(std::move(work_dir)),
      vorn_(std::move(vorn)),
      tools_list_(buildToolsList()),
      routes_(buildRoutes()) {}

MCPResponse MCPServer::HandleRequest(std::string_view /*jsonrpc*/, const base::RawJson& id, std::string_view method,
                                     const base::RawJson& params, const base::ContextPtr& ctx,
                                     const base::ContextPtr& stop) {
  if (method == "initialize") {
    json::Value result = json::Value::object();
    result["protocolVersion"] = kProtocolVersion;
    result["capabilities"] = {{"tools", json::Value::object()}};
    result["serverInfo"] = {{"name", kServerName}, {"version", kServerVersion}};
    return MCPResponse{id, std::make_shared<const json::Value>(std::move(result)), std::nullopt};
  }
  if (method == "tools/list") {
    if (!vorn_) return MCPResponse{id, tools_list_, std::nullopt};
    // The prebuilt list is shared by all requests, so the proxy's tools are appended to a copy.
    // Appending in place would make them pile up with each listing.
    auto list = std::make_shared<json::Value>(*tools_list_);
    // The platform's tool objects go out as the proxy sent them.
    for (const base::RawJson& tool : vorn_->ListTools(ctx)) (*list)["tools"].push_back(json::RawValue(tool.view()));
    return MCPResponse{id, std::move(list), std::nullopt};
  }
  if (method == "tools/call") return callTool(id, params, ctx, stop);
  // MCP asks every server to answer a ping with an empty result.
  if (method == "ping") return MCPResponse{id, std::make_shared<const json::Value>(json::Value::object()), std::nullopt};
  return errorResponse(id, kMethodNotFound, "Method not found: " + std::string(method));
}

MCPResponse MCPServer::callTool(const base::RawJson& id, const base::RawJson& params, const base::ContextPtr& ctx,
                                const base::ContextPtr& stop) {
  // {"name": string, "arguments": object}; null members and null params read as empty.
  std::string name;
  json::Value args = json::Value::object();
  if (!params.empty() && !params.IsNull()) {
    auto value = params.Parse();
    if (!value.ok() || !value->is_object()) return errorResponse(id, kInvalidParams, "Invalid params");
    // Go matches a member ignoring ASCII case, the last match winning.
    for (auto& [key, member] : value->items()) {
      // Only the key is folded to lower case, so `want` must be given in lower case: "Name"
      // matches "name".
      auto same = [&key](std::string_view want) {
        if (key.size() != want.size()) return false;
        for (std::size_t i = 0; i < key.size(); ++i) {
          char c = key[i];
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          if (c != want[i]) return false;
        }
        return true;
      };
      if (same("name")) {
        // A null is skipped and does not clear an earlier match: {"name":"x","Name":null} still
        // calls x.
        if (member.is_null()) continue;
        if (!member.is_string()) return errorResponse(id, kInvalidParams, "Invalid params");
        name = member.get<std::string>();
      } else if (same("arguments")) {
        if (member.is_null()) continue;
        if (!member.is_object()) return errorResponse(id, kInvalidParams, "Invalid params");
        args = std::move(member);
      }
    }
  }

  if (vorn::IsProxiedTool(name)) {
    // The vorn proxy applies its own guard to these.
    if (!vorn_) return toolResponse(id, MCPErrorResult(kVornUnavailable));
    base::RawJson result = vorn_->CallTool(ctx ? ctx : base::Background(), name, args);
    // Empty text is not a JSON value, so it is replaced by null before being embedded raw in the
    // response.
    if (result.empty()) result = base::RawJson("null");
    return MCPResponse{id, std::make_shared<const json::Value>(json::RawValue(result.view())), std::nullopt};
  }
  if (auto refused = GuardTool(control_.get(), ctx, name, args)) return toolResponse(id, *refused);

  auto route = routes_.find(name);
  if (route == routes_.end()) return errorResponse(id, kMethodNotFound, "Unknown tool: " + name);
  // Both contexts get a fallback, so a handler finds neither of them null. The call's name is a
  // view of the local string above, valid only until the handler returns.
  const base::ContextPtr call_ctx = ctx ? ctx : base::Background();
  const ToolCall call{name, Arguments(args), call_ctx, stop ? stop : call_ctx};
  return toolResponse(id, route->second(*this, call));
}

std::unique_ptr<MCPServer> NewMCPServer(server::agents::SessionManager* sessions, database::Repository* repo) {
  return NewMCPServer(std::make_shared<const StoreGate>(Stores{sessions, repo}));
}

std::unique_ptr<MCPServer> NewMCPServer(std::shared_ptr<const StoreGate> stores) {
  return std::make_unique<MCPServer>(std::move(stores), NewControlClientFromEnv(), currentDir(), NewVornProxyFromEnv());
}

}  // namespace rezaza::mcp

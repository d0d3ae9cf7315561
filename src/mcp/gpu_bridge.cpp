/*
 * Presents the GPU sidecar's tools in the catalogue's own types and runs calls to them.
 * Definitions go one way, each JSON schema being narrowed to an InputSchema; calls go the other,
 * through a manager made for that one call, with the result blocks moved back. GPUTool wraps the
 * call and settles the application's pod count when a start fails. No state is kept here between
 * calls.
 */
#include "mcp/gpu_bridge.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "gpu/manager.h"
#include "gpu/tools.h"
#include "mcp/control_client.h"
#include "mcp/mcp_server.h"

namespace rezaza::mcp {
namespace {

namespace json = base::json;

std::string stringMember(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The list when every element is a string; none otherwise.
std::optional<std::vector<std::string>> stringList(const json::Value& object, std::string_view key) {
  // One element that is not a string discards the whole list, so ["a", 1] gives none and not
  // ["a"]. An empty array is a valid list and gives an empty vector.
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// Nothing in a schema makes the conversion fail: parts of an unexpected shape are left out, and a
// schema that is no object gives type "object" without properties.
InputSchema convertGPUInputSchema(const json::Value& schema) {
  InputSchema out;
  out.Type = "object";
  if (!schema.is_object()) return out;
  if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
    for (const auto& [name, value] : props->items()) {
      if (!value.is_object()) continue;
      Property p;
      p.Type = stringMember(value, "type");
      p.Description = stringMember(value, "description");
      if (auto values = stringList(value, "enum")) p.Enum = std::move(*values);
      out.Properties.emplace_back(name, std::move(p));
    }
  }
  if (auto required = stringList(schema, "required")) out.Required = std::move(*required);
  return out;
}

std::vector<Tool> gpuToolDefinitions() {
  std::vector<Tool> out;
  for (const gpu::ToolDefinition& d : gpu::GetToolDefinitions()) {
    auto schema = d.InputSchema.Parse();
    // A schema text that does not parse is passed on as a null value, so the tool stays in the
    // catalogue, with an empty object schema.
    out.push_back(Tool{d.Name, d.Description, convertGPUInputSchema(schema.ok() ? *schema : json::Value())});
  }
  return out;
}

CallToolResult handleGPUToolCall(std::string_view name, const json::Value& arguments) {
  auto manager = gpu::NewManagerFromEnv();
  // A manager that cannot be made is answered as a tool error, which GPUTool therefore treats like
  // a failed launch.
  if (!manager.ok()) return MCPErrorResult("GPU sidecar not available: " + manager.error().message());
  const json::Value args = arguments.is_object() ? arguments : json::Value::object();
  gpu::ToolResult r = gpu::HandleToolCall(**manager, name, args);
  CallToolResult out;
  for (gpu::MCPContentBlock& b : r.content) out.Content.push_back(ContentBlock{std::move(b.Type), std::move(b.Text)});
  out.IsError = r.is_error;
  return out;
}

CallToolResult GPUTool(MCPServer& server, const ToolCall& call) {
  CallToolResult result = handleGPUToolCall(call.name, call.args.object());
  // Only these two calls need a slot given back, and only with a control client: without one,
  // GuardTool posted nothing, so the application counted nothing.
  if (result.IsError && (call.name == "gpu_launch" || call.name == "gpu_resume") && server.control() != nullptr) {
    // The guard counted a running pod for this call before it ran; no pod runs. A release
    // is what a gpu_stop posts; its answer changes nothing here.
    (void)GuardTool(server.control(), call.ctx, "gpu_stop", json::Value::object());
  }
  return result;
}

}  // namespace rezaza::mcp

// The GPU tools of the catalogue: the sidecar's definitions as catalogue records, and each
// call handed to the sidecar with a manager made for it from the environment.
//
// Threads: pure functions; a call blocks for as long as the sidecar works.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "mcp/protocol.h"

namespace rezaza::mcp {

class MCPServer;
struct ToolCall;

// The 13 GPU tools in the sidecar's order, each schema through convertGPUInputSchema.
std::vector<Tool> gpuToolDefinitions();

// A sidecar schema as a catalogue schema: type always "object"; of `properties` (when an
// object) every member that is an object, with `type` and `description` when they are
// strings and `enum` only when it is a list of strings, no default; `required` when it is a
// list of strings.
InputSchema convertGPUInputSchema(const base::json::Value& schema);

// Makes the manager (NewManagerFromEnv; on failure the error "GPU sidecar not available:
// <cause>") and answers the sidecar's blocks and error flag.
CallToolResult handleGPUToolCall(std::string_view name, const base::json::Value& arguments);

// The catalogue handler: handleGPUToolCall, and when a gpu_launch or gpu_resume answers an
// error, the pod slot the guard reserved for it is given back (a release posted to the tool
// guard, as a gpu_stop posts one).
CallToolResult GPUTool(MCPServer& server, const ToolCall& call);

}  // namespace rezaza::mcp

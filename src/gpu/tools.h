// The GPU tools that agents call through the program's tool server: their catalogue (names,
// descriptions, input schemas) and the dispatcher that runs one call against a Manager.
// The tool server lists the definitions among its own tools and hands every call of one of
// these names to HandleToolCall with a Manager made for that call (NewManagerFromEnv).
//
// Threads: pure functions of their arguments, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/raw_json.h"

namespace rezaza::gpu {

class Manager;

// One tool of the catalogue. `InputSchema` is the JSON text of an object with "type"
// ("object"), "properties" (name to {"type", "description"[, "enum"]}) and "required" (a
// list, empty where nothing is required).
struct ToolDefinition {
  std::string Name;           // "name"
  std::string Description;    // "description"
  base::RawJson InputSchema;  // "inputSchema"
};

struct MCPContentBlock {
  std::string Type;  // "type": always "text"
  std::string Text;  // "text"
};

// A tool's answer: exactly one block; `is_error` set for a failure, whose text is the
// compact object {"error":"<message>"}.
struct ToolResult {
  std::vector<MCPContentBlock> content;
  bool is_error = false;
};

// The 13 tools in their catalogue order: gpu_launch, gpu_run, gpu_push, gpu_pull, gpu_status,
// gpu_stop, gpu_terminate, gpu_resume, gpu_templates, gpu_resize, gpu_list_volumes,
// gpu_create_volume, gpu_delete_volume.
const std::vector<ToolDefinition>& GetToolDefinitions();

// Whether `name` is one of the 13 (exact match).
bool IsGPUTool(std::string_view name);

// Runs the tool `name` with `arguments` (an object). A name outside the catalogue answers
// the error "Unknown GPU tool: <name>". The tools of the catalogue are not served by this
// build yet: each answers the error "the GPU sidecar is not available yet".
ToolResult HandleToolCall(Manager& manager, std::string_view name, const base::json::Value& arguments);

}  // namespace rezaza::gpu

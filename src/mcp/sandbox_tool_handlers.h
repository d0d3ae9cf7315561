// The handlers of the file and search tools (sandbox_files.cpp, sandbox_search.cpp), each
// taking the working folder, the arguments and the call's context. Internal to src/mcp.
#pragma once

#include <string>

#include "mcp/arguments.h"
#include "mcp/protocol.h"
#include "mcp/sandbox_tools.h"

namespace rezaza::mcp {

CallToolResult handleReadTool(const std::string& work_dir, const Arguments& args, const SandboxContext& context);
CallToolResult handleWriteTool(const std::string& work_dir, const Arguments& args, const SandboxContext& context);
CallToolResult handleEditTool(const std::string& work_dir, const Arguments& args, const SandboxContext& context);
CallToolResult handleGlobTool(const std::string& work_dir, const Arguments& args, const SandboxContext& context);
CallToolResult handleGrepTool(const std::string& work_dir, const Arguments& args, const SandboxContext& context);

}  // namespace rezaza::mcp

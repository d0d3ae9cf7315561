// The tool-server registration file `.mcp.json` of a folder: agent CLIs started in that
// folder find the program's own tool server through it (the server `rezaza-tools`, this
// executable with the argument "mcp-server").
//
// Threads: free functions, safe from any thread; two callers on one folder at once may
// both write it, the file then being whole either way (it is replaced atomically).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::server::agents {

// The name and description of the tool server's entry.
inline constexpr std::string_view kToolServerName = "rezaza-tools";
inline constexpr std::string_view kToolServerDescription =
    "Rezaza tools — session handover, skills, memory, deployments, and GPU management";

// Makes sure `dir`/.mcp.json registers a tool server; returns the file's path. A file
// larger than 2 bytes whose `mcpServers` lists at least one server (of any name) is left
// alone. Otherwise the file is written (mode 0644, two-space indentation, no trailing line
// feed) with `mcpServers` holding only the `rezaza-tools` entry ({"description",
// "command": this executable, "args": ["mcp-server"]}); the other keys of a file that holds
// a JSON object are kept. A file that cannot be read or is no JSON object is left alone and
// fails with "failed to read MCP config: %w" or "failed to parse MCP config: %w". Errors: "failed to find rezaza binary: %w", "failed to
// marshal MCP config: %w", "failed to write MCP config: %w".
base::Result<std::string> EnsureMCPConfig(std::string_view dir);

}  // namespace rezaza::server::agents

// MCPServer: an MCP server that lives in the driver's process. The CLI reaches it through
// "mcp_message" control requests, which the control protocol (query.h) hands to the server
// registered under the request's server name.
#pragma once

#include <string>

#include "base/result.h"
#include "sdk/claude/types/json_value.h"

namespace rezaza::sdk::claude {

// Implemented by the caller. HandleMessage may be called from several threads at once (one
// per incoming request); it runs on a shared worker, so it should answer promptly.
class MCPServer {
 public:
  virtual ~MCPServer() = default;
  // One JSON-RPC request object to its reply object. An error is sent to the CLI as a
  // JSON-RPC error -32603 carrying the error's text.
  virtual base::Result<types::JsonValue> HandleMessage(const types::JsonValue& message) = 0;
  virtual std::string Name() const = 0;
  virtual std::string Version() const = 0;
};

}  // namespace rezaza::sdk::claude

// The records of the agents' tool server protocol: JSON-RPC 2.0 requests and responses, one
// per line, and the MCP shapes of the tool catalogue and of tool results. Every tool handler
// answers a `CallToolResult` with exactly one text block; a failure inside a tool is such a
// result with `isError` true, never a JSON-RPC error.
//
// Threads: plain values and pure functions, safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/raw_json.h"
#include "base/result.h"

namespace rezaza::mcp {

// JSON-RPC error codes of the protocol.
inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// One request line. `id` and `params` keep their exact bytes (an empty `id` stands for a
// request without the member, a notification; "null" for an explicit null).
struct MCPRequest {
  static constexpr std::string_view kJsonTypeName = "mcp.MCPRequest";
  std::string JSONRPC;   // "jsonrpc"
  base::RawJson ID;      // "id"
  std::string Method;    // "method"
  base::RawJson Params;  // "params", omitempty
  bool HasID = false;    // the line had an `id` member
};

struct MCPError {
  int Code = 0;         // "code"
  std::string Message;  // "message"
};

// Written with its members in this order; `id` is always written (null when the request had
// none), `result` and `error` only when present.
struct MCPResponse {
  base::RawJson ID;                       // "id"
  // Shared, so a fixed answer (the catalogue) is built once.
  std::shared_ptr<const base::json::Value> Result;  // "result"
  std::optional<MCPError> Error;          // "error"
};

struct ContentBlock {
  std::string Type = "text";  // "type"
  std::string Text;           // "text"
};

struct CallToolResult {
  std::vector<ContentBlock> Content;  // "content"
  bool IsError = false;               // "isError", written only when set
};

struct Property {
  std::string Type;                         // "type"
  std::string Description;                  // "description", omitempty
  base::RawJson Default;                    // "default", omitempty: the value's JSON text
  std::vector<std::string> Enum;            // "enum", omitempty
};

// Properties keep the order in which they are listed (the catalogue's order).
struct InputSchema {
  std::string Type = "object";                              // "type"
  std::vector<std::pair<std::string, Property>> Properties;  // "properties", omitempty
  std::vector<std::string> Required;                        // "required", omitempty
};

struct Tool {
  std::string Name;         // "name"
  std::string Description;  // "description"
  InputSchema Schema;       // "inputSchema"
};

void to_json(base::json::Value& j, const MCPError& error);
void to_json(base::json::Value& j, const ContentBlock& block);
void to_json(base::json::Value& j, const CallToolResult& result);
void to_json(base::json::Value& j, const Property& property);
void to_json(base::json::Value& j, const InputSchema& schema);
void to_json(base::json::Value& j, const Tool& tool);

// Decodes one line as a request (unknown members ignored). Fails, with the decoder's text,
// for an empty line, text that is not JSON, a value that is not an object, or a member of
// the wrong type.
base::Result<MCPRequest> DecodeRequest(std::string_view line);

// The compact JSON text of a response, without a line end. Fails only when the result holds
// something JSON cannot carry.
base::Result<std::string> EncodeResponse(const MCPResponse& response);

// A result whose one text block is `text`.
CallToolResult TextResult(std::string text);
// A successful structured answer: `value` written with two-space indentation, object keys in
// byte order at every level, no final line feed.
CallToolResult JSONResult(base::json::Value value);
// The standard tool error: isError and the compact text {"error":"<message>"}.
CallToolResult MCPErrorResult(std::string_view message);
// An error result whose text is given whole (the fixed texts that read {"error": "…"}).
CallToolResult FixedErrorResult(std::string text);

}  // namespace rezaza::mcp

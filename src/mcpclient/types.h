// The records of the MCP protocol that the client reads and writes: JSON-RPC 2.0 messages,
// one JSON object per line, and the tool listing and tool call of MCP.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/raw_json.h"

namespace rezaza::mcpclient {

struct MCPError {
  static constexpr std::string_view kJsonTypeName = "mcpclient.MCPError";
  std::int64_t Code = 0;  // code
  std::string Message;    // message
  base::RawJson Data;     // data
};

// A response as read; `Result` is the exact bytes of the member.
struct MCPResponse {
  static constexpr std::string_view kJsonTypeName = "mcpclient.MCPResponse";
  std::string JSONRPC;              // jsonrpc
  std::int64_t ID = 0;              // id
  base::RawJson Result;             // result
  std::optional<MCPError> Error;    // error
};

struct Property {
  static constexpr std::string_view kJsonTypeName = "mcpclient.Property";
  std::string Type;               // type
  std::string Description;        // description
  base::RawJson Default;          // default
  std::vector<std::string> Enum;  // enum
};

struct InputSchema {
  static constexpr std::string_view kJsonTypeName = "mcpclient.InputSchema";
  std::string Type;                            // type
  std::map<std::string, Property> Properties;  // properties
  std::vector<std::string> Required;           // required
};

// A tool of the server. `RawInputSchema` holds the server's "inputSchema" byte for byte
// (empty when it was missing or null); `InputSchema` is what of it reads as the structured
// schema (a schema of other shapes leaves it partly or wholly empty).
struct Tool {
  static constexpr std::string_view kJsonTypeName = "mcpclient.Tool";
  std::string Name;                   // name
  std::string Description;            // description
  mcpclient::InputSchema InputSchema;  // inputSchema
  base::RawJson RawInputSchema;
};

struct ContentBlock {
  static constexpr std::string_view kJsonTypeName = "mcpclient.ContentBlock";
  std::string Type;  // type
  std::string Text;  // text
};

struct CallToolResult {
  static constexpr std::string_view kJsonTypeName = "mcpclient.CallToolResult";
  std::vector<ContentBlock> Content;  // content
  std::optional<bool> IsError;        // isError
};

}  // namespace rezaza::mcpclient

// Decoders of the MCP records (internal to the client).
#pragma once

#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "mcpclient/types.h"

namespace rezaza::mcpclient {

// The members of a response other than its id.
base::Result<MCPResponse> DecodeResponse(const base::json::Value& message);
// A "tools/list" result: the tools in the server's order, each with its raw schema.
base::Result<std::vector<Tool>> DecodeToolsList(const base::RawJson& result);
base::Result<CallToolResult> DecodeCallResult(const base::RawJson& result);

}  // namespace rezaza::mcpclient

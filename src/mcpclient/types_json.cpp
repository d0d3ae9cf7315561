// Decoding of the MCP records (Go's rules: null leaves a field empty, a wrong kind fails,
// unknown keys are ignored).
#include "mcpclient/types_json.h"

#include "base/json_codec.h"

namespace rezaza::mcpclient {
namespace json = base::json;

void DecodeJson(json::ObjectDecoder& d, MCPError& e) {
  d.Field("code", e.Code).Field("message", e.Message).Field("data", e.Data);
}
void DecodeJson(json::ObjectDecoder& d, MCPResponse& r) {
  d.Field("jsonrpc", r.JSONRPC).Field("result", r.Result).Field("error", r.Error);
}
void DecodeJson(json::ObjectDecoder& d, Property& p) {
  d.Field("type", p.Type).Field("description", p.Description).Field("default", p.Default).Field("enum", p.Enum);
}
void DecodeJson(json::ObjectDecoder& d, InputSchema& s) {
  d.Field("type", s.Type).Field("properties", s.Properties).Field("required", s.Required);
}
void DecodeJson(json::ObjectDecoder& d, Tool& t) {
  d.Field("name", t.Name).Field("description", t.Description).Field("inputSchema", t.RawInputSchema);
}
void DecodeJson(json::ObjectDecoder& d, ContentBlock& b) { d.Field("type", b.Type).Field("text", b.Text); }
void DecodeJson(json::ObjectDecoder& d, CallToolResult& r) { d.Field("content", r.Content).Field("isError", r.IsError); }

namespace {
struct ToolsListResult {
  static constexpr std::string_view kJsonTypeName = "mcpclient.ToolsListResult";
  std::vector<Tool> Tools;
};
void DecodeJson(json::ObjectDecoder& d, ToolsListResult& r) { d.Field("tools", r.Tools); }
}  // namespace

base::Result<MCPResponse> DecodeResponse(const json::Value& message) { return json::Decode<MCPResponse>(message); }

base::Result<std::vector<Tool>> DecodeToolsList(const base::RawJson& result) {
  // The schemas stay as their bytes, so that each tool keeps its schema as the server wrote it.
  json::Value v = RZ_TRY(result.Parse({.raw = {"tools/*/inputSchema"}}));
  ToolsListResult list = RZ_TRY(json::Decode<ToolsListResult>(v));
  for (Tool& tool : list.Tools) {
    if (tool.RawInputSchema.IsNull()) tool.RawInputSchema = base::RawJson();
    if (tool.RawInputSchema.empty()) continue;
    base::Result<json::Value> schema = tool.RawInputSchema.Parse();
    // A schema of another shape keeps what of it could be read.
    if (schema) (void)json::DecodeTo(*schema, tool.InputSchema);
  }
  return std::move(list.Tools);
}

base::Result<CallToolResult> DecodeCallResult(const base::RawJson& result) {
  if (result.empty()) return base::Error("unexpected end of JSON input");
  json::Value v = RZ_TRY(result.Parse());
  return json::Decode<CallToolResult>(v);
}

}  // namespace rezaza::mcpclient

// JSON forms of the protocol records.

#include <utility>

#include "base/json_codec.h"
#include "base/utf8.h"
#include "mcp/protocol.h"

namespace rezaza::mcp {

namespace json = base::json;

void DecodeJson(json::ObjectDecoder& d, MCPRequest& r);
void DecodeJson(json::ObjectDecoder& d, MCPRequest& r) {
  d.Field("jsonrpc", r.JSONRPC).Field("id", r.ID).Field("method", r.Method).Field("params", r.Params);
  r.HasID = d.Has("id");
}

void to_json(json::Value& j, const MCPError& error) {
  j = json::Value::object();
  j["code"] = error.Code;
  j["message"] = error.Message;
}

void to_json(json::Value& j, const ContentBlock& block) {
  j = json::Value::object();
  j["type"] = block.Type;
  j["text"] = block.Text;
}

void to_json(json::Value& j, const CallToolResult& result) {
  j = json::Value::object();
  json::Value content = json::Value::array();
  for (const ContentBlock& b : result.Content) content.push_back(b);
  j["content"] = std::move(content);
  if (result.IsError) j["isError"] = true;
}

void to_json(json::Value& j, const Property& property) {
  j = json::Value::object();
  j["type"] = property.Type;
  if (!property.Description.empty()) j["description"] = property.Description;
  if (!property.Default.empty()) j["default"] = json::RawValue(property.Default.view());
  if (!property.Enum.empty()) j["enum"] = property.Enum;
}

void to_json(json::Value& j, const InputSchema& schema) {
  j = json::Value::object();
  j["type"] = schema.Type;
  if (!schema.Properties.empty()) {
    // A map in the record, so its keys go out in byte order.
    json::Value props = json::Value::object();
    std::vector<const std::pair<std::string, Property>*> sorted;
    for (const auto& p : schema.Properties) sorted.push_back(&p);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* p : sorted) props[p->first] = p->second;
    j["properties"] = std::move(props);
  }
  if (!schema.Required.empty()) j["required"] = schema.Required;
}

void to_json(json::Value& j, const Tool& tool) {
  j = json::Value::object();
  j["name"] = tool.Name;
  j["description"] = tool.Description;
  j["inputSchema"] = tool.Schema;
}

base::Result<MCPRequest> DecodeRequest(std::string_view line) {
  // `id` and `params` stay raw: the id is echoed byte for byte, and params are decoded
  // only by the method that reads them.
  json::ParseOptions options;
  options.raw = {"id", "params"};
  auto value = json::Parse(line, options);
  if (!value.ok()) return value.error();
  auto request = json::Decode<MCPRequest>(*value);
  if (!request.ok()) return request.error();
  // An id is echoed byte for byte, except bytes that are not UTF-8: those go out as
  // U+FFFD, as the rest of the line was read, so that every answer is valid JSON.
  if (!base::ValidUTF8(request->ID.view())) {
    auto id = request->ID.Parse();
    if (id.ok()) request->ID = base::RawJson(json::Dump(*id));
  }
  return request;
}

base::Result<std::string> EncodeResponse(const MCPResponse& response) {
  json::Value j = json::Value::object();
  j["jsonrpc"] = "2.0";
  j["id"] = response.ID.empty() ? json::Value(nullptr) : json::RawValue(response.ID.view());
  if (response.Result) j["result"] = *response.Result;
  if (response.Error) j["error"] = *response.Error;
  return json::Marshal(j);
}

CallToolResult TextResult(std::string text) { return CallToolResult{{ContentBlock{"text", std::move(text)}}, false}; }

CallToolResult JSONResult(json::Value value) {
  json::SortKeysDeep(value);
  return TextResult(json::Dump(value, {.indent = "  "}));
}

CallToolResult MCPErrorResult(std::string_view message) {
  json::Value j = json::Value::object();
  j["error"] = std::string(message);
  return FixedErrorResult(json::Dump(j));
}

CallToolResult FixedErrorResult(std::string text) {
  CallToolResult r = TextResult(std::move(text));
  r.IsError = true;
  return r;
}

}  // namespace rezaza::mcp

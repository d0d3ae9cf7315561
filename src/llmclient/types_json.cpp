// The JSON forms of the request records, in the protocol's key order, and the reading of a
// tool call's arguments.
#include "llmclient/types.h"

#include <utility>

#include "base/json_codec.h"

namespace rezaza::llmclient {
namespace json = base::json;

void to_json(json::Value& j, const FunctionCall& f) {
  j = json::Value::object();
  json::Put(j, "name", f.Name);
  json::Put(j, "arguments", f.Arguments);
}

void to_json(json::Value& j, const ToolCall& call) {
  j = json::Value::object();
  json::Put(j, "id", call.ID);
  json::Put(j, "type", call.Type);
  json::Put(j, "function", call.Function);
  // Presence decides here, not the value, so an index of 0 is still written and only an absent one
  // leaves the key out.
  if (call.Index) json::Put(j, "index", *call.Index);
}

void to_json(json::Value& j, const ChatMessage& m) {
  j = json::Value::object();
  json::Put(j, "role", m.Role);
  // TextContent("") holds the two quote characters, so an empty string still counts as content and
  // keeps its key; only a RawJson with no text at all drops it.
  json::PutOmitEmpty(j, "content", m.Content);
  json::PutOmitEmpty(j, "tool_calls", m.ToolCalls);
  json::PutOmitEmpty(j, "tool_call_id", m.ToolCallID);
  json::PutOmitEmpty(j, "name", m.Name);
}

void to_json(json::Value& j, const Function& f) {
  j = json::Value::object();
  json::Put(j, "name", f.Name);
  json::Put(j, "description", f.Description);
  json::Put(j, "parameters", f.Parameters);
}

void to_json(json::Value& j, const Tool& t) {
  j = json::Value::object();
  json::Put(j, "type", t.Type);
  json::Put(j, "function", t.Function);
}

void to_json(json::Value& j, const ChatCompletionRequest& r) {
  j = json::Value::object();
  json::Put(j, "model", r.Model);
  json::Put(j, "messages", r.Messages);
  json::PutOmitEmpty(j, "tools", r.Tools);
  json::PutOmitEmpty(j, "tool_choice", r.ToolChoice);
  json::Put(j, "stream", r.Stream);
  // A temperature of 0 that was set explicitly is sent; testing the value instead of the optional
  // would lose it.
  if (r.Temperature) json::Put(j, "temperature", *r.Temperature);
  if (r.MaxTokens) json::Put(j, "max_tokens", *r.MaxTokens);
}

base::Result<std::string> MarshalRequest(const ChatCompletionRequest& request) {
  // The conversion finds the to_json overloads above by argument-dependent lookup, down through
  // the nested messages, tools and calls.
  json::Value j = request;
  return json::Marshal(j);
}

base::Result<std::string> MarshalMessages(const std::vector<ChatMessage>& messages, std::string_view indent) {
  json::Value j = messages;
  return json::Marshal(j, {.indent = indent});
}

base::RawJson TextContent(std::string_view text) {
  // Going through a JSON value adds the quotes and the escapes, so a"b becomes "a\"b" and can
  // stand in the request as raw JSON.
  return base::RawJson(json::Dump(json::Value(std::string(text))));
}

std::string ContentText(const ChatMessage& message) {
  if (message.Content.empty()) return "";
  base::Result<json::Value> v = message.Content.Parse();
  // Content that does not parse is treated like content of another kind: the caller gets "" and no
  // error.
  if (!v || !v->is_string()) return "";
  return v->get<std::string>();
}

base::Result<json::Value> ParseToolCallArguments(std::string_view arguments) {
  if (arguments.empty() || arguments == "{}") return json::Value::object();
  json::Value v = RZ_TRY(json::Parse(arguments));
  if (v.is_object()) return v;
  if (v.is_null()) return json::Value::object();  // null leaves the map empty, as in Go
  // Go's words for a JSON value of another kind read into map[string]interface {}.
  std::string_view kind = v.is_array() ? "array" : v.is_string() ? "string" : v.is_boolean() ? "bool" : "number";
  // Objects and null have returned by now, so what is neither array, string nor boolean must be a
  // number: "[1]" reports array, "3" reports number. The doubled braces are the format's escape
  // for a literal "{}".
  return base::Errorf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}", kind);
}

}  // namespace rezaza::llmclient

// The records of the chat-completions protocol: the request with its messages and tools,
// the chunks of a streamed answer, and the events the client turns them into. Field names
// follow the wire's records; the JSON keys, their order and which of them are left out when
// empty are those of the protocol (see types_json.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/raw_json.h"
#include "base/result.h"

namespace rezaza::llmclient {

// The function half of a tool call: its name and its arguments as JSON text. In a stream
// delta both are pieces that the consumer joins.
struct FunctionCall {
  std::string Name;       // name
  std::string Arguments;  // arguments
};

// A tool call of an assistant message, or one tool-call delta of a stream; a delta's first
// piece carries the id and the name, later ones only argument text, all with the index.
struct ToolCall {
  std::string ID;                  // id
  std::string Type;                // type ("function")
  FunctionCall Function;           // function
  std::optional<std::int64_t> Index;  // index; left out when absent
};

// One message of the conversation. `Content` is any JSON value (in practice a string),
// left out when empty (absent) while an empty string is sent as one: build it with
// TextContent and read it back with ContentText.
struct ChatMessage {
  std::string Role;                 // role: "system", "user", "assistant" or "tool"
  base::RawJson Content;            // content
  std::vector<ToolCall> ToolCalls;  // tool_calls; left out when empty
  std::string ToolCallID;           // tool_call_id; left out when empty
  std::string Name;                 // name; left out when empty
};

// The JSON string `text` as message content.
base::RawJson TextContent(std::string_view text);
// The text of a string content; "" for absent or null content and for other kinds.
std::string ContentText(const ChatMessage& message);

struct Function {
  std::string Name;          // name
  std::string Description;   // description
  base::RawJson Parameters;  // parameters: a JSON schema, written as it is
};

struct Tool {
  std::string Type = "function";  // type
  llmclient::Function Function;   // function
};

struct ChatCompletionRequest {
  std::string Model;                  // model; always the client's own
  std::vector<ChatMessage> Messages;  // messages
  std::vector<Tool> Tools;            // tools; left out when empty
  base::RawJson ToolChoice;           // tool_choice (e.g. "auto"); left out when absent
  bool Stream = true;                 // stream; always true
  std::optional<double> Temperature;  // temperature; left out when absent
  std::optional<std::int64_t> MaxTokens;  // max_tokens; left out when absent
};

struct Usage {
  std::int64_t PromptTokens = 0;      // prompt_tokens
  std::int64_t CompletionTokens = 0;  // completion_tokens
  std::int64_t TotalTokens = 0;       // total_tokens
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct DeltaContent {
  std::string Role;                 // role
  std::string Content;              // content
  std::vector<ToolCall> ToolCalls;  // tool_calls
};

struct DeltaChoice {
  std::int64_t Index = 0;                   // index
  DeltaContent Delta;                       // delta
  std::optional<std::string> FinishReason;  // finish_reason (string or null)
};

// The parts of a streamed chunk that the client uses; its "id", "object", "created" and
// "model" are not read.
struct ChatCompletionChunk {
  std::vector<DeltaChoice> Choices;   // choices
  std::optional<llmclient::Usage> Usage;  // usage
};

enum class StreamEventType : int {
  kText = 0,
  kToolCalls = 1,
  kDone = 2,
  kError = 3,
};

// One event of a streamed answer. A done event's empty FinishReason or absent Usage means
// that this event does not know it: it leaves what an earlier done event of the same answer
// said in place (the usage arrives in a chunk of its own after the finish reason, and the
// end marker carries neither).
struct StreamEvent {
  StreamEventType Type = StreamEventType::kText;
  std::string Text;                       // text
  std::vector<ToolCall> ToolCalls;        // tool calls: the deltas as they came
  std::string FinishReason;               // done
  std::optional<llmclient::Usage> Usage;  // done
  std::optional<base::Error> Error;       // error
};

// The request as the JSON body the service reads.
base::Result<std::string> MarshalRequest(const ChatCompletionRequest& request);
// A message list in the same form; `indent` as base::json::EncodeOptions's (empty: compact).
base::Result<std::string> MarshalMessages(const std::vector<ChatMessage>& messages, std::string_view indent = {});

// Decodes one "data: " payload of a stream. Fails on text that is not a chunk (bad JSON,
// members of the wrong kind). Safe from any thread.
base::Result<ChatCompletionChunk> DecodeChunk(std::string_view data);

// The arguments text of a tool call as an object of argument name to value: "" and "{}"
// give an empty object; anything else must be a JSON object, else its parse failure is the
// error ("invalid character ...", "json: cannot unmarshal array into Go value of type
// map[string]interface {}").
base::Result<base::json::Value> ParseToolCallArguments(std::string_view arguments);

}  // namespace rezaza::llmclient

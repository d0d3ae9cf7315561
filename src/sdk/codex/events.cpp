/*
 * Turns one line of the CLI's JSON output into a typed ThreadEvent. ParseThreadEvent parses the
 * line, reads its head and picks the record by `type`; for item events it passes the raw text of
 * `item` to ParseThreadItem, which repeats the same steps one level down. The DecodeJson overloads
 * tie JSON keys to record fields, and the head and record are decoded from one parsed value.
 * Parsing and decoding failures become a ParseError through MakeParseError, while an unlisted type
 * is no failure and gives an unknown record with its raw text.
 */
#include "sdk/codex/events.h"

#include <utility>

#include "base/go_format.h"
#include "base/json_codec.h"

namespace rezaza::sdk::codex {
namespace json = base::json;

void DecodeJson(json::ObjectDecoder& d, AgentMessageItem& v) { d.Field("id", v.ID).Field("type", v.Type).Field("text", v.Text); }
void DecodeJson(json::ObjectDecoder& d, ReasoningItem& v) { d.Field("id", v.ID).Field("type", v.Type).Field("text", v.Text); }
void DecodeJson(json::ObjectDecoder& d, CommandExecutionItem& v) {
  d.Field("id", v.ID)
      .Field("type", v.Type)
      .Field("command", v.Command)
      .Field("aggregated_output", v.AggregatedOutput)
      .Field("exit_code", v.ExitCode)
      .Field("status", v.Status);
}
void DecodeJson(json::ObjectDecoder& d, FileUpdateChange& v) { d.Field("path", v.Path).Field("kind", v.Kind); }
void DecodeJson(json::ObjectDecoder& d, FileChangeItem& v) {
  d.Field("id", v.ID).Field("type", v.Type).Field("changes", v.Changes).Field("status", v.Status);
}
// These three keys also appear as paths under "result/" in kItemParse; a renamed key must change
// in both places.
void DecodeJson(json::ObjectDecoder& d, McpToolCallResult& v) {
  d.Field("content", v.Content).Field("_meta", v.Meta).Field("structured_content", v.StructuredContent);
}
void DecodeJson(json::ObjectDecoder& d, McpToolCallError& v) { d.Field("message", v.Message); }
void DecodeJson(json::ObjectDecoder& d, McpToolCallItem& v) {
  d.Field("id", v.ID)
      .Field("type", v.Type)
      .Field("server", v.Server)
      .Field("tool", v.Tool)
      .Field("arguments", v.Arguments)
      .Field("result", v.Result)
      .Field("error", v.Error)
      .Field("status", v.Status);
}
void DecodeJson(json::ObjectDecoder& d, WebSearchItem& v) { d.Field("id", v.ID).Field("type", v.Type).Field("query", v.Query); }
void DecodeJson(json::ObjectDecoder& d, TodoItem& v) { d.Field("text", v.Text).Field("completed", v.Completed); }
void DecodeJson(json::ObjectDecoder& d, TodoListItem& v) { d.Field("id", v.ID).Field("type", v.Type).Field("items", v.Items); }
void DecodeJson(json::ObjectDecoder& d, ErrorItem& v) { d.Field("id", v.ID).Field("type", v.Type).Field("message", v.Message); }

void DecodeJson(json::ObjectDecoder& d, Usage& v) {
  d.Field("input_tokens", v.InputTokens)
      .Field("cached_input_tokens", v.CachedInputTokens)
      .Field("cache_write_input_tokens", v.CacheWriteInputTokens)
      .Field("output_tokens", v.OutputTokens)
      .Field("reasoning_output_tokens", v.ReasoningOutputTokens);
}
void DecodeJson(json::ObjectDecoder& d, ThreadError& v) { d.Field("message", v.Message); }
void DecodeJson(json::ObjectDecoder& d, ThreadStartedEvent& v) { d.Field("type", v.Type).Field("thread_id", v.ThreadID); }
void DecodeJson(json::ObjectDecoder& d, TurnStartedEvent& v) { d.Field("type", v.Type); }
void DecodeJson(json::ObjectDecoder& d, TurnCompletedEvent& v) { d.Field("type", v.Type).Field("usage", v.Usage); }
void DecodeJson(json::ObjectDecoder& d, TurnFailedEvent& v) { d.Field("type", v.Type).Field("error", v.Error); }
void DecodeJson(json::ObjectDecoder& d, ThreadErrorEvent& v) { d.Field("type", v.Type).Field("message", v.Message); }

namespace {

// What both parsers read first.
struct EventHead {
  static constexpr std::string_view kJsonTypeName = "codex.eventHead";
  std::string type;
  base::RawJson item;
};
// `item` stays raw here and is empty for events without one, which ParseThreadEvent tests before
// it parses further.
void DecodeJson(json::ObjectDecoder& d, EventHead& v) { d.Field("type", v.type).Field("item", v.item); }

// The id is read along with the type so that an item of an unlisted type can still be given its
// ID.
struct ItemHead {
  static constexpr std::string_view kJsonTypeName = "codex.itemHead";
  std::string id;
  std::string type;
};
void DecodeJson(json::ObjectDecoder& d, ItemHead& v) { d.Field("id", v.id).Field("type", v.type); }

// Limits only the excerpt in the error message; the ParseError detail keeps the whole text.
constexpr std::size_t kShownLineBytes = 200;

// Members that stay undecoded, byte for byte.
const json::ParseOptions kItemParse{.raw = {"arguments", "result/content/*", "result/_meta",
                                            "result/structured_content"}};
// Leaving `item` as text lets ParseThreadItem parse it as a document of its own, so the paths in
// kItemParse start at the item and not at the event.
const json::ParseOptions kEventParse{.raw = {"item"}};

// Decodes the value that is already parsed; `line` serves only for the error.
template <class T>
base::Result<ThreadEvent> decodeEvent(std::string_view line, const json::Value& value) {
  base::Result<T> event = json::Decode<T>(value);
  if (!event) return MakeParseError(std::string(line), event.error());
  return ThreadEvent(std::move(*event));
}

// Like decodeEvent, but a failure carries the item's own text, not the event line around it.
template <class T>
base::Result<ThreadItem> decodeItem(std::string_view object, const json::Value& value) {
  base::Result<T> item = json::Decode<T>(value);
  if (!item) return MakeParseError(std::string(object), item.error());
  return ThreadItem(std::move(*item));
}

}  // namespace

// The lambda's return type is spelled out because plain deduction would return a copy, leaving the
// outer reference dangling. The result points into `item` and lasts no longer than it does. Every
// alternative of the variant must have an ID member.
const std::string& ItemID(const ThreadItem& item) {
  return std::visit([](const auto& i) -> const std::string& { return i.ID; }, item);
}
const std::string& ItemType(const ThreadItem& item) {
  return std::visit([](const auto& i) -> const std::string& { return i.Type; }, item);
}
const std::string& EventType(const ThreadEvent& event) {
  return std::visit([](const auto& e) -> const std::string& { return e.Type; }, event);
}
// Gives a pointer into `event`, or null for an event that carries no item.
const ThreadItem* EventItem(const ThreadEvent& event) {
  return std::visit(
      [](const auto& e) -> const ThreadItem* {
        // Decided at compile time for each alternative, so a new event record with a member called
        // Item is covered without a change here.
        if constexpr (requires { e.Item; }) {
          return &e.Item;
        } else {
          return nullptr;
        }
      },
      event);
}

// Builds the message first, while `line` and `cause` are still whole, and moves both into the
// detail last. A line of 205 bytes is shown as its first 200 followed by "...", one of exactly 200
// in full. The cause is stored twice, as the error's cause and inside the ParseError.
base::Error MakeParseError(std::string line, base::Error cause) {
  std::string shown = line.size() > kShownLineBytes ? line.substr(0, kShownLineBytes) + "..." : line;
  std::string text = "failed to parse codex event " + base::Quote(shown) + ": " + cause.message();
  base::Error err = base::Error::OfKind(kParseErrorKind, std::move(text)).WithCause(cause);
  return err.WithDetail(ParseError{.Line = std::move(line), .Err = std::move(cause)});
}

// Null when `err` holds no error of this kind. Don't keep the pointer beyond the life of `err`.
const ParseError* FindParseError(const base::Error& err) {
  const base::Error* e = base::FindKind(err, kParseErrorKind);
  return e ? e->Detail<ParseError>() : nullptr;
}

base::Result<ThreadEvent> ParseThreadEvent(std::string_view line) {
  base::Result<json::Value> value = json::Parse(line, kEventParse);
  if (!value) return MakeParseError(std::string(line), value.error());
  base::Result<EventHead> head = json::Decode<EventHead>(*value);
  if (!head) return MakeParseError(std::string(line), head.error());
  const std::string& type = head->type;
  // An empty `type` text is treated like an absent one.
  if (type.empty()) return MakeParseError(std::string(line), base::Error("event is missing \"type\""));

  if (type == "item.started" || type == "item.updated" || type == "item.completed") {
    if (head->item.empty()) {
      return MakeParseError(std::string(line), base::Error(type + " event is missing \"item\""));
    }
    base::Result<ThreadItem> item = ParseThreadItem(head->item.view());
    // Passed on unwrapped, since ParseThreadItem has already made it a ParseError; its Line is
    // therefore the item's text.
    if (!item) return item.error();
    if (type == "item.started") return ThreadEvent(ItemStartedEvent{.Type = type, .Item = std::move(*item)});
    if (type == "item.updated") return ThreadEvent(ItemUpdatedEvent{.Type = type, .Item = std::move(*item)});
    // Only "item.completed" can get here. Another name added to the outer test needs its own
    // branch above, or it would come out as a completed item.
    return ThreadEvent(ItemCompletedEvent{.Type = type, .Item = std::move(*item)});
  }
  if (type == "thread.started") return decodeEvent<ThreadStartedEvent>(line, *value);
  if (type == "turn.started") return decodeEvent<TurnStartedEvent>(line, *value);
  if (type == "turn.completed") return decodeEvent<TurnCompletedEvent>(line, *value);
  if (type == "turn.failed") return decodeEvent<TurnFailedEvent>(line, *value);
  // "error" is also an item type, but that one is matched in ParseThreadItem, so the two never
  // mix.
  if (type == "error") return decodeEvent<ThreadErrorEvent>(line, *value);
  // The line is copied because the view belongs to the caller and the event may outlive it.
  return ThreadEvent(UnknownEvent{.Type = type, .Raw = std::string(line)});
}

// Fails on malformed JSON, on a head that does not decode and on an empty type, in that order,
// each time with the whole item text in the error. The full record is decoded only once the type
// has chosen it.
base::Result<ThreadItem> ParseThreadItem(std::string_view object) {
  base::Result<json::Value> value = json::Parse(object, kItemParse);
  if (!value) return MakeParseError(std::string(object), value.error());
  base::Result<ItemHead> head = json::Decode<ItemHead>(*value);
  if (!head) return MakeParseError(std::string(object), head.error());
  const std::string& type = head->type;
  if (type.empty()) return MakeParseError(std::string(object), base::Error("item is missing \"type\""));
  if (type == "agent_message") return decodeItem<AgentMessageItem>(object, *value);
  if (type == "reasoning") return decodeItem<ReasoningItem>(object, *value);
  if (type == "command_execution") return decodeItem<CommandExecutionItem>(object, *value);
  if (type == "file_change") return decodeItem<FileChangeItem>(object, *value);
  if (type == "mcp_tool_call") return decodeItem<McpToolCallItem>(object, *value);
  if (type == "web_search") return decodeItem<WebSearchItem>(object, *value);
  if (type == "todo_list") return decodeItem<TodoListItem>(object, *value);
  if (type == "error") return decodeItem<ErrorItem>(object, *value);
  return ThreadItem(UnknownItem{.ID = head->id, .Type = type, .Raw = std::string(object)});
}

}  // namespace rezaza::sdk::codex

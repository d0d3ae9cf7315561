// The Codex CLI's event stream in typed form: one JSON object per event ("thread.started",
// "item.completed", ...), the items that item events carry (messages, reasoning, commands,
// file changes, tool calls, searches, to-do lists, errors), and their parsers. Kinds that
// a newer CLI adds come back whole as UnknownEvent and UnknownItem, never as errors.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/raw_json.h"
#include "base/result.h"

namespace rezaza::sdk::codex {

// ---- Items ------------------------------------------------------------------------------

struct AgentMessageItem {
  static constexpr std::string_view kJsonTypeName = "codex.AgentMessageItem";
  std::string ID;    // id
  std::string Type;  // type: "agent_message"
  std::string Text;  // text
};

struct ReasoningItem {
  static constexpr std::string_view kJsonTypeName = "codex.ReasoningItem";
  std::string ID;
  std::string Type;  // "reasoning"
  std::string Text;  // text
};

struct CommandExecutionItem {
  static constexpr std::string_view kJsonTypeName = "codex.CommandExecutionItem";
  std::string ID;
  std::string Type;                    // "command_execution"
  std::string Command;                 // command
  std::string AggregatedOutput;        // aggregated_output
  std::optional<std::int64_t> ExitCode;  // exit_code, omitted when absent
  std::string Status;                  // status, as the CLI sends it
};

struct FileUpdateChange {
  static constexpr std::string_view kJsonTypeName = "codex.FileUpdateChange";
  std::string Path;  // path
  std::string Kind;  // kind, as the CLI sends it
};

struct FileChangeItem {
  static constexpr std::string_view kJsonTypeName = "codex.FileChangeItem";
  std::string ID;
  std::string Type;                       // "file_change"
  std::vector<FileUpdateChange> Changes;  // changes
  std::string Status;                     // status
};

struct McpToolCallResult {
  static constexpr std::string_view kJsonTypeName = "codex.McpToolCallResult";
  std::vector<base::RawJson> Content;  // content, each element undecoded
  base::RawJson Meta;                  // _meta, omitted when empty
  base::RawJson StructuredContent;     // structured_content, omitted when empty
};

struct McpToolCallError {
  static constexpr std::string_view kJsonTypeName = "codex.McpToolCallError";
  std::string Message;  // message
};

struct McpToolCallItem {
  static constexpr std::string_view kJsonTypeName = "codex.McpToolCallItem";
  std::string ID;
  std::string Type;                          // "mcp_tool_call"
  std::string Server;                        // server
  std::string Tool;                          // tool
  base::RawJson Arguments;                   // arguments, omitted when empty
  std::optional<McpToolCallResult> Result;   // result
  std::optional<McpToolCallError> Error;     // error
  std::string Status;                        // status
};

struct WebSearchItem {
  static constexpr std::string_view kJsonTypeName = "codex.WebSearchItem";
  std::string ID;
  std::string Type;   // "web_search"
  std::string Query;  // query
};

struct TodoItem {
  static constexpr std::string_view kJsonTypeName = "codex.TodoItem";
  std::string Text;        // text
  bool Completed = false;  // completed
};

struct TodoListItem {
  static constexpr std::string_view kJsonTypeName = "codex.TodoListItem";
  std::string ID;
  std::string Type;             // "todo_list"
  std::vector<TodoItem> Items;  // items
};

struct ErrorItem {
  static constexpr std::string_view kJsonTypeName = "codex.ErrorItem";
  std::string ID;
  std::string Type;     // "error"
  std::string Message;  // message
};

// An item of a type this library does not know: its id and type, and the whole object.
struct UnknownItem {
  std::string ID;
  std::string Type;
  std::string Raw;
};

using ThreadItem = std::variant<AgentMessageItem, ReasoningItem, CommandExecutionItem, FileChangeItem,
                                McpToolCallItem, WebSearchItem, TodoListItem, ErrorItem, UnknownItem>;
const std::string& ItemID(const ThreadItem& item);
const std::string& ItemType(const ThreadItem& item);

// ---- Events -----------------------------------------------------------------------------

struct Usage {
  static constexpr std::string_view kJsonTypeName = "codex.Usage";
  std::int64_t InputTokens = 0;            // input_tokens
  std::int64_t CachedInputTokens = 0;      // cached_input_tokens
  std::int64_t CacheWriteInputTokens = 0;  // cache_write_input_tokens
  std::int64_t OutputTokens = 0;           // output_tokens
  std::int64_t ReasoningOutputTokens = 0;  // reasoning_output_tokens
};

struct ThreadError {
  static constexpr std::string_view kJsonTypeName = "codex.ThreadError";
  std::string Message;  // message
};

struct ThreadStartedEvent {
  static constexpr std::string_view kJsonTypeName = "codex.ThreadStartedEvent";
  std::string Type;      // "thread.started"
  std::string ThreadID;  // thread_id
};
struct TurnStartedEvent {
  static constexpr std::string_view kJsonTypeName = "codex.TurnStartedEvent";
  std::string Type;  // "turn.started"
};
struct TurnCompletedEvent {
  static constexpr std::string_view kJsonTypeName = "codex.TurnCompletedEvent";
  std::string Type;   // "turn.completed"
  struct Usage Usage;  // usage
};
struct TurnFailedEvent {
  static constexpr std::string_view kJsonTypeName = "codex.TurnFailedEvent";
  std::string Type;   // "turn.failed"
  ThreadError Error;  // error
};
// "item.started", "item.updated" and "item.completed".
struct ItemStartedEvent {
  std::string Type;
  ThreadItem Item;  // from the "item" member
};
struct ItemUpdatedEvent {
  std::string Type;
  ThreadItem Item;
};
struct ItemCompletedEvent {
  std::string Type;
  ThreadItem Item;
};
struct ThreadErrorEvent {
  static constexpr std::string_view kJsonTypeName = "codex.ThreadErrorEvent";
  std::string Type;     // "error"
  std::string Message;  // message
};
// An event of a type this library does not know: its type and the whole line.
struct UnknownEvent {
  std::string Type;
  std::string Raw;
};

using ThreadEvent = std::variant<ThreadStartedEvent, TurnStartedEvent, TurnCompletedEvent, TurnFailedEvent,
                                 ItemStartedEvent, ItemUpdatedEvent, ItemCompletedEvent, ThreadErrorEvent,
                                 UnknownEvent>;
const std::string& EventType(const ThreadEvent& event);
// The item of an item event; null for the other kinds.
const ThreadItem* EventItem(const ThreadEvent& event);

// ---- Parsing ----------------------------------------------------------------------------

// The failure to parse one event line or item object. The error's text is
// "failed to parse codex event %q: <cause>", the input cut to its first 200 bytes
// followed by "..." when longer; its cause is `Err`.
struct ParseError {
  std::string Line;  // the input that failed
  base::Error Err;   // the cause
};
inline constexpr std::string_view kParseErrorKind = "codex.ParseError";
base::Error MakeParseError(std::string line, base::Error cause);
const ParseError* FindParseError(const base::Error& err);

// One event line. Errors (ParseError): a line that is not a JSON object of the event's
// shape, an empty or missing "type" ("event is missing \"type\""), an item event without
// "item" ("<type> event is missing \"item\""), and the errors of ParseThreadItem as they are.
base::Result<ThreadEvent> ParseThreadEvent(std::string_view line);
// One item object. Errors (ParseError): an object that does not decode, an empty or missing
// "type" ("item is missing \"type\"").
base::Result<ThreadItem> ParseThreadItem(std::string_view object);

}  // namespace rezaza::sdk::codex

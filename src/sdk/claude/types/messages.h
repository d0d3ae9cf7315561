// The stream messages of the Claude Code CLI: one record per stdout line, a closed family.
//
// The transport turns each line into one of these with UnmarshalMessage (unmarshal.h) and
// hands it on as a MessagePtr; records are not changed after parsing, so they may be read
// from any thread. Fields keep the CLI's JSON keys (shown beside each field); optional
// fields distinguish an absent key from an empty value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "sdk/claude/types/content_blocks.h"
#include "sdk/claude/types/json_value.h"

namespace rezaza::sdk::claude::types {

struct UserMessage;
struct AssistantMessage;
struct SystemMessage;
struct ResultMessage;
struct StreamEvent;
struct RateLimitEvent;
struct MirrorErrorMessage;
struct HookEventMessage;
struct TaskStartedMessage;
struct TaskProgressMessage;
struct TaskNotificationMessage;
struct TaskUpdatedMessage;
struct StreamErrorMessage;

class Message {
 public:
  virtual ~Message() = default;
  // The `type` text exactly as received (a task message that arrived as a "system" line
  // reports "system").
  virtual const std::string& GetMessageType() const = 0;
  // Whether a UI should show the message; fixed per kind.
  virtual bool ShouldDisplayToUser() const = 0;

 private:
  // Only the kinds below belong to the family.
  Message() = default;
  friend struct UserMessage;
  friend struct AssistantMessage;
  friend struct SystemMessage;
  friend struct ResultMessage;
  friend struct StreamEvent;
  friend struct RateLimitEvent;
  friend struct MirrorErrorMessage;
  friend struct HookEventMessage;
  friend struct TaskStartedMessage;
  friend struct TaskProgressMessage;
  friend struct TaskNotificationMessage;
  friend struct TaskUpdatedMessage;
  friend struct StreamErrorMessage;
};

using MessagePtr = std::shared_ptr<const Message>;

struct UserMessage final : Message {
  std::string Type;  // `type`
  // `content`: a text or a list of blocks.
  std::variant<std::string, ContentBlocks> Content;
  std::optional<std::string> ParentToolUseID;    // `parent_tool_use_id`
  std::optional<std::string> UUID;               // `uuid`
  JsonValue ToolUseResult;                       // `tool_use_result` when it was an object
  std::optional<std::string> ToolUseResultText;  // `tool_use_result` when it was a text (not encoded)

  const std::string& GetMessageType() const override { return Type; }
  bool ShouldDisplayToUser() const override { return true; }
};

struct AssistantMessageError {
  std::string Type;     // `type`
  std::string Message;  // `message`
};

struct AssistantMessage final : Message {
  std::string Type;                             // `type`
  ContentBlocks Content;                        // `content`
  std::string Model;                            // `model`
  std::optional<std::string> ParentToolUseID;   // `parent_tool_use_id`
  std::optional<AssistantMessageError> Error;   // `error`
  JsonValue Usage;                              // `usage` (an object)
  std::optional<std::string> MessageID;         // `message_id`
  std::optional<std::string> StopReason;        // `stop_reason`
  std::optional<std::string> SessionID;         // `session_id`
  std::optional<std::string> UUID;              // `uuid`

  const std::string& GetMessageType() const override { return Type; }
  bool ShouldDisplayToUser() const override { return true; }
};

// Also carries control requests and responses and every line of a kind not listed here.
// Data holds every top-level key of the line besides the six below (a key inside the
// line's own `data` object wins over a top-level key of the same name).
struct SystemMessage final : Message {
  std::string Type;       // `type`
  std::string Subtype;    // `subtype`
  JsonValue Data;         // `data` (an object)
  JsonValue Response;     // `response` (an object)
  JsonValue Request;      // `request` (an object)
  std::string RequestID;  // `request_id`

  bool IsInit() const { return Subtype == "init"; }
  bool IsWarning() const { return Subtype == "warning"; }
  bool IsError() const { return Subtype == "error"; }
  bool IsInfo() const { return Subtype == "info"; }
  bool IsDebug() const { return Subtype == "debug"; }

  const std::string& GetMessageType() const override { return Type; }
  bool ShouldDisplayToUser() const override { return !IsInit() && !IsDebug(); }
};

// The end of a turn.
struct ResultMessage final : Message {
  std::string Type;                       // `type`
  std::string Subtype;                    // `subtype`
  std::int64_t DurationMs = 0;            // `duration_ms`
  std::int64_t DurationAPIMs = 0;         // `duration_api_ms`
  bool IsError = false;                   // `is_error`
  std::int64_t NumTurns = 0;              // `num_turns`
  std::string SessionID;                  // `session_id`
  std::optional<double> TotalCostUSD;     // `total_cost_usd`
  JsonValue Usage;                        // `usage` (an object)
  std::optional<std::string> Result;      // `result`
  std::optional<std::string> StopReason;  // `stop_reason`
  JsonValue StructuredOutput;             // `structured_output`
  JsonValue ModelUsage;                   // `model_usage` (an object)
  std::vector<JsonValue> PermissionDenials;  // `permission_denials`
  std::optional<std::string> UUID;        // `uuid`

  const std::string& GetMessageType() const override { return Type; }
  bool ShouldDisplayToUser() const override { return false; }
};

// A partial-message event.
struct StreamEvent final : Message {
  std::string Type;                            // `type`
  std::string UUID;                            // `uuid`
  std::string SessionID;                       // `session_id`
  JsonValue Event;                             // `event` (an object)
  std::optional<std::string> ParentToolUseID;  // `parent_tool_use_id`

  const std::string& GetMessageType() const override { return Type; }
  bool ShouldDisplayToUser() const override { return false; }
};

struct RateLimitInfo {
  std::string Status;                                // `status`
  std::optional<std::string> ResetsAt;               // `resets_at`
  std::string RateLimitType;                         // `rate_limit_type`
  std::optional<double> Utilization;                 // `utilization`
  std::optional<std::string> OverageStatus;          // `overage_status`
  std::optional<std::string> OverageResetsAt;        // `overage_resets_at`
  std::optional<std::string> OverageDisabledReason;  // `overage_disabled_reason`
  JsonValue Raw;                                     // `raw` (an object)
};

struct RateLimitEvent final : Message {
  std::string Type;                             // `type`
  std::optional<types::RateLimitInfo> RateLimitInfo;  // `rate_limit_info`
  std::optional<std::string> UUID;              // `uuid`
  std::optional<std::string> SessionID;         // `session_id`

  const std::string& GetMessageType() const override { return Type; }
  bool ShouldDisplayToUser() const override { return false; }
};

struct MirrorErrorMessage final : Message {
  std::string Type;     // `type`
  JsonValue Key;        // `key`
  std::string Error;    // `error`
  std::string Message;  // `message`

  const std::string& GetMessageType() const override { return Type; }
  bool ShouldDisplayToUser() const override { return true; }
};

struct HookEventMessage final : Message {
  std::string Type;       // `type`
  std::string Event;      // `event`
  std::string HookName;   // `hook_name`
  JsonValue Data;         // `data` (an object)
  std::string SessionID;  // `session_id`

  const std::string& GetMessageType() const override { return Type; }
  bool ShouldDisplayToUser() const override { return false; }
};

struct TaskStartedMessage final : Message {
  std::string Type;       // `type`
  std::string TaskID;     // `task_id`
  std::string SessionID;  // `session_id`

  const std::string& GetMessageType() const override { return Type; }
  bool ShouldDisplayToUser() const override { return false; }
};

struct TaskProgressMessage final : Message {
  std::string Type;       // `type`
  std::string TaskID;     // `task_id`
  std::string SessionID;  // `session_id`
  JsonValue Data;         // `data` (an object)

  const std::string& GetMessageType() const override { return Type; }
  bool ShouldDisplayToUser() const override { return false; }
};

struct TaskUsage {
  std::int64_t TotalTokens = 0;  // `total_tokens`
  std::int64_t ToolUses = 0;     // `tool_uses`
  std::int64_t DurationMs = 0;   // `duration_ms`
};

struct TaskNotificationMessage final : Message {
  std::string Type;                  // `type`
  std::string TaskID;                // `task_id`
  std::string Status;                // `status`
  std::string SessionID;             // `session_id`
  std::optional<TaskUsage> Usage;    // `usage`
  std::optional<std::string> Error;  // `error`
  JsonValue Data;                    // `data` (an object)

  const std::string& GetMessageType() const override { return Type; }
  bool ShouldDisplayToUser() const override { return true; }
};

struct TaskUpdatedMessage final : Message {
  std::string Type;       // `type`
  std::string Subtype;    // `subtype`
  std::string TaskID;     // `task_id`
  JsonValue Patch;        // `patch` (an object)
  std::string Status;     // the text `status` of Patch (not encoded)
  std::string SessionID;  // `session_id`
  std::string UUID;       // `uuid`

  // True for "completed", "failed", "killed" and "stopped".
  bool IsTerminal() const;

  const std::string& GetMessageType() const override { return Type; }
  bool ShouldDisplayToUser() const override { return false; }
};

// Not a line of the CLI: the driver's note that its output failed, written where the
// failed line (or the rest of the output) would have been. It ends the turn that is open:
// a line that could not be read (JSONDecodeError, or a LineTooLongError), or the CLI's
// death (a ProcessError with its exit status or signal and its last stderr lines).
struct StreamErrorMessage final : Message {
  explicit StreamErrorMessage(base::Error error) : Error(std::move(error)) {}
  std::string Type = std::string(kStreamErrorType);
  base::Error Error;

  static constexpr std::string_view kStreamErrorType = "stream_error";
  const std::string& GetMessageType() const override { return Type; }
  bool ShouldDisplayToUser() const override { return true; }
};

// Whether `msg` ends a turn: a ResultMessage, or a StreamErrorMessage.
bool EndsTurn(const Message& msg);

}  // namespace rezaza::sdk::claude::types

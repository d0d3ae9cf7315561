// The records of the command history: shell commands that agents ran (`shell_commands`),
// tool invocations of agents (`claude_commands`), running per-command statistics
// (`command_stats`) and the filter of the history lists.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time_value.h"

namespace rezaza::base::json {
class ObjectDecoder;
}  // namespace rezaza::base::json

namespace rezaza::database {

// One row of `shell_commands`. JSON: "id", "conversation_id", "command", "executed_at" and
// "created_at" always; the other texts omitempty, the optional integers left out when absent.
struct ShellCommand {
  static constexpr std::string_view kJsonTypeName = "database.ShellCommand";

  std::int64_t ID = 0;                     // "id": filled by recording
  std::string ConversationID;              // "conversation_id": the agent session's id
  std::string SessionName;                 // "session_name"
  std::string Command;                     // "command": the command line as run
  std::string Description;                 // "description"
  std::string WorkingDirectory;            // "working_directory"
  std::string GitBranch;                   // "git_branch"
  std::string ModelProvider;               // "model_provider"
  std::string ModelName;                   // "model_name"
  std::optional<std::int64_t> ExitCode;    // "exit_code"
  std::string Stdout;                      // "stdout"
  std::string Stderr;                      // "stderr"
  std::optional<std::int64_t> DurationMs;  // "duration_ms": milliseconds
  base::Time ExecutedAt;                   // "executed_at": set by the caller
  base::Time CreatedAt;                    // "created_at": column default

  bool operator==(const ShellCommand&) const = default;
};

// One row of `claude_commands`: one tool invocation. JSON as ShellCommand, with "tool_name"
// and "success" always written.
struct ClaudeCommand {
  static constexpr std::string_view kJsonTypeName = "database.ClaudeCommand";

  std::int64_t ID = 0;                     // "id"
  std::string ConversationID;              // "conversation_id"
  std::string SessionName;                 // "session_name"
  std::string ToolName;                    // "tool_name"
  std::string Parameters;                  // "parameters": JSON text of the tool's input
  std::string Result;                      // "result": JSON text of its result
  std::string WorkingDirectory;            // "working_directory"
  std::string GitBranch;                   // "git_branch"
  std::string ModelProvider;               // "model_provider"
  std::string ModelName;                   // "model_name"
  bool Success = false;                    // "success"
  std::string ErrorMessage;                // "error_message"
  std::optional<std::int64_t> DurationMs;  // "duration_ms"
  base::Time ExecutedAt;                   // "executed_at"
  base::Time CreatedAt;                    // "created_at"

  bool operator==(const ClaudeCommand&) const = default;
};

// One row of `command_stats` (unique on type and name).
struct CommandStat {
  std::int64_t ID = 0;              // "id"
  std::string CommandType;          // "command_type": "shell" or "claude"
  std::string CommandName;          // "command_name": program or tool, "unknown" when empty
  std::int64_t ExecutionCount = 0;  // "execution_count"
  std::int64_t SuccessCount = 0;    // "success_count"
  std::int64_t FailureCount = 0;    // "failure_count"
  std::int64_t AvgDurationMs = 0;   // "avg_duration_ms": running average, whole ms
  base::Time LastExecutedAt;        // "last_executed_at"
  base::Time CreatedAt;             // "created_at"
  base::Time UpdatedAt;             // "updated_at"

  bool operator==(const CommandStat&) const = default;
};

// The filter of both history lists. Its JSON form (where it is echoed back) uses the field
// names as keys.
struct CommandHistoryQuery {
  std::string ConversationID;           // only this conversation when not empty
  std::int64_t Limit = 0;               // at most this many rows when > 0
  std::int64_t Offset = 0;              // skip this many rows when > 0
  std::optional<base::Time> StartDate;  // only rows executed at or after it
  std::optional<base::Time> EndDate;    // only rows executed at or before it
  std::string ToolName;                 // tool invocations only: only this tool when set
  std::string CommandType;              // read by no query

  bool operator==(const CommandHistoryQuery&) const = default;
};

// JSON forms (command_history_json.cpp).
void to_json(base::json::Value& j, const ShellCommand& command);
void to_json(base::json::Value& j, const ClaudeCommand& command);
void to_json(base::json::Value& j, const CommandStat& stat);
void to_json(base::json::Value& j, const CommandHistoryQuery& query);
void DecodeJson(base::json::ObjectDecoder& d, ShellCommand& command);
void DecodeJson(base::json::ObjectDecoder& d, ClaudeCommand& command);

}  // namespace rezaza::database

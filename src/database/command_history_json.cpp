/*
 * Maps the command history records to JSON, and reads shell commands and tool invocations back
 * from it. Each encoder starts from a new object and decides key by key whether an empty value is
 * written or left out. The decoders name the same keys as the encoders of their types, so a
 * renamed or added key has to be changed on both sides.
 */
#include "base/json_codec.h"
#include "database/command_history_records.h"

namespace rezaza::database {

void to_json(base::json::Value& j, const ShellCommand& command) {
  namespace json = base::json;
  // Any earlier content of the target is discarded, so no stale keys survive.
  j = json::Value::object();
  json::Put(j, "id", command.ID);
  json::Put(j, "conversation_id", command.ConversationID);
  json::PutOmitEmpty(j, "session_name", command.SessionName);
  json::Put(j, "command", command.Command);
  json::PutOmitEmpty(j, "description", command.Description);
  json::PutOmitEmpty(j, "working_directory", command.WorkingDirectory);
  json::PutOmitEmpty(j, "git_branch", command.GitBranch);
  json::PutOmitEmpty(j, "model_provider", command.ModelProvider);
  json::PutOmitEmpty(j, "model_name", command.ModelName);
  // The exit code and the duration are optional, which keeps a value that was not recorded apart
  // from a number.
  json::PutOmitEmpty(j, "exit_code", command.ExitCode);
  json::PutOmitEmpty(j, "stdout", command.Stdout);
  json::PutOmitEmpty(j, "stderr", command.Stderr);
  json::PutOmitEmpty(j, "duration_ms", command.DurationMs);
  json::Put(j, "executed_at", command.ExecutedAt);
  json::Put(j, "created_at", command.CreatedAt);
}

void to_json(base::json::Value& j, const ClaudeCommand& command) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", command.ID);
  json::Put(j, "conversation_id", command.ConversationID);
  json::PutOmitEmpty(j, "session_name", command.SessionName);
  json::Put(j, "tool_name", command.ToolName);
  // Parameters and result are strings that hold JSON text, and they are sent as strings, not as
  // nested objects. A reader has to parse them a second time: an input of {"a":1} arrives as a
  // quoted string with its inner quotes escaped.
  json::PutOmitEmpty(j, "parameters", command.Parameters);
  json::PutOmitEmpty(j, "result", command.Result);
  json::PutOmitEmpty(j, "working_directory", command.WorkingDirectory);
  json::PutOmitEmpty(j, "git_branch", command.GitBranch);
  json::PutOmitEmpty(j, "model_provider", command.ModelProvider);
  json::PutOmitEmpty(j, "model_name", command.ModelName);
  // Written even when false, so a failed invocation is stated outright and does not show up as a
  // missing key.
  json::Put(j, "success", command.Success);
  json::PutOmitEmpty(j, "error_message", command.ErrorMessage);
  json::PutOmitEmpty(j, "duration_ms", command.DurationMs);
  json::Put(j, "executed_at", command.ExecutedAt);
  json::Put(j, "created_at", command.CreatedAt);
}

// All ten keys are written whatever their values, so a counter at zero still appears as 0.
void to_json(base::json::Value& j, const CommandStat& stat) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", stat.ID);
  json::Put(j, "command_type", stat.CommandType);
  json::Put(j, "command_name", stat.CommandName);
  json::Put(j, "execution_count", stat.ExecutionCount);
  json::Put(j, "success_count", stat.SuccessCount);
  json::Put(j, "failure_count", stat.FailureCount);
  json::Put(j, "avg_duration_ms", stat.AvgDurationMs);
  // A row with no stored execution time carries the zero time here, put in by scanCommandStat, so
  // the key is present in that case too.
  json::Put(j, "last_executed_at", stat.LastExecutedAt);
  json::Put(j, "created_at", stat.CreatedAt);
  json::Put(j, "updated_at", stat.UpdatedAt);
}

// The keys are the C++ member names, unlike the lower-case keys of the records above. Put is used
// throughout, also for the two optional dates, so an unset filter is not dropped by the omit-empty
// rule. This type is only encoded here; it has no decoder beside it.
void to_json(base::json::Value& j, const CommandHistoryQuery& query) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "ConversationID", query.ConversationID);
  json::Put(j, "Limit", query.Limit);
  json::Put(j, "Offset", query.Offset);
  json::Put(j, "StartDate", query.StartDate);
  json::Put(j, "EndDate", query.EndDate);
  json::Put(j, "ToolName", query.ToolName);
  json::Put(j, "CommandType", query.CommandType);
}

// The calls chain on the decoder, one for each key that the encoder can write, including those it
// leaves out when empty.
void DecodeJson(base::json::ObjectDecoder& d, ShellCommand& command) {
  d.Field("id", command.ID)
      .Field("conversation_id", command.ConversationID)
      .Field("session_name", command.SessionName)
      .Field("command", command.Command)
      .Field("description", command.Description)
      .Field("working_directory", command.WorkingDirectory)
      .Field("git_branch", command.GitBranch)
      .Field("model_provider", command.ModelProvider)
      .Field("model_name", command.ModelName)
      .Field("exit_code", command.ExitCode)
      .Field("stdout", command.Stdout)
      .Field("stderr", command.Stderr)
      .Field("duration_ms", command.DurationMs)
      .Field("executed_at", command.ExecutedAt)
      .Field("created_at", command.CreatedAt);
}

// The id and created_at are decoded as well, but recording does not store them:
// RecordClaudeCommand replaces the id with that of the new row and does not bind the creation
// time.
void DecodeJson(base::json::ObjectDecoder& d, ClaudeCommand& command) {
  d.Field("id", command.ID)
      .Field("conversation_id", command.ConversationID)
      .Field("session_name", command.SessionName)
      .Field("tool_name", command.ToolName)
      .Field("parameters", command.Parameters)
      .Field("result", command.Result)
      .Field("working_directory", command.WorkingDirectory)
      .Field("git_branch", command.GitBranch)
      .Field("model_provider", command.ModelProvider)
      .Field("model_name", command.ModelName)
      .Field("success", command.Success)
      .Field("error_message", command.ErrorMessage)
      .Field("duration_ms", command.DurationMs)
      .Field("executed_at", command.ExecutedAt)
      .Field("created_at", command.CreatedAt);
}

}  // namespace rezaza::database

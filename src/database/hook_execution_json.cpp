/*
 * Converts hook runs to and from JSON, and the statistics to JSON only. Both directions of a run
 * use the same keys, so a key changed in one must be changed in the other.
 */
#include "database/hook_execution.h"

#include "base/json_codec.h"

namespace rezaza::database {

// `blocked` is written with Put, so a run that was not blocked still sends an explicit false.
// Optional details of the run are dropped when empty.
void to_json(base::json::Value& j, const HookExecution& e) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", e.ID);
  json::PutOmitEmpty(j, "session_id", e.SessionID);
  json::Put(j, "event_name", e.EventName);
  json::PutOmitEmpty(j, "matcher", e.Matcher);
  json::Put(j, "hook_type", e.HookType);
  json::PutOmitEmpty(j, "command", e.Command);
  json::PutOmitEmpty(j, "input_json", e.InputJSON);
  json::PutOmitEmpty(j, "stdout", e.Stdout);
  json::PutOmitEmpty(j, "stderr", e.Stderr);
  json::PutOmitEmpty(j, "exit_code", e.ExitCode);
  json::PutOmitEmpty(j, "duration_ms", e.DurationMs);
  json::Put(j, "blocked", e.Blocked);
  json::Put(j, "created_at", e.CreatedAt);
}

// Sent as a map: the keys come out sorted.
void to_json(base::json::Value& j, const HookExecutionStats& s) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "blocked_count", s.BlockedCount);
  json::Put(j, "by_event", s.ByEvent);
  json::Put(j, "total_executions", s.TotalExecutions);
}

// Accepts `created_at` as well, but the value does not reach the table: RecordExecution lets the
// database stamp the time.
void DecodeJson(base::json::ObjectDecoder& d, HookExecution& e) {
  d.Field("id", e.ID)
      .Field("session_id", e.SessionID)
      .Field("event_name", e.EventName)
      .Field("matcher", e.Matcher)
      .Field("hook_type", e.HookType)
      .Field("command", e.Command)
      .Field("input_json", e.InputJSON)
      .Field("stdout", e.Stdout)
      .Field("stderr", e.Stderr)
      .Field("exit_code", e.ExitCode)
      .Field("duration_ms", e.DurationMs)
      .Field("blocked", e.Blocked)
      .Field("created_at", e.CreatedAt);
}

}  // namespace rezaza::database

/*
 * Builds the JSON maps for a terminal session and for the terminal statistics, adding the keys one
 * by one and testing each optional field before its key is written.
 */
#include "database/terminal.h"

#include "base/json_codec.h"

namespace rezaza::database {

// Sent as maps: keys in ascending order, optional keys only with a value.
void to_json(base::json::Value& j, const TerminalSession& t) {
  namespace json = base::json;
  // Starts from an empty object, which discards anything `j` held before.
  j = json::Value::object();
  json::Put(j, "agent_session_id", t.AgentSessionID);
  json::Put(j, "cols", t.Cols);
  if (t.EndedAt) json::Put(j, "ended_at", *t.EndedAt);
  // Tests for presence, not for a nonzero value: an exit status of 0 is still written.
  if (t.ExitCode) json::Put(j, "exit_code", *t.ExitCode);
  json::Put(j, "id", t.ID);
  json::Put(j, "last_activity_at", t.LastActivityAt);
  json::Put(j, "rows", t.Rows);
  json::Put(j, "shell", t.Shell);
  json::Put(j, "started_at", t.StartedAt);
  json::Put(j, "working_directory", t.WorkingDirectory);
}

void to_json(base::json::Value& j, const TerminalStats& s) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "active_sessions", s.ActiveSessions);
  // An average of 0 is written too; only a missing one drops the key.
  if (s.AverageDurationSeconds) json::Put(j, "average_duration_seconds", *s.AverageDurationSeconds);
  json::Put(j, "total_commands", s.TotalCommands);
  json::Put(j, "total_sessions", s.TotalSessions);
}

}  // namespace rezaza::database

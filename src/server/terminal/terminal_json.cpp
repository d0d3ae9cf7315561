// JSON forms of the terminal records: the settings in their file keys, a terminal under its
// field names (times in RFC 3339, absent optionals as null) and the statistics.
#include "base/json_codec.h"
#include "server/terminal/pty_manager.h"

namespace rezaza::server::terminal {

void to_json(base::json::Value& j, const Config& c) {
  j = base::json::Value::object();
  base::json::Put(j, "enabled", c.Enabled);
  base::json::Put(j, "default_shell", c.DefaultShell);
  base::json::Put(j, "idle_timeout_minutes", c.IdleTimeoutMinutes);
  base::json::Put(j, "max_concurrent_terminals", c.MaxConcurrentTerminals);
  base::json::Put(j, "allowed_shells", c.AllowedShells);
  base::json::Put(j, "restricted_mode", c.RestrictedMode);
  base::json::Put(j, "command_history_enabled", c.CommandHistoryEnabled);
  base::json::Put(j, "max_output_buffer_kb", c.MaxOutputBufferKB);
  base::json::Put(j, "environment", c.Environment);
}

void to_json(base::json::Value& j, const TerminalSession& s) {
  auto st = s.Snapshot();
  j = base::json::Value::object();
  base::json::Put(j, "ID", s.ID);
  base::json::Put(j, "AgentSessionID", s.AgentSessionID);
  base::json::Put(j, "Shell", s.Shell);
  base::json::Put(j, "WorkingDir", s.WorkingDir);
  base::json::Put(j, "CreatedAt", s.CreatedAt);
  base::json::Put(j, "LastActivityAt", st.LastActivityAt);
  base::json::Put(j, "Rows", st.Rows);
  base::json::Put(j, "Cols", st.Cols);
  base::json::Put(j, "ExitCode", st.ExitCode);
  base::json::Put(j, "EndedAt", st.EndedAt);
}

void to_json(base::json::Value& j, const Stats& s) {
  j = base::json::Value::object();
  base::json::Put(j, "total_terminal_sessions", s.TotalTerminalSessions);
  base::json::Put(j, "active_terminals", s.ActiveTerminals);
  base::json::Put(j, "total_commands_executed", s.TotalCommandsExecuted);
  base::json::Put(j, "total_data_transferred", s.TotalDataTransferred);
  base::json::Put(j, "average_session_duration_seconds", s.AverageSessionDurationSeconds);
  base::json::Put(j, "command_stats", s.CommandStats);
}

}  // namespace rezaza::server::terminal

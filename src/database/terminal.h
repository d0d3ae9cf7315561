// The records of the terminal repository: one shell terminal of an agent session and the
// figures over all terminals. Both travel as JSON maps (keys in ascending order, times as
// RFC 3339 text) whose optional keys are left out when they have no value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time_value.h"

namespace rezaza::database {

// One row of `terminal_sessions`.
struct TerminalSession {
  std::string ID;                       // "id": chosen by the caller
  std::string AgentSessionID;           // "agent_session_id"
  std::string Shell;                    // "shell"
  std::string WorkingDirectory;         // "working_directory"
  base::Time StartedAt;                 // "started_at": stamped by the database
  std::optional<base::Time> EndedAt;    // "ended_at": only once the terminal has ended
  std::optional<std::int64_t> ExitCode; // "exit_code": only when an exit status was stored
  std::int64_t Rows = 0;                // "rows"
  std::int64_t Cols = 0;                // "cols"
  base::Time LastActivityAt;            // "last_activity_at"

  bool operator==(const TerminalSession&) const = default;
};

// The figures of GetTerminalStats.
struct TerminalStats {
  std::int64_t TotalSessions = 0;   // "total_sessions"
  std::int64_t ActiveSessions = 0;  // "active_sessions": terminals that have not ended
  std::int64_t TotalCommands = 0;   // "total_commands"
  // "average_duration_seconds": over the ended terminals; absent when none has ended.
  std::optional<double> AverageDurationSeconds;

  bool operator==(const TerminalStats&) const = default;
};

// JSON forms (terminal_json.cpp).
void to_json(base::json::Value& j, const TerminalSession& terminal);
void to_json(base::json::Value& j, const TerminalStats& stats);

}  // namespace rezaza::database

// The records of the hook executions repository: one reported run of a hook (a command,
// HTTP call, prompt or agent that an agent CLI ran on one of its hook events), the filter of
// a listing, and the statistics over all runs. JSON keys as the hooks REST API sends and
// receives them; times travel as RFC 3339 text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time_value.h"

namespace rezaza::base::json {
class ObjectDecoder;
}  // namespace rezaza::base::json

namespace rezaza::database {

// One row of `hook_executions`.
struct HookExecution {
  static constexpr std::string_view kJsonTypeName = "database.HookExecution";

  std::string ID;                         // "id": UUID, generated when empty
  std::optional<std::string> SessionID;   // "session_id", omitempty: stored only when the
                                          // agent session exists
  std::string EventName;                  // "event_name"
  std::string Matcher;                    // "matcher", omitempty
  std::string HookType;                   // "hook_type": "command", "http", "prompt", "agent"
  std::string Command;                    // "command", omitempty
  std::string InputJSON;                  // "input_json", omitempty
  std::string Stdout;                     // "stdout", omitempty
  std::string Stderr;                     // "stderr", omitempty
  std::optional<std::int64_t> ExitCode;   // "exit_code", omitempty
  std::optional<std::int64_t> DurationMs; // "duration_ms", omitempty
  bool Blocked = false;                   // "blocked"
  base::Time CreatedAt;                   // "created_at": stamped by the database (UTC)

  bool operator==(const HookExecution&) const = default;
};

// The filter of HookRepository::GetExecutions; empty texts and an absent `Blocked` do not
// filter.
struct HookExecutionQuery {
  std::string SessionID;
  std::string EventName;
  std::string HookType;
  std::optional<bool> Blocked;
  int Limit = 0;   // page size; 0 or less means 50
  int Offset = 0;  // rows to skip
};

// The statistics, sent as the JSON object {"blocked_count", "by_event", "total_executions"}.
struct HookExecutionStats {
  std::int64_t TotalExecutions = 0;               // "total_executions"
  std::int64_t BlockedCount = 0;                  // "blocked_count"
  std::map<std::string, std::int64_t> ByEvent;    // "by_event": event name to count

  bool operator==(const HookExecutionStats&) const = default;
};

// JSON forms (hook_execution_json.cpp). Decoding follows the shared JSON rules.
void to_json(base::json::Value& j, const HookExecution& execution);
void to_json(base::json::Value& j, const HookExecutionStats& stats);
void DecodeJson(base::json::ObjectDecoder& d, HookExecution& execution);

}  // namespace rezaza::database

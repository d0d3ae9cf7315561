// The background statistics update that follows each recorded history entry, shared by the
// shell-command and tool-invocation repositories. Internal to the database component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rezaza::database {

class Database;

namespace detail {

// The program of a command line: the first blank-separated piece, after its last "/" when it
// has one (empty when the piece ends with "/"); empty for a line of blanks. "FOO=1 make"
// gives "FOO=1".
std::string extractCommandName(std::string_view command);

// Adds one execution to the statistics row of (type, name), "unknown" standing for an empty
// name: the counts grow, and a positive duration moves the running average to
// (d + a × n) ÷ (n + 1) in integer arithmetic. A new row starts at the entry's counts with
// the duration (0 when absent) as average. Holds the Database lock exclusively for all its
// steps. Best effort: every failure is ignored.
void recordCommandStat(Database& db, std::string_view command_type, std::string_view command_name,
                       bool success, std::optional<std::int64_t> duration_ms);

// Runs recordCommandStat on the shared executor and returns at once; WaitForCommandStats
// waits for it. Dropped when the executor no longer takes work.
void startCommandStat(Database& db, std::string command_type, std::string command_name,
                      bool success, std::optional<std::int64_t> duration_ms);

}  // namespace detail
}  // namespace rezaza::database

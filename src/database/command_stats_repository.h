// The running per-command statistics of the command history (`command_stats`): one row per
// command type ("shell" or "claude") and name, updated in the background after each recorded
// history entry and kept when the history is cleared.
//
// Threads: safe from any thread. Reads hold the Database lock shared until their last row is
// read; the background updates hold it exclusively.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/command_history_records.h"

namespace rezaza::database {

class Database;

class CommandStatsRepository {
 public:
  explicit CommandStatsRepository(Database& db) : db_(db) {}

  // The statistics of `command_type`, most executed first, at most `limit` rows when `limit`
  // is greater than 0. An empty type matches nothing. "failed to get command stats: %w",
  // "failed to scan command stat: %w"; a failure while reading the rows returns the error,
  // never a shortened list.
  base::Result<std::vector<CommandStat>> GetCommandStats(std::string_view command_type,
                                                         std::int64_t limit);

 private:
  Database& db_;
};

// Blocks until every statistics update started before the call (by RecordShellCommand or
// RecordClaudeCommand, in any repository of the process) has finished. The owner of a
// Database calls it before closing the Database, since the updates use it; callers must not
// hold the Database lock.
void WaitForCommandStats();

}  // namespace rezaza::database

// The hook executions repository: one row of `hook_executions` per reported hook run, with
// filtered listing, statistics and an age clean-up.
//
// A run's session id is stored only when that agent session exists in `agent_sessions`
// (looked up in the insert itself), so a hook of a CLI session started outside the program
// is still recorded, without a session. Rows lose their session when it is deleted.
//
// Threads: safe from any thread. RecordExecution and CleanupOldExecutions hold the Database
// lock exclusively; the reads hold it shared for the whole call (the three figures of the
// statistics included).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/hook_execution.h"

namespace rezaza::database {

class Database;

class HookRepository {
 public:
  explicit HookRepository(Database& db) : db_(db) {}

  // Inserts the run; an empty `ID` gets a new UUID first (written into the record). The
  // record's `CreatedAt` is not filled in. "failed to record hook execution: %w" (e.g. a
  // hook type outside the four).
  base::Status RecordExecution(HookExecution& execution);
  // The matching runs, newest first, one page. "failed to query hook executions: %w",
  // "failed to scan hook execution: %w"; an iteration error unchanged.
  base::Result<std::vector<HookExecution>> GetExecutions(const HookExecutionQuery& query);
  // "failed to get hook execution: %w", also for a missing row (the cause is then the
  // no-rows error).
  base::Result<HookExecution> GetExecutionByID(std::string_view id);
  // "failed to get total count: %w", "failed to get blocked count: %w", "failed to get event
  // counts: %w", "failed to scan event count: %w"; an iteration error unchanged.
  base::Result<HookExecutionStats> GetExecutionStats();
  // Deletes the runs created more than `days` days ago (the database's UTC clock) and
  // returns how many. "failed to cleanup old hook executions: %w".
  base::Result<std::int64_t> CleanupOldExecutions(int days);

 private:
  Database& db_;
};

}  // namespace rezaza::database

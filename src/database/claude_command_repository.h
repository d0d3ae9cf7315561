// The tool invocations of agents, in `claude_commands`, recorded by the analytics handlers
// and listed with filters and paging. Each recorded invocation also counts in the running
// statistics (CommandStatsRepository), updated in the background.
//
// Threads: safe from any thread. Reads hold the Database lock shared until their last row is
// read, writes exclusively; recording releases it before its statistics update runs.
#pragma once

#include <vector>

#include "base/result.h"
#include "database/command_history_records.h"

namespace rezaza::database {

class Database;

class ClaudeCommandRepository {
 public:
  explicit ClaudeCommandRepository(Database& db) : db_(db) {}

  // Inserts the invocation, copies the new row id into `command.ID`, and starts the
  // statistics update of type "claude" for `ToolName` with `Success`; it does not wait for
  // it. "failed to record claude command: %w".
  base::Status RecordClaudeCommand(ClaudeCommand& command);
  // The invocations matching `query` (conversation, dates, tool name, newest first, limit and
  // offset). "failed to query claude commands: %w", "failed to scan claude command: %w"; a
  // failure while reading the rows returns the error, never a shortened list.
  base::Result<std::vector<ClaudeCommand>> GetClaudeCommands(const CommandHistoryQuery& query);
  // "failed to delete all claude commands: %w".
  base::Status DeleteAllClaudeCommands();

 private:
  Database& db_;
};

}  // namespace rezaza::database

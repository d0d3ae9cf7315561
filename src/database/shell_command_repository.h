// The shell commands that agents' shell tools ran, in `shell_commands`, recorded by the
// analytics handlers and listed with filters and paging. Each recorded command also counts
// in the running statistics (CommandStatsRepository), updated in the background.
//
// Threads: safe from any thread. Reads hold the Database lock shared until their last row is
// read, writes exclusively; recording releases it before its statistics update runs.
#pragma once

#include <vector>

#include "base/result.h"
#include "database/command_history_records.h"

namespace rezaza::database {

class Database;

class ShellCommandRepository {
 public:
  explicit ShellCommandRepository(Database& db) : db_(db) {}

  // Inserts the command (texts as given, absent exit code and duration as NULL), copies the
  // new row id into `command.ID`, and starts the statistics update of type "shell" for the
  // command's program, a success when `ExitCode` is absent or 0; it does not wait for that
  // update. "failed to record shell command: %w" (no statistics update then).
  base::Status RecordShellCommand(ShellCommand& command);
  // The commands matching `query` (conversation, executed between the dates as stored text
  // compares, newest first, limit and offset; `ToolName` is ignored).
  // "failed to query shell commands: %w", "failed to scan shell command: %w"; a failure while
  // reading the rows returns the error, never a shortened list.
  base::Result<std::vector<ShellCommand>> GetShellCommands(const CommandHistoryQuery& query);
  // "failed to delete all shell commands: %w".
  base::Status DeleteAllShellCommands();

 private:
  Database& db_;
};

}  // namespace rezaza::database

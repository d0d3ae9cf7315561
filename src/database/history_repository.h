// Clearing the whole command history: shell commands, tool invocations, agent messages and
// agent sessions (with the rows that refer to the sessions, through the schema's foreign
// keys). The per-command statistics outlive a cleared history.
//
// Threads: safe from any thread; every operation holds the Database lock exclusively.
#pragma once

#include "base/result.h"

namespace rezaza::database {

class Database;

class HistoryRepository {
 public:
  explicit HistoryRepository(Database& db) : db_(db) {}

  // Deletes every row of `shell_commands`, `claude_commands`, `agent_messages` and
  // `agent_sessions` in one transaction; on any failure nothing is deleted.
  // "failed to begin transaction: %w", "failed to delete shell commands: %w",
  // "failed to delete claude commands: %w", "failed to delete agent messages: %w",
  // "failed to delete agent sessions: %w", "failed to commit transaction: %w".
  base::Status DeleteAllHistory();
  // As ShellCommandRepository::DeleteAllShellCommands and
  // ClaudeCommandRepository::DeleteAllClaudeCommands.
  base::Status DeleteAllShellCommands();
  base::Status DeleteAllClaudeCommands();

 private:
  Database& db_;
};

}  // namespace rezaza::database

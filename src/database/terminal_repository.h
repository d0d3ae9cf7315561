// The terminal repository: the shell terminals of agent sessions (`terminal_sessions`) and
// the commands typed into them (`terminal_history`). Deleting an agent session deletes its
// terminals, and deleting a terminal deletes its history.
//
// Errors are the driver's, unwrapped; GetTerminalSession of an unknown id is the no-rows
// error. Updates of an unknown id are no error.
//
// Threads: safe from any thread. No Database lock is taken: each operation is one statement
// (the deletion one transaction) under SQLite's own locking and busy wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/terminal.h"

namespace rezaza::database {

class Database;

class TerminalRepository {
 public:
  explicit TerminalRepository(Database& db) : db_(db) {}

  // Inserts a terminal, started and last active now. Fails for a taken id or an unknown
  // agent session.
  base::Status SaveTerminalSession(std::string_view id, std::string_view agent_session_id,
                                   std::string_view shell, std::string_view working_directory,
                                   int rows, int cols);
  base::Result<TerminalSession> GetTerminalSession(std::string_view id);
  // Every terminal of the agent session, newest first.
  base::Result<std::vector<TerminalSession>> ListTerminalsByAgent(std::string_view agent_session_id);
  // The agent session's terminals that have not ended, newest first.
  base::Result<std::vector<TerminalSession>> GetActiveTerminalsByAgent(
      std::string_view agent_session_id);
  // `last_activity_at` = now.
  base::Status UpdateTerminalActivity(std::string_view id);
  // `ended_at` = now and the exit code (NULL when absent).
  base::Status UpdateTerminalEnd(std::string_view id, std::optional<std::int64_t> exit_code);
  // The terminal and its history, in one transaction.
  base::Status DeleteTerminalSession(std::string_view id);
  // Appends a command to the terminal's history; fails for an unknown terminal.
  base::Status RecordTerminalCommand(std::string_view terminal_id, std::string_view command);
  // The newest `limit` commands (100 when `limit` is 0 or less), oldest first, ready to be
  // replayed as shell history.
  base::Result<std::vector<std::string>> GetTerminalCommandHistory(std::string_view terminal_id,
                                                                   int limit);
  // Counts of terminals, active terminals and commands, and the average run time of the
  // ended terminals in seconds.
  base::Result<TerminalStats> GetTerminalStats();

 private:
  base::Result<std::vector<TerminalSession>> listTerminals(std::string_view sql,
                                                           std::string_view agent_session_id);

  Database& db_;
};

}  // namespace rezaza::database

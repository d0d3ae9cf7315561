/*
 * Clears stored history, either all of it in one transaction or one command table at a time. The
 * full clear runs its own statements, while the single-table operations pass to the repository
 * that owns the table.
 */
#include "database/history_repository.h"

#include "base/try.h"
#include "database/claude_command_repository.h"
#include "database/database.h"
#include "database/shell_command_repository.h"

namespace rezaza::database {

base::Status HistoryRepository::DeleteAllHistory() {
  auto lock = db_.WriteLock();
  // An early return destroys the transaction, which rolls it back.
  auto tx = RZ_TRY_WRAP(db_.GetDB().Begin(sql::TxMode::kImmediate), "failed to begin transaction");
  // Each delete runs on `tx`, not on the pool; a statement sent through the pool would fall
  // outside the rollback.
  RZ_TRY_WRAP(tx.Exec("DELETE FROM shell_commands"), "failed to delete shell commands");
  RZ_TRY_WRAP(tx.Exec("DELETE FROM claude_commands"), "failed to delete claude commands");
  RZ_TRY_WRAP(tx.Exec("DELETE FROM agent_messages"), "failed to delete agent messages");
  RZ_TRY_WRAP(tx.Exec("DELETE FROM agent_sessions"), "failed to delete agent sessions");
  RZ_TRY_WRAP(tx.Commit(), "failed to commit transaction");
  return base::OkStatus();
}

// Takes no lock here, as the called repository does its own locking.
base::Status HistoryRepository::DeleteAllShellCommands() {
  return ShellCommandRepository(db_).DeleteAllShellCommands();
}

base::Status HistoryRepository::DeleteAllClaudeCommands() {
  return ClaudeCommandRepository(db_).DeleteAllClaudeCommands();
}

}  // namespace rezaza::database

/*
 * Stores tool invocations, lists them through the shared history query and clears them. Recording
 * has two stages: the row is inserted first, then a statistics update is handed to the background,
 * so the caller's status speaks for the row alone. The column lists, the bound values and the scan
 * targets are matched by position and have to change together.
 */
#include "database/claude_command_repository.h"

#include <array>
#include <string>

#include "base/try.h"
#include "database/command_stat_update.h"
#include "database/database.h"
#include "database/history_query.h"
#include "database/sql/time_column.h"

namespace rezaza::database {

namespace {

// The fifteen columns stand in the order in which scanClaudeCommand reads them. The text ends at
// the table name, since the filters come separately with the query.
constexpr std::string_view kSelectClaudeCommands =
    "SELECT id, conversation_id, COALESCE(session_name, ''), tool_name, parameters, result, "
    "working_directory, git_branch, COALESCE(model_provider, ''), COALESCE(model_name, ''), "
    "success, error_message, duration_ms, executed_at, created_at FROM claude_commands";

base::Status scanClaudeCommand(const sql::RowReader& row, ClaudeCommand& c) {
  return row.Scan(c.ID, c.ConversationID, c.SessionName, c.ToolName, c.Parameters, c.Result,
                  c.WorkingDirectory, c.GitBranch, c.ModelProvider, c.ModelName, c.Success,
                  c.ErrorMessage, c.DurationMs, c.ExecutedAt, c.CreatedAt);
}

}  // namespace

base::Status ClaudeCommandRepository::RecordClaudeCommand(ClaudeCommand& command) {
  const std::string executed_at = sql::StoredTimeText(command.ExecutedAt);
  // Bound by position to the thirteen placeholders below; two swapped texts would still compile
  // and land in the wrong columns. CreatedAt is not bound and is not read back into the record.
  const std::array<sql::Arg, 13> args{command.ConversationID,
                                 command.SessionName,
                                 command.ToolName,
                                 command.Parameters,
                                 command.Result,
                                 command.WorkingDirectory,
                                 command.GitBranch,
                                 command.ModelProvider,
                                 command.ModelName,
                                 command.Success,
                                 command.ErrorMessage,
                                 command.DurationMs,
                                 executed_at};
  // A failed insert returns here, so an invocation that was not stored is not counted in the
  // statistics.
  command.ID = RZ_TRY_WRAP(
      detail::InsertHistoryEntry(
          db_,
          "INSERT INTO claude_commands (conversation_id, session_name, tool_name, parameters, "
          "result, working_directory, git_branch, model_provider, model_name, success, "
          "error_message, duration_ms, executed_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          args),
      "failed to record claude command");
  detail::startCommandStat(db_, "claude", command.ToolName, command.Success, command.DurationMs);
  return base::OkStatus();
}

base::Result<std::vector<ClaudeCommand>> ClaudeCommandRepository::GetClaudeCommands(
    const CommandHistoryQuery& query) {
  // This table has a tool_name column, so the tool filter is switched on.
  return detail::QueryHistory<ClaudeCommand>(db_, kSelectClaudeCommands, query,
                                             /*filter_tool=*/true, scanClaudeCommand,
                                             "failed to query claude commands",
                                             "failed to scan claude command");
}

base::Status ClaudeCommandRepository::DeleteAllClaudeCommands() {
  // Held until the function returns, so the delete runs wholly under the exclusive lock.
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec("DELETE FROM claude_commands"),
              "failed to delete all claude commands");
  return base::OkStatus();
}

}  // namespace rezaza::database

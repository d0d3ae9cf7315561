#include "database/shell_command_repository.h"

#include <array>
#include <string>

#include "base/try.h"
#include "database/command_stat_update.h"
#include "database/database.h"
#include "database/history_query.h"
#include "database/sql/time_column.h"

namespace rezaza::database {

namespace {

constexpr std::string_view kSelectShellCommands =
    "SELECT id, conversation_id, COALESCE(session_name, ''), command, description, "
    "working_directory, git_branch, COALESCE(model_provider, ''), COALESCE(model_name, ''), "
    "exit_code, stdout, stderr, duration_ms, executed_at, created_at FROM shell_commands";

base::Status scanShellCommand(const sql::RowReader& row, ShellCommand& c) {
  return row.Scan(c.ID, c.ConversationID, c.SessionName, c.Command, c.Description,
                  c.WorkingDirectory, c.GitBranch, c.ModelProvider, c.ModelName, c.ExitCode,
                  c.Stdout, c.Stderr, c.DurationMs, c.ExecutedAt, c.CreatedAt);
}

}  // namespace

base::Status ShellCommandRepository::RecordShellCommand(ShellCommand& command) {
  const std::string executed_at = sql::StoredTimeText(command.ExecutedAt);
  const std::array<sql::Arg, 13> args{command.ConversationID,
                                 command.SessionName,
                                 command.Command,
                                 command.Description,
                                 command.WorkingDirectory,
                                 command.GitBranch,
                                 command.ModelProvider,
                                 command.ModelName,
                                 command.ExitCode,
                                 command.Stdout,
                                 command.Stderr,
                                 command.DurationMs,
                                 executed_at};
  command.ID = RZ_TRY_WRAP(
      detail::InsertHistoryEntry(
          db_,
          "INSERT INTO shell_commands (conversation_id, session_name, command, description, "
          "working_directory, git_branch, model_provider, model_name, exit_code, stdout, "
          "stderr, duration_ms, executed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          args),
      "failed to record shell command");
  const bool success = !command.ExitCode || *command.ExitCode == 0;
  detail::startCommandStat(db_, "shell", detail::extractCommandName(command.Command), success,
                           command.DurationMs);
  return base::OkStatus();
}

base::Result<std::vector<ShellCommand>> ShellCommandRepository::GetShellCommands(
    const CommandHistoryQuery& query) {
  return detail::QueryHistory<ShellCommand>(db_, kSelectShellCommands, query,
                                            /*filter_tool=*/false, scanShellCommand,
                                            "failed to query shell commands",
                                            "failed to scan shell command");
}

base::Status ShellCommandRepository::DeleteAllShellCommands() {
  auto lock = db_.WriteLock();
  RZ_TRY_WRAP(db_.GetDB().Exec("DELETE FROM shell_commands"),
              "failed to delete all shell commands");
  return base::OkStatus();
}

}  // namespace rezaza::database

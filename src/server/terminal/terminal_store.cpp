#include "server/terminal/terminal_store.h"

#include "base/try.h"
#include "database/terminal_repository.h"
#include "server/terminal/pty_manager.h"

namespace rezaza::server::terminal {
namespace {

StoredTerminal fromRow(const database::TerminalSession& row) {
  return {.ID = row.ID, .AgentSessionID = row.AgentSessionID, .Shell = row.Shell, .WorkingDir = row.WorkingDirectory};
}

std::vector<StoredTerminal> fromRows(const std::vector<database::TerminalSession>& rows) {
  std::vector<StoredTerminal> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(fromRow(r));
  return out;
}

}  // namespace

base::Status TerminalRepositoryAdapter::SaveTerminalSession(const TerminalSession& session) {
  auto st = session.Snapshot();
  return repo_.SaveTerminalSession(session.ID, session.AgentSessionID, session.Shell, session.WorkingDir, st.Rows,
                                   st.Cols);
}

base::Result<StoredTerminal> TerminalRepositoryAdapter::GetTerminalSession(const std::string& id) {
  return fromRow(RZ_TRY(repo_.GetTerminalSession(id)));
}

base::Result<std::vector<StoredTerminal>> TerminalRepositoryAdapter::ListTerminalsByAgent(const std::string& agent) {
  return fromRows(RZ_TRY(repo_.ListTerminalsByAgent(agent)));
}

base::Result<std::vector<StoredTerminal>> TerminalRepositoryAdapter::GetActiveTerminalsByAgent(const std::string& agent) {
  return fromRows(RZ_TRY(repo_.GetActiveTerminalsByAgent(agent)));
}

base::Status TerminalRepositoryAdapter::UpdateTerminalActivity(const std::string& id) {
  return repo_.UpdateTerminalActivity(id);
}

base::Status TerminalRepositoryAdapter::UpdateTerminalEnd(const std::string& id, std::optional<std::int64_t> code) {
  return repo_.UpdateTerminalEnd(id, code);
}

base::Status TerminalRepositoryAdapter::RecordCommand(const std::string& id, const std::string& command) {
  return repo_.RecordTerminalCommand(id, command);
}

base::Result<std::vector<std::string>> TerminalRepositoryAdapter::GetCommandHistory(const std::string& id, int limit) {
  return repo_.GetTerminalCommandHistory(id, limit);
}

base::Status TerminalRepositoryAdapter::DeleteTerminalSession(const std::string& id) {
  return repo_.DeleteTerminalSession(id);
}

base::Result<StoredTerminalStats> TerminalRepositoryAdapter::GetStats() {
  auto s = RZ_TRY(repo_.GetTerminalStats());
  return StoredTerminalStats{.TotalTerminals = s.TotalSessions,
                             .ActiveTerminals = s.ActiveSessions,
                             .TotalCommands = s.TotalCommands,
                             .AverageDurationSeconds = s.AverageDurationSeconds.value_or(0)};
}

}  // namespace rezaza::server::terminal

// What the terminal socket needs of the database, and its implementation over the terminal
// repository. The records carry only the id, agent session, shell and folder of a row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "database/terminal.h"

namespace rezaza::database {
class TerminalRepository;
}

namespace rezaza::server::terminal {

class TerminalSession;

struct StoredTerminal {
  std::string ID;
  std::string AgentSessionID;
  std::string Shell;
  std::string WorkingDir;
};

struct StoredTerminalStats {
  std::int64_t TotalTerminals = 0;
  std::int64_t ActiveTerminals = 0;
  std::int64_t TotalCommands = 0;
  double AverageDurationSeconds = 0;
  std::int64_t DataTransferred = 0;  // not recorded: always 0
};

// Safe from any thread (each call is one repository operation).
class TerminalSessionStore {
 public:
  virtual ~TerminalSessionStore() = default;
  virtual base::Status SaveTerminalSession(const TerminalSession& session) = 0;
  virtual base::Result<StoredTerminal> GetTerminalSession(const std::string& id) = 0;
  virtual base::Result<std::vector<StoredTerminal>> ListTerminalsByAgent(const std::string& agent_session_id) = 0;
  virtual base::Result<std::vector<StoredTerminal>> GetActiveTerminalsByAgent(const std::string& agent_session_id) = 0;
  virtual base::Status UpdateTerminalActivity(const std::string& id) = 0;
  virtual base::Status UpdateTerminalEnd(const std::string& id, std::optional<std::int64_t> exit_code) = 0;
  virtual base::Status RecordCommand(const std::string& id, const std::string& command) = 0;
  virtual base::Result<std::vector<std::string>> GetCommandHistory(const std::string& id, int limit) = 0;
  virtual base::Status DeleteTerminalSession(const std::string& id) = 0;
  virtual base::Result<StoredTerminalStats> GetStats() = 0;
};

class TerminalRepositoryAdapter final : public TerminalSessionStore {
 public:
  explicit TerminalRepositoryAdapter(database::TerminalRepository& repo) : repo_(repo) {}
  base::Status SaveTerminalSession(const TerminalSession& session) override;
  base::Result<StoredTerminal> GetTerminalSession(const std::string& id) override;
  base::Result<std::vector<StoredTerminal>> ListTerminalsByAgent(const std::string& agent_session_id) override;
  base::Result<std::vector<StoredTerminal>> GetActiveTerminalsByAgent(const std::string& agent_session_id) override;
  base::Status UpdateTerminalActivity(const std::string& id) override;
  base::Status UpdateTerminalEnd(const std::string& id, std::optional<std::int64_t> exit_code) override;
  base::Status RecordCommand(const std::string& id, const std::string& command) override;
  base::Result<std::vector<std::string>> GetCommandHistory(const std::string& id, int limit) override;
  base::Status DeleteTerminalSession(const std::string& id) override;
  base::Result<StoredTerminalStats> GetStats() override;

 private:
  database::TerminalRepository& repo_;
};

}  // namespace rezaza::server::terminal

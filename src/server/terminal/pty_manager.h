// Shell terminals of agent sessions: the user's shell on a pseudo-terminal, started in a
// folder of the user's choosing, resized, ended, and swept when idle. Terminals live in
// memory only; nothing about them survives a restart. The terminal socket
// (terminal_handler.h) attaches the UI to a started terminal.
//
// Threading: every operation is safe from any thread. Lock order: the manager's lock before a
// terminal's own lock. No lock is held while a process is waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time_value.h"
#include "platform/pty/pty.h"

namespace rezaza::server::terminal {

// How often the idle sweep runs, and how long an ended terminal stays listed.
inline constexpr std::chrono::minutes kSweepInterval{5};
inline constexpr std::chrono::seconds kEndedTerminalLinger{60};
// The window size of a terminal whose pseudo-terminal reports none.
inline constexpr int kDefaultRows = 24;
inline constexpr int kDefaultCols = 80;

// The manager's settings.
struct Config {
  bool Enabled = false;                             // "enabled"
  std::string DefaultShell;                         // "default_shell"
  int IdleTimeoutMinutes = 0;                       // "idle_timeout_minutes"
  int MaxConcurrentTerminals = 0;                   // "max_concurrent_terminals"
  std::vector<std::string> AllowedShells;           // "allowed_shells"
  bool RestrictedMode = false;                      // "restricted_mode" (carried only)
  bool CommandHistoryEnabled = false;               // "command_history_enabled" (carried only)
  int MaxOutputBufferKB = 0;                        // "max_output_buffer_kb" (carried only)
  std::map<std::string, std::string> Environment;   // "environment": added to every shell
};
void to_json(base::json::Value& j, const Config& config);

// True when `shell` holds a character a shell path may not have (semicolon, vertical bar,
// ampersand, dollar, backquote, backslash, single or double quote, line feed, carriage
// return, tab, blank, NUL) or "..".
bool HasInvalidShellCharacters(std::string_view shell);

// The configured default shell when it exists; else $SHELL when that is an absolute path
// that exists; else "/bin/bash". (Desktop Linux seldom has the configured "/bin/zsh".)
std::string ResolveDefaultShell(const std::string& configured);

// One terminal, shared between the manager, the socket side and the REST side.
class TerminalSession {
 public:
  struct State {
    int Rows = 0;
    int Cols = 0;
    base::Time LastActivityAt;
    std::optional<int> ExitCode;  // -1: ended by a signal or no status known
    std::optional<base::Time> EndedAt;
  };

  TerminalSession(std::string id, std::string agent_session_id, std::string shell, std::string working_dir,
                  std::vector<std::string> env, std::unique_ptr<platform::pty::Pty> pty, int rows, int cols);

  const std::string ID;
  const std::string AgentSessionID;
  const std::string Shell;       // as asked for, not resolved
  const std::string WorkingDir;  // "" means the server's own folder
  const std::vector<std::string> Env;
  const base::Time CreatedAt;
  // The controlling side; null never, but closed once the shell has ended.
  const std::unique_ptr<platform::pty::Pty> PTYFile;

  State Snapshot() const;
  bool Ended() const;
  // Moves `LastActivityAt` to now: every input and output piece counts as use.
  void Touch();

 private:
  friend class PTYManager;
  mutable std::shared_mutex mu_;  // Guards state_.
  State state_;
};
void to_json(base::json::Value& j, const TerminalSession& session);

struct Stats {
  std::int64_t TotalTerminalSessions = 0;      // "total_terminal_sessions"
  std::int64_t ActiveTerminals = 0;            // "active_terminals"
  std::int64_t TotalCommandsExecuted = 0;      // "total_commands_executed"
  std::int64_t TotalDataTransferred = 0;       // "total_data_transferred"
  double AverageSessionDurationSeconds = 0;    // "average_session_duration_seconds"
  std::map<std::string, std::int64_t> CommandStats;  // "command_stats"
};
void to_json(base::json::Value& j, const Stats& stats);

class PTYManager {
 public:
  // Starts the idle sweep. The default shell falls back as `ResolveDefaultShell` says.
  explicit PTYManager(Config config);
  ~PTYManager();  // Shutdown
  PTYManager(const PTYManager&) = delete;
  PTYManager& operator=(const PTYManager&) = delete;

  // Starts `shell` ("" for the default) in `working_dir`. Errors: "max concurrent terminals
  // (%d) reached", "shell must be an absolute path, got %q", "shell path contains invalid
  // characters: %q", "shell path does not exist or cannot be resolved: %q: ...", "cannot stat
  // shell %q: ...", "shell path is a directory, not an executable: %q", "shell %q is not in
  // the allowed shells list", "shell %q is not allowed (no allowed shells configured)",
  // "failed to start PTY: ...".
  base::Result<std::shared_ptr<TerminalSession>> SpawnTerminal(const std::string& agent_session_id,
                                                               const std::string& working_dir,
                                                               const std::string& shell);
  base::Status ResizeTerminal(const std::string& id, int rows, int cols);
  base::Result<std::shared_ptr<TerminalSession>> GetSession(const std::string& id) const;
  std::vector<std::shared_ptr<TerminalSession>> ListSessionsByAgent(const std::string& agent_session_id) const;
  std::vector<std::shared_ptr<TerminalSession>> ListAll() const;
  // Removes the terminal and kills its shell with every process of its session. An unknown
  // id is no error.
  base::Status KillTerminal(const std::string& id);
  Stats GetStats() const;
  // Closes and kills every terminal and stops the sweep; a second call does nothing.
  base::Status Shutdown();

  const Config& config() const { return config_; }

  // One pass of the idle sweep at `now`.
  void SweepForTesting(base::Time now) { sweep(now); }

 private:
  void sweep(base::Time now);
  void sweepLoop(std::stop_token stop);
  void startWaiter(const std::shared_ptr<TerminalSession>& session);

  const Config config_;

  mutable std::shared_mutex mu_;  // Guards everything below.
  std::map<std::string, std::shared_ptr<TerminalSession>> sessions_;
  bool stopped_ = false;

  std::mutex waiters_mu_;  // Guards waiters_.
  // One per shell until it has ended; each waits for its shell and records the end.
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, base::Task>> waiters_;

  std::mutex sweep_mu_;
  std::condition_variable_any sweep_cv_;
  base::Task sweeper_;  // Last.
};

// The terminal view of the process list.
struct TerminalSessionInfo {
  std::string SessionID;
  std::string AgentSessionID;
  std::string Shell;
  std::string WorkingDir;
  base::Time CreatedAt;
  int Rows = 0;
  int Cols = 0;
  std::optional<int> ExitCode;
  std::optional<base::Time> EndedAt;
};

class PTYManagerAdapter {
 public:
  explicit PTYManagerAdapter(PTYManager* manager) : manager_(manager) {}
  std::vector<TerminalSessionInfo> ListAllSessions() const;
  int GetActiveTerminalCount() const;

 private:
  PTYManager* manager_;  // may be null: no terminals
};

}  // namespace rezaza::server::terminal

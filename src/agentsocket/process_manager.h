// The process-list broadcaster: every few seconds the list of live agent sessions and shell
// terminals goes to the browsers as "processes_update", with a flag telling whether a
// session is new or changed status since the list before.
//
// Threads: Start and Stop belong to the owner; updates run once on Start's caller and then
// on the broadcaster's own task, one at a time (`mu_`). The broadcast function is called
// with `mu_` held and must not wait on a peer (the agent front hands each connection's write
// to a task of its own).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "server/terminal/pty_manager.h"

namespace rezaza::server::agents {

class SessionManager;

inline constexpr std::chrono::seconds kProcessUpdateInterval{5};

struct ProcessManagerOptions {
  SessionManager* sessions = nullptr;  // the live agent sessions; may be null
  // The terminals; empty when terminals are disabled.
  std::function<std::vector<terminal::TerminalSessionInfo>()> terminals;
  // Sends one message (type, data) to the browsers; empty: nothing is sent (a warning).
  std::function<void(const std::string& type, const base::json::Value& data)> broadcast;
  std::chrono::milliseconds interval = kProcessUpdateInterval;
};

class ProcessManager {
 public:
  explicit ProcessManager(ProcessManagerOptions options);
  ~ProcessManager();  // Stop
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Sends one list at once, then one every interval on a task of its own until Stop.
  void Start();
  // Ends the task and waits for it. Idempotent.
  void Stop();

  // Builds and sends one list: {"processes": agent sessions then terminals, each with all
  // 21 keys, "timestamp", "count", "has_changes"}. A terminal whose owning session id is not
  // a UUID is left out (logged once); any other failure sends nothing for this update.
  void sendUpdate();

 private:
  void buildAndSend();

  const ProcessManagerOptions options_;

  std::mutex mu_;  // Serialises updates; guards everything below.
  std::map<std::string, std::string> last_session_states_;  // session id -> status
  std::set<std::string> reported_bad_terminals_;            // terminal ids already logged

  base::Task task_;  // Last.
};

}  // namespace rezaza::server::agents

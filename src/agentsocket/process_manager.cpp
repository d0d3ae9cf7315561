/*
 * Sends a full picture of the live agent sessions and terminals as a "processes_update" broadcast,
 * once at start and then after each interval. A background task drives the updates until Stop;
 * each one runs under the lock, which also covers the two tables remembered between updates. One
 * table holds the last status of each session and feeds the has_changes flag, the other holds the
 * terminals already warned about. The list goes out whether or not anything changed.
 */
#include "agentsocket/process_manager.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/json_codec.h"
#include "base/time_value.h"
#include "base/uuid.h"
#include "engine/agent_session.h"
#include "engine/session_manager.h"
#include "logging/logger.h"

namespace rezaza::server::agents {

namespace {

using base::json::Value;

Value timeValue(const base::Time& t) {
  Value v;
  base::to_json(v, t);
  return v;
}

// Turns just an absent value into null; a present but empty string stays "". Fields where empty
// also means absent are tested by hand in sessionEntry.
template <typename T>
Value orNull(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

// Builds the same set of keys as terminalEntry, with fillers for those that do not apply, so a
// reader can treat both kinds alike. A key added to one belongs in the other too.
Value sessionEntry(const Session& s, bool connected) {
  Value e = Value::object();
  e["session_id"] = s.ID;
  e["process_type"] = "agent_session";
  e["status"] = s.Status;
  e["model_name"] = s.ModelName;
  e["provider"] = s.Provider;
  e["message_count"] = s.MessageCount;
  e["cost_usd"] = s.CostUSD;
  e["git_branch"] = s.GitBranch;
  e["project_id"] = s.ProjectID && !s.ProjectID->empty() ? Value(*s.ProjectID) : Value(nullptr);
  const auto& dir = s.Options.WorkingDirectory;
  e["working_directory"] = dir && !dir->empty() ? Value(*dir) : Value(nullptr);
  e["created_at"] = timeValue(s.CreatedAt);
  e["updated_at"] = timeValue(s.UpdatedAt);
  e["duration_ms"] = s.DurationMS;
  e["num_turns"] = s.NumTurns;
  e["selected_avatar_id"] = orNull(s.SelectedAvatarID);
  e["error_message"] = s.ErrorMessage && !s.ErrorMessage->empty() ? Value(*s.ErrorMessage) : Value(nullptr);
  e["is_websocket_connected"] = connected;
  e["terminal_session_id"] = "";
  e["shell"] = "";
  e["exit_code"] = nullptr;
  e["extra_metadata"] = nullptr;
  return e;
}

// Here session_id is the owning agent session, so several terminals can carry the same one;
// terminal_session_id tells them apart.
Value terminalEntry(const terminal::TerminalSessionInfo& t, const std::string& session_id) {
  Value e = Value::object();
  e["session_id"] = session_id;
  e["process_type"] = "terminal_session";
  e["status"] = t.EndedAt ? "ended" : "active";
  e["model_name"] = "";
  e["provider"] = "";
  e["message_count"] = 0;
  e["cost_usd"] = nullptr;
  e["git_branch"] = "";
  e["project_id"] = nullptr;
  e["working_directory"] = t.WorkingDir;
  e["created_at"] = timeValue(t.CreatedAt);
  e["updated_at"] = timeValue(base::Time());
  e["duration_ms"] = nullptr;
  e["num_turns"] = nullptr;
  e["selected_avatar_id"] = nullptr;
  e["error_message"] = nullptr;
  e["is_websocket_connected"] = false;
  e["terminal_session_id"] = t.SessionID;
  e["shell"] = t.Shell;
  e["exit_code"] = orNull(t.ExitCode);
  e["extra_metadata"] = nullptr;
  return e;
}

}  // namespace

ProcessManager::ProcessManager(ProcessManagerOptions options) : options_(std::move(options)) {}

// The task uses this object, so it has to end before the members go away.
ProcessManager::~ProcessManager() { Stop(); }

void ProcessManager::Start() {
  if (task_.Joinable()) return;
  logging::Info("Starting Process Manager with {} update interval", base::FormatDuration(options_.interval));
  // The first update runs on the caller's thread, before the task exists, so it does not wait for
  // an interval to pass.
  sendUpdate();
  task_ = base::Task([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any wake;
    for (;;) {
      {
        std::unique_lock wait(m);
        // The predicate is constantly false, so wait_for returns false both on timeout and on a
        // stop request. The stop token cuts the wait short, and the stop_requested test is what
        // then ends the loop.
        if (wake.wait_for(wait, stop, options_.interval, [] { return false; }) || stop.stop_requested()) break;
      }
      sendUpdate();
    }
    logging::Info("Process Manager stopped");
  });
}

void ProcessManager::Stop() { task_.Close(); }

void ProcessManager::sendUpdate() {
  std::lock_guard lock(mu_);
  // A failure costs one update: it is logged, and the loop tries again after the next interval.
  try {
    buildAndSend();
  } catch (const std::exception& e) {
    logging::Error("ProcessManager.sendUpdate panic: {}", e.what());
  } catch (...) {
    logging::Error("ProcessManager.sendUpdate panic: unknown failure");
  }
}

void ProcessManager::buildAndSend() {
  Value processes = Value::array();
  bool changed = false;
  std::map<std::string, std::string> states;
  if (options_.sessions != nullptr) {
    for (const auto& live : options_.sessions->LiveSessions()) {
      // One copy feeds both the entry and the comparison, so the status sent and the status
      // remembered agree.
      const Session record = options_.sessions->CopySessionRecord(*live);
      processes.push_back(sessionEntry(record, live->IsWebSocketConnected()));
      auto it = last_session_states_.find(record.ID);
      // A new id or a different status sets the flag. If "a" was "active" and is now "idle", it is
      // true; if "a" has merely left the live set, this loop never sees it and the flag stays as
      // it was. Terminals do not affect it.
      if (it == last_session_states_.end() || it->second != record.Status) changed = true;
      states[record.ID] = record.Status;
    }
  }
  // Sessions no longer live are forgotten, so the table stays as large as the live set.
  last_session_states_ = std::move(states);

  if (options_.terminals) {
    // Rebuilt on each pass, so a terminal that is gone or has a valid owner again drops out, and
    // would be warned about anew if it turned bad later.
    std::set<std::string> still_bad;
    for (const auto& t : options_.terminals()) {
      auto owner = base::ParseUUID(t.AgentSessionID);
      if (!owner) {
        // One bad row must not hide every other process: it is left out, and said once.
        if (!reported_bad_terminals_.contains(t.SessionID)) {
          logging::Warning("ProcessManager: terminal {} has an invalid session id \"{}\": {}", t.SessionID,
                           t.AgentSessionID, owner.error().message());
        }
        still_bad.insert(t.SessionID);
        continue;
      }
      processes.push_back(terminalEntry(t, *owner));
    }
    reported_bad_terminals_ = std::move(still_bad);
  }

  if (!options_.broadcast) {
    logging::Warning("ProcessManager: broadcastFunc is nil - cannot broadcast");
    return;
  }
  Value data = Value::object();
  // Read before the move below, which takes the elements out of the array.
  const std::size_t count = processes.size();
  data["processes"] = std::move(processes);
  data["timestamp"] = timeValue(base::Time::Now());
  data["count"] = count;
  data["has_changes"] = changed;
  options_.broadcast("processes_update", data);
}

}  // namespace rezaza::server::agents

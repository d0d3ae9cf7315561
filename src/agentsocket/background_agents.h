// The background-agent registry: one record per subagent that an agent CLI launched in a
// session (a "Task" or "Agent" tool call, in the foreground or the background, nested or
// not). The session engine's subagent routing feeds it; it tells the web UI about every
// change through the broadcast callback, stores each record in the session storage,
// numbers each subagent's messages and works out how deeply a subagent is nested.
//
// Threads: safe from any thread. `mu_` (writer-preferring) guards the agent, sequence and
// task tables, the callback and the storage; `last_persist_mu_` and `store_mu_` are taken
// inside `mu_` or alone, never together; `cleanup_mu_` is taken alone. The broadcast callback runs with
// `mu_` held for the started message (so that no later message of the agent overtakes it)
// and without it for the others; it must not call back into the registry. Stores run on
// the shared executor, one at a time, so no caller waits for the database.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "base/time_value.h"
#include "base/rw_mutex.h"
#include "engine/session_storage.h"
#include "engine/subagent_routing.h"

namespace rezaza::server::agents {

inline constexpr std::string_view kAgentRunning = "running";
inline constexpr std::string_view kAgentCompleted = "completed";
inline constexpr std::string_view kAgentFailed = "failed";

// The recent-output window: past kRecentOutputMax lines only the newest kRecentOutputKeep
// remain; every copy that leaves the registry carries at most the newest kRecentOutputKeep.
inline constexpr std::size_t kRecentOutputMax = 600;
inline constexpr std::size_t kRecentOutputKeep = 300;
// Output reaches the storage at most once per this interval per agent.
inline constexpr std::chrono::seconds kOutputPersistInterval{3};
// The front's clean-up: how often, and how old a finished record may grow.
inline constexpr std::chrono::hours kAgentCleanupInterval{1};
inline constexpr std::chrono::hours kAgentMaxAge{24};

// Whether the launching call asked for the subagent to run in the background.
enum class Launch { kForeground, kBackground };

// The JSON form of a record, as socket messages carry it.
base::json::Value BackgroundAgentJSON(const BackgroundAgent& agent);

using BackgroundBroadcastFn = std::function<void(const std::string& session_id, const base::json::Value& message)>;

class BackgroundAgentManager {
 public:
  BackgroundAgentManager() = default;
  // Stops the clean-up and waits for the stores already handed over.
  ~BackgroundAgentManager();
  BackgroundAgentManager(const BackgroundAgentManager&) = delete;
  BackgroundAgentManager& operator=(const BackgroundAgentManager&) = delete;

  // The storage must outlive the registry (null: nothing is stored).
  void SetStorage(SessionStorage* storage);
  void SetBroadcastCallback(BackgroundBroadcastFn callback);

  // Puts a record unchanged into the registry (replacing one of the same id); no
  // broadcast, no store.
  void RestoreAgent(BackgroundAgent agent);
  // A new record is "running", stored and announced as background_agent_started. A known
  // id only has its empty type, description and parent filled and `background` turned on
  // when asked; nothing is sent or stored then.
  void RegisterSubagent(const std::string& agent_id, const std::string& subagent_type, const std::string& description,
                        const std::string& parent_agent_id, Launch launch, const std::string& session_id);
  // Appends lines to a known agent and sends background_agent_output; unknown ids and an
  // empty list do nothing. Stored at most once per kOutputPersistInterval.
  void AddOutputLines(const std::string& agent_id, const std::vector<OutputLine>& lines);
  // "completed" (progress 1, completed_at now) or "failed"; stored and announced. Unknown
  // ids do nothing; the current status is not checked.
  void CompleteAgent(const std::string& agent_id, const std::string& final_output);
  void FailAgent(const std::string& agent_id, const std::string& error_message);

  std::optional<BackgroundAgent> GetAgent(const std::string& agent_id) const;
  // The session's records, oldest first; empty when it has none.
  std::vector<BackgroundAgent> GetAgentsForSession(const std::string& session_id) const;
  // 1, 2, 3 … per agent id.
  std::int64_t NextSequence(const std::string& agent_id);
  // Parent links followed from the agent; an unknown agent is 0, a cycle ends at the first
  // repeated id.
  std::int64_t Depth(const std::string& agent_id) const;
  // Binds a CLI task id to an agent (both non-empty; a later binding replaces it).
  void BindTask(const std::string& agent_id, const std::string& task_id);
  std::string AgentForTask(const std::string& task_id) const;

  // Forgets finished records whose last change is older than `max_age`; returns how many.
  // Stored rows stay.
  std::int64_t CleanupCompletedAgents(std::chrono::seconds max_age);
  // Runs CleanupCompletedAgents at once and then once per interval until StopCleanup; a
  // second start while one runs does nothing.
  void StartCleanup(std::chrono::milliseconds interval, std::chrono::seconds max_age);
  // Stops the clean-up task and waits for it; nothing when none runs.
  void StopCleanup();

  // Waits until every store handed over so far has reached the storage.
  void WaitForStores();

  // Test seam: the clock of update times and of the output store interval.
  void SetClockForTesting(std::function<base::Time()> now);

 private:
  struct PendingStore {
    bool insert = false;  // the first store of the record, or an update
    BackgroundAgent copy;
    SessionStorage* storage = nullptr;
  };

  base::Time now() const;
  // A copy whose recent output holds at most the newest kRecentOutputKeep lines.
  static BackgroundAgent exportCopy(const BackgroundAgent& agent);
  bool shouldPersistOutput(const std::string& agent_id);
  // Hands a copy to the store queue; the newest copy of an agent replaces an older one
  // still waiting, so the row ends as the newest and the queue holds one entry per agent.
  void persistAgent(const BackgroundAgent& agent, bool is_new);
  void drainStores();
  void callBroadcast(const BackgroundBroadcastFn& callback, const std::string& session_id,
                     const base::json::Value& message) const;

  std::function<base::Time()> now_for_testing_;

  mutable base::RWMutex mu_;  // Guards everything below up to last_persist_mu_.
  std::map<std::string, BackgroundAgent, std::less<>> agents_;
  std::map<std::string, std::int64_t, std::less<>> sequences_;
  std::map<std::string, std::string, std::less<>> task_agents_;
  BackgroundBroadcastFn broadcast_callback_;
  SessionStorage* storage_ = nullptr;

  std::mutex last_persist_mu_;  // Guards last_persist_.
  std::map<std::string, base::Time, std::less<>> last_persist_;

  std::mutex store_mu_;  // Guards the store queue below.
  std::condition_variable store_idle_;
  std::deque<std::string> store_order_;
  std::map<std::string, PendingStore, std::less<>> store_pending_;
  bool store_running_ = false;

  std::mutex cleanup_mu_;  // Guards cleanup_running_ and cleanup_task_.
  bool cleanup_running_ = false;
  base::Task cleanup_task_;  // Last: joined before the members it uses go away.
};

}  // namespace rezaza::server::agents

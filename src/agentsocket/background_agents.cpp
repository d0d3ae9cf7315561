/*
 * Keeps an in-memory table of subagent records and passes each change on in two directions: to the
 * storage through a queue, and to the clients through a callback. A change is made under the
 * registry lock, and its copy joins the store queue before that lock is released, so the queue
 * sees changes in the order they happened. Output, completion and failure messages are sent after
 * the lock is released, from values copied under it. A single drain task empties the queue, while
 * a separate timed task drops old finished records. Destruction stops the timed task first and
 * then waits for the queue to empty.
 */
#include "agentsocket/background_agents.h"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "base/json_codec.h"
#include "logging/logger.h"

namespace rezaza::server::agents {

namespace {

// Drops lines from the front, so the newest ones stay in their order: 601 lines with keep 300 lose
// the first 301.
void trimWindow(std::vector<std::string>& lines, std::size_t keep) {
  // Without this check a short list would give an iterator before begin().
  if (lines.size() <= keep) return;
  lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
}

base::json::Value withType(std::string_view type, const std::string& session_id) {
  base::json::Value v = base::json::Value::object();
  v["type"] = type;
  v["session_id"] = session_id;
  return v;
}

}  // namespace

// Writes the record as given, without trimming recent_output, so callers pass an exportCopy to
// keep messages bounded. Keys for unset values are left out; a missing "background" means false.
base::json::Value BackgroundAgentJSON(const BackgroundAgent& a) {
  base::json::Value v = base::json::Value::object();
  v["agent_id"] = a.AgentID;
  v["parent_session_id"] = a.ParentSessionID;
  v["subagent_type"] = a.SubagentType;
  v["description"] = a.Description;
  v["status"] = a.Status;
  v["progress"] = a.Progress;
  v["last_output"] = a.LastOutput;
  v["output_lines"] = a.OutputLines;
  base::to_json(v["created_at"], a.CreatedAt);
  base::to_json(v["updated_at"], a.UpdatedAt);
  if (a.CompletedAt) base::to_json(v["completed_at"], *a.CompletedAt);
  if (!a.ErrorMessage.empty()) v["error_message"] = a.ErrorMessage;
  if (!a.ParentAgentID.empty()) v["parent_agent_id"] = a.ParentAgentID;
  if (a.Background) v["background"] = true;
  if (!a.RecentOutput.empty()) v["recent_output"] = a.RecentOutput;
  return v;
}

// The drain task posted to the executor uses this object, so the members must not go away before
// the queue is empty. The clean-up stops first so that no pass runs during that wait.
BackgroundAgentManager::~BackgroundAgentManager() {
  StopCleanup();
  WaitForStores();
}

void BackgroundAgentManager::SetStorage(SessionStorage* storage) {
  std::unique_lock lock(mu_);
  storage_ = storage;
}

void BackgroundAgentManager::SetBroadcastCallback(BackgroundBroadcastFn callback) {
  std::unique_lock lock(mu_);
  broadcast_callback_ = std::move(callback);
}

void BackgroundAgentManager::SetClockForTesting(std::function<base::Time()> now) { now_for_testing_ = std::move(now); }

base::Time BackgroundAgentManager::now() const { return now_for_testing_ ? now_for_testing_() : base::Time::Now(); }

BackgroundAgent BackgroundAgentManager::exportCopy(const BackgroundAgent& agent) {
  BackgroundAgent copy = agent;
  trimWindow(copy.RecentOutput, kRecentOutputKeep);
  return copy;
}

void BackgroundAgentManager::callBroadcast(const BackgroundBroadcastFn& callback, const std::string& session_id,
                                           const base::json::Value& message) const {
  // The callback writes to connections; its failure must not undo the registry's change.
  try {
    callback(session_id, message);
  } catch (const std::exception& e) {
    logging::Error("Background agent broadcast failed: {}", e.what());
  }
}

void BackgroundAgentManager::RestoreAgent(BackgroundAgent agent) {
  std::unique_lock lock(mu_);
  // Copied out first, because the record that holds the id is itself moved into the map.
  std::string id = agent.AgentID;
  agents_[std::move(id)] = std::move(agent);
}

void BackgroundAgentManager::RegisterSubagent(const std::string& agent_id, const std::string& subagent_type,
                                              const std::string& description, const std::string& parent_agent_id,
                                              Launch launch, const std::string& session_id) {
  std::unique_lock lock(mu_);
  // A repeated registration only fills gaps. Status, session and times stay as they were, so a
  // completed agent registered again remains completed, and a background flag once set is not
  // cleared by a later foreground launch.
  if (auto it = agents_.find(agent_id); it != agents_.end()) {
    BackgroundAgent& a = it->second;
    if (a.SubagentType.empty()) a.SubagentType = subagent_type;
    if (a.Description.empty()) a.Description = description;
    if (a.ParentAgentID.empty()) a.ParentAgentID = parent_agent_id;
    if (launch == Launch::kBackground) a.Background = true;
    return;
  }
  BackgroundAgent a;
  a.AgentID = agent_id;
  a.ParentSessionID = session_id;
  a.SubagentType = subagent_type;
  a.Description = description;
  a.Status = std::string(kAgentRunning);
  a.CreatedAt = now();
  // Taken from CreatedAt rather than a second clock reading, so a new record's two times are
  // equal.
  a.UpdatedAt = a.CreatedAt;
  a.ParentAgentID = parent_agent_id;
  a.Background = launch == Launch::kBackground;
  // The reference points into a std::map node and is used only while mu_ is held, so it stays
  // valid for the store and the message below.
  const BackgroundAgent& stored = agents_[agent_id] = std::move(a);
  logging::Info("📦 Background agent registered: id={}, type={}, parent={}", agent_id, subagent_type, session_id);
  persistAgent(stored, /*is_new=*/true);
  if (broadcast_callback_) {
    base::json::Value msg = withType("background_agent_started", session_id);
    msg["agent"] = BackgroundAgentJSON(exportCopy(stored));
    // Under the lock on purpose: no output, completion or failure of this agent can reach
    // the callback before its started message.
    callBroadcast(broadcast_callback_, session_id, msg);
  }
}

void BackgroundAgentManager::AddOutputLines(const std::string& agent_id, const std::vector<OutputLine>& lines) {
  if (lines.empty()) return;
  // These are filled under the lock so that the message can be built and sent after it is
  // released.
  std::optional<BackgroundAgent> to_store;
  BackgroundBroadcastFn callback;
  std::string session_id;
  {
    std::unique_lock lock(mu_);
    auto it = agents_.find(agent_id);
    if (it == agents_.end()) return;
    BackgroundAgent& a = it->second;
    a.UpdatedAt = now();
    a.LastOutput = lines.back().Text;
    // Counts every line ever added, so it keeps growing when the recent window is trimmed.
    a.OutputLines += static_cast<std::int64_t>(lines.size());
    for (const OutputLine& line : lines) a.RecentOutput.push_back(line.Text);
    // Trimming starts past the upper limit but cuts down to the lower one, so it doesn't run on
    // each call. With 600 lines held, one more makes 601 and leaves 300; the next 300 lines then
    // fit without a cut.
    if (a.RecentOutput.size() > kRecentOutputMax) trimWindow(a.RecentOutput, kRecentOutputKeep);
    // The storage test must come first: shouldPersistOutput records the time when it says yes,
    // which would use up the interval with nothing stored.
    if (storage_ != nullptr && shouldPersistOutput(agent_id)) to_store = a;
    callback = broadcast_callback_;
    session_id = a.ParentSessionID;
    // The copy joins the store queue before the lock is released, so a completion stored
    // after it can never be overtaken by it.
    if (to_store) persistAgent(*to_store, /*is_new=*/false);
  }
  if (!callback) return;
  base::json::Value msg = withType("background_agent_output", session_id);
  msg["agent_id"] = agent_id;
  msg["output"] = lines.back().Text;
  // One error line marks the whole batch as an error.
  msg["is_error"] = std::any_of(lines.begin(), lines.end(), [](const OutputLine& l) { return l.IsError; });
  // A single line is already in "output", so "lines" is sent only for larger batches.
  if (lines.size() > 1) {
    base::json::Value texts = base::json::Value::array();
    for (const OutputLine& line : lines) texts.push_back(line.Text);
    msg["lines"] = std::move(texts);
  }
  callBroadcast(callback, session_id, msg);
}

// Answers and books the slot in one step under its own lock, so a yes must be followed by a store.
// After a yes at second 10, output at second 12 is refused and output at second 13 is accepted,
// since only a gap shorter than the interval is refused. Refused output still reaches the storage
// with the agent's next stored copy.
bool BackgroundAgentManager::shouldPersistOutput(const std::string& agent_id) {
  std::lock_guard lock(last_persist_mu_);
  const base::Time t = now();
  auto it = last_persist_.find(agent_id);
  if (it != last_persist_.end() && t.Sub(it->second) < std::chrono::duration_cast<base::Duration>(kOutputPersistInterval)) return false;
  last_persist_[agent_id] = t;
  return true;
}

void BackgroundAgentManager::CompleteAgent(const std::string& agent_id, const std::string& final_output) {
  BackgroundAgent copy;
  BackgroundBroadcastFn callback;
  {
    std::unique_lock lock(mu_);
    auto it = agents_.find(agent_id);
    if (it == agents_.end()) return;
    BackgroundAgent& a = it->second;
    a.Status = std::string(kAgentCompleted);
    a.Progress = 1.0;
    a.UpdatedAt = now();
    a.CompletedAt = a.UpdatedAt;
    // An empty final output keeps the last streamed line in the record, although the message below
    // still carries the empty text.
    if (!final_output.empty()) a.LastOutput = final_output;
    copy = a;
    callback = broadcast_callback_;
    // Queued while mu_ is held, so a later change to this agent cannot be queued ahead of it.
    persistAgent(copy, /*is_new=*/false);
  }
  logging::Info("✅ Background agent completed: id={}", agent_id);
  if (!callback) return;
  base::json::Value msg = withType("background_agent_completed", copy.ParentSessionID);
  msg["agent_id"] = agent_id;
  msg["final_output"] = final_output;
  // Safe to dereference: CompletedAt was set under the lock before the copy was taken.
  base::to_json(msg["completed_at"], *copy.CompletedAt);
  callBroadcast(callback, copy.ParentSessionID, msg);
}

// Follows the same path as CompleteAgent but leaves Progress, CompletedAt and LastOutput as they
// were, so the record shows how far the agent got.
void BackgroundAgentManager::FailAgent(const std::string& agent_id, const std::string& error_message) {
  BackgroundAgent copy;
  BackgroundBroadcastFn callback;
  {
    std::unique_lock lock(mu_);
    auto it = agents_.find(agent_id);
    if (it == agents_.end()) return;
    BackgroundAgent& a = it->second;
    a.Status = std::string(kAgentFailed);
    a.UpdatedAt = now();
    a.ErrorMessage = error_message;
    copy = a;
    callback = broadcast_callback_;
    persistAgent(copy, /*is_new=*/false);
  }
  logging::Error("❌ Background agent failed: id={}, error={}", agent_id, error_message);
  if (!callback) return;
  base::json::Value msg = withType("background_agent_failed", copy.ParentSessionID);
  msg["agent_id"] = agent_id;
  msg["error_message"] = error_message;
  if (!copy.LastOutput.empty()) msg["last_output"] = copy.LastOutput;
  callBroadcast(callback, copy.ParentSessionID, msg);
}

std::optional<BackgroundAgent> BackgroundAgentManager::GetAgent(const std::string& agent_id) const {
  std::shared_lock lock(mu_);
  auto it = agents_.find(agent_id);
  if (it == agents_.end()) return std::nullopt;
  return exportCopy(it->second);
}

std::vector<BackgroundAgent> BackgroundAgentManager::GetAgentsForSession(const std::string& session_id) const {
  std::vector<BackgroundAgent> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, a] : agents_) {
      if (a.ParentSessionID == session_id) out.push_back(exportCopy(a));
    }
  }
  // Sorted after the lock is released, on the copies. The map yields records in id order and the
  // sort is stable, so records with equal creation times stay ordered by id.
  std::stable_sort(out.begin(), out.end(),
                   [](const BackgroundAgent& x, const BackgroundAgent& y) { return x.CreatedAt < y.CreatedAt; });
  return out;
}

std::int64_t BackgroundAgentManager::NextSequence(const std::string& agent_id) {
  std::unique_lock lock(mu_);
  // A missing entry starts at 0, so the first number is 1. The agent need not be registered, and
  // numbering starts over once clean-up has removed the agent.
  return ++sequences_[agent_id];
}

// Counts one step per parent link: with c under b and b under a, c has depth 2. A parent that is
// not in the registry still counts as one step, and the walk ends there.
std::int64_t BackgroundAgentManager::Depth(const std::string& agent_id) const {
  std::shared_lock lock(mu_);
  std::int64_t depth = 0;
  // Starts with the agent itself, so an agent named as its own parent has depth 0, and two agents
  // that name each other have depth 1.
  std::set<std::string, std::less<>> visited{agent_id};
  std::string current = agent_id;
  for (;;) {
    auto it = agents_.find(current);
    if (it == agents_.end() || it->second.ParentAgentID.empty()) break;
    const std::string& parent = it->second.ParentAgentID;
    if (!visited.insert(parent).second) break;
    ++depth;
    current = parent;
  }
  return depth;
}

void BackgroundAgentManager::BindTask(const std::string& agent_id, const std::string& task_id) {
  // AgentForTask returns an empty string for an unbound task, so an empty agent id must not be
  // stored as a binding.
  if (agent_id.empty() || task_id.empty()) return;
  std::unique_lock lock(mu_);
  task_agents_[task_id] = agent_id;
}

std::string BackgroundAgentManager::AgentForTask(const std::string& task_id) const {
  std::shared_lock lock(mu_);
  auto it = task_agents_.find(task_id);
  return it == task_agents_.end() ? std::string() : it->second;
}

std::int64_t BackgroundAgentManager::CleanupCompletedAgents(std::chrono::seconds max_age) {
  std::unique_lock lock(mu_);
  const base::Time cutoff = now().Add(-std::chrono::duration_cast<base::Duration>(max_age));
  std::set<std::string, std::less<>> removed;
  for (auto it = agents_.begin(); it != agents_.end();) {
    // A running agent is kept however old it is. For the others the last update counts, strictly:
    // with a limit of 24 hours at hour 30, a record updated at hour 5 goes and one from exactly
    // hour 6 stays. Late output moves that time forward.
    if (it->second.Status != kAgentRunning && it->second.UpdatedAt < cutoff) {
      // The key must be used before the erase below destroys it; that erase returns the next valid
      // iterator.
      removed.insert(it->first);
      sequences_.erase(it->first);
      it = agents_.erase(it);
    } else {
      ++it;
    }
  }
  if (removed.empty()) return 0;
  // Bindings are keyed by task, so those of removed agents are found by value; left behind, they
  // would name agents that no longer exist.
  std::erase_if(task_agents_, [&](const auto& entry) { return removed.contains(entry.second); });
  {
    // Taken inside mu_, the same order as in AddOutputLines; the reverse order could deadlock.
    std::lock_guard persist(last_persist_mu_);
    for (const std::string& id : removed) last_persist_.erase(id);
  }
  logging::Info("🧹 Cleaned up {} old background agents", removed.size());
  return static_cast<std::int64_t>(removed.size());
}

void BackgroundAgentManager::StartCleanup(std::chrono::milliseconds interval, std::chrono::seconds max_age) {
  std::lock_guard lock(cleanup_mu_);
  if (cleanup_running_) return;
  cleanup_running_ = true;
  cleanup_task_ = base::Task([this, interval, max_age](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any wake;
    // Serves only as a sleep that a stop request can interrupt; nothing else notifies it. The
    // predicate is constantly false, so a spurious wake-up does not start a pass early, and the
    // stop_requested test ends the loop.
    for (;;) {
      CleanupCompletedAgents(max_age);
      std::unique_lock wait(m);
      // Returns early, with true, only when a stop was asked for.
      if (wake.wait_for(wait, stop, interval, [] { return false; }) || stop.stop_requested()) break;
    }
  });
}

void BackgroundAgentManager::StopCleanup() {
  base::Task task;
  {
    std::lock_guard lock(cleanup_mu_);
    if (!cleanup_running_) return;
    // Cleared together with taking the task out, so a later StartCleanup can start a fresh one.
    cleanup_running_ = false;
    task = std::move(cleanup_task_);
  }
  task.Close();  // joined outside the lock: a pass in progress may take the registry's lock
}

// Callers hold mu_, which guards storage_ and fixes the order in which copies are queued.
void BackgroundAgentManager::persistAgent(const BackgroundAgent& agent, bool is_new) {
  if (storage_ == nullptr) return;
  bool start = false;
  {
    std::lock_guard lock(store_mu_);
    // An agent that is already waiting keeps its place in the queue, and only its entry is
    // updated. A registration followed at once by a completion can thus become a single insert of
    // the completed record.
    auto [it, added] = store_pending_.try_emplace(agent.AgentID);
    if (added) store_order_.push_back(agent.AgentID);
    // A waiting insert stays an insert: it writes every column of the newest copy.
    it->second.insert = it->second.insert || is_new;
    it->second.copy = exportCopy(agent);
    it->second.storage = storage_;
    // The flag is tested and set under store_mu_, so at most one drain runs and stores never
    // overlap.
    if (!store_running_) {
      store_running_ = true;
      start = true;
    }
  }
  // Only once the executor has shut down (the process is ending) does the caller store.
  if (start && !base::SharedExecutor().Post([this] { drainStores(); })) drainStores();
}

void BackgroundAgentManager::drainStores() {
  for (;;) {
    PendingStore next;
    {
      std::lock_guard lock(store_mu_);
      // The empty check and the clearing of the flag share one lock. A concurrent persistAgent is
      // therefore either picked up by this loop or finds the flag cleared and starts a new drain;
      // no entry is stranded.
      if (store_order_.empty()) {
        store_running_ = false;
        store_idle_.notify_all();
        return;
      }
      auto it = store_pending_.find(store_order_.front());
      store_order_.pop_front();
      next = std::move(it->second);
      // Removed before the write begins, so a change that arrives during the write gets a new
      // entry and is stored afterwards.
      store_pending_.erase(it);
    }
    // Runs without store_mu_, so persistAgent can go on queueing during a slow write.
    const base::Status st =
        next.insert ? next.storage->SaveBackgroundAgent(next.copy) : next.storage->UpdateBackgroundAgent(next.copy);
    // A failed write is logged and not queued again; the loop goes on with the next record.
    if (!st) logging::Error("Failed to persist background agent {}: {}", next.copy.AgentID, st.error().message());
  }
}

void BackgroundAgentManager::WaitForStores() {
  std::unique_lock lock(store_mu_);
  // The flag drops only when the queue is empty, so this also waits for stores queued during the
  // wait. It returns at once if no drain is running.
  store_idle_.wait(lock, [this] { return !store_running_; });
}

}  // namespace rezaza::server::agents

/*
 * Streams log entries to subscribed connections, one task for each. Subscribe registers a queue
 * with the log broadcaster and starts the task, which gathers entries from that queue into a batch
 * and hands each encoded batch to the writer. Cleanup and the destructor end a task by closing its
 * cancel channel and then joining it; the task itself gives the queue back on its way out.
 */
#include "agentsocket/debug_log_stream.h"

#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/json_codec.h"
#include "base/select.h"
#include "base/task.h"
#include "logging/broadcaster.h"

namespace rezaza::server::agents {

std::string EncodeDebugLogBatch(const std::vector<logging::LogEntry>& entries) {
  base::json::Value batch = base::json::Value::object();
  batch["type"] = "debug_log";
  base::json::Value list = base::json::Value::array();
  for (const auto& e : entries) list.push_back(e);
  batch["entries"] = std::move(list);
  return base::json::Dump(batch);
}

// Nothing is ever sent on cancel: closing it is the whole signal, and the receive that
// streamDebugLogs waits on fires for it.
struct DebugLogStreams::Subscription {
  std::shared_ptr<base::Channel<bool>> cancel = std::make_shared<base::Channel<bool>>(0);
  base::Task task;  // Last: joined before the rest goes.
};

namespace {

void streamDebugLogs(const AgentConnPtr& conn, const std::shared_ptr<logging::LogQueue>& queue,
                     const std::shared_ptr<base::Channel<bool>>& cancel, const DebugLogStreams::BatchWriter& writer) {
  std::vector<logging::LogEntry> batch;
  batch.reserve(kDebugLogBatchMax);
  const auto send = [&] {
    writer(*conn, EncodeDebugLogBatch(batch));
    batch.clear();
  };
  base::Select select;
  std::optional<logging::LogEntry> entry;
  std::optional<bool> stop;
  const int kEntry = select.Receive(*queue, entry);
  const int kCancel = select.Receive(*cancel, stop);
  auto next_tick = base::Clock::now() + kDebugLogTick;
  for (;;) {
    const int fired = select.WaitUntil(next_tick);
    if (fired == kCancel) break;
    if (fired == kEntry) {
      if (!entry) break;  // the broadcaster closed the queue
      batch.push_back(std::move(*entry));
      // A moved-from optional still holds a value, and an empty one means a closed queue.
      entry.reset();
      // Neither this send nor an arriving entry moves next_tick, so a busy queue cannot put the
      // tick off.
      if (batch.size() >= kDebugLogBatchMax) send();
      continue;
    }
    // A tick; missed ticks are not made up.
    next_tick += kDebugLogTick;
    // In milliseconds: a tick due at 100 but handled at 350 gives 200, already past, so the next
    // is 450.
    if (const auto now = base::Clock::now(); next_tick <= now) next_tick = now + kDebugLogTick;
    if (!batch.empty()) send();
  }
  logging::GetBroadcaster().Unsubscribe(queue);
}

}  // namespace

DebugLogStreams::DebugLogStreams(BatchWriter writer) : writer_(std::move(writer)) {}

DebugLogStreams::~DebugLogStreams() {
  std::map<const void*, std::unique_ptr<Subscription>> subs;
  {
    std::lock_guard lock(mu_);
    subs.swap(subs_);
  }
  // All are closed before the first join, so the tasks wind down side by side.
  for (auto& [id, sub] : subs) sub->cancel->Close();
  subs.clear();  // joins the tasks
}

bool DebugLogStreams::Subscribe(const AgentConnPtr& conn) {
  std::lock_guard lock(mu_);
  // The new slot is null until the lines below fill it, under the same lock.
  auto [it, inserted] = subs_.try_emplace(conn->id());
  if (!inserted) return false;
  it->second = std::make_unique<Subscription>();
  auto queue = logging::GetBroadcaster().Subscribe();
  it->second->task = base::Task([conn, queue, cancel = it->second->cancel, this] {
    streamDebugLogs(conn, queue, cancel, writer_);
  });
  return true;
}

void DebugLogStreams::Cleanup(const AgentConn& conn) {
  std::unique_ptr<Subscription> sub;
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(conn.id());
    if (it == subs_.end()) return;
    sub = std::move(it->second);
    subs_.erase(it);
    sub->cancel->Close();
  }
  sub.reset();  // joins the task outside the lock; it ends at its next wake-up
}

bool DebugLogStreams::Subscribed(const AgentConn& conn) const {
  std::lock_guard lock(mu_);
  return subs_.contains(conn.id());
}

}  // namespace rezaza::server::agents

// Debug-log streaming on the agent socket: a connection that subscribes receives the lines
// the program's logger writes from then on, as "debug_log" batches of at most
// kDebugLogBatchMax entries, one batch per kDebugLogTick tick plus one each time a batch
// fills between ticks. Each subscribed connection has one streaming task; lines that find
// its queue (logging::LogBroadcaster::kMaxBuffer) full are missing from its stream.
//
// Threads: safe from any thread. The table lock is held only to look up, add or remove an
// entry, never while a batch is written or a task is joined. The streaming tasks never log
// through the program's logger, so their own work does not feed the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agentsocket/agent_conn.h"

namespace rezaza::logging {
struct LogEntry;
}

namespace rezaza::server::agents {

inline constexpr auto kDebugLogTick = std::chrono::milliseconds(100);
inline constexpr std::size_t kDebugLogBatchMax = 50;

// {"type": "debug_log", "entries": [...]}, oldest first.
std::string EncodeDebugLogBatch(const std::vector<logging::LogEntry>& entries);

class DebugLogStreams {
 public:
  // Writes one encoded batch to a connection; its failure is ignored.
  using BatchWriter = std::function<void(AgentConn& conn, std::string_view frame)>;

  explicit DebugLogStreams(BatchWriter writer);
  // Stops every stream.
  ~DebugLogStreams();
  DebugLogStreams(const DebugLogStreams&) = delete;
  DebugLogStreams& operator=(const DebugLogStreams&) = delete;

  // Starts the connection's stream; false when it had one already (nothing changes).
  bool Subscribe(const AgentConnPtr& conn);
  // Stops and forgets the connection's stream, if any; returns after its task ended.
  void Cleanup(const AgentConn& conn);
  bool Subscribed(const AgentConn& conn) const;

 private:
  struct Subscription;

  const BatchWriter writer_;
  mutable std::mutex mu_;  // Guards subs_.
  std::map<const void*, std::unique_ptr<Subscription>> subs_;
};

}  // namespace rezaza::server::agents

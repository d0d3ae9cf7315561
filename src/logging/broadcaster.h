// Live subscribers of the program's log lines (the debug-log stream of the agent socket).
// Every line a Logger writes is offered to each subscriber's queue without waiting: a
// subscriber that reads too slowly misses lines once its queue of kMaxBuffer is full.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json_fwd.hpp>

#include "base/channel.h"
#include "base/time_value.h"

namespace rezaza::logging {

// One broadcast line. JSON: {"level", "message", "file" (left out when empty), "timestamp"}.
struct LogEntry {
  std::string Level;    // "DEBUG", "INFO", "WARNING" or "ERROR"
  std::string Message;  // the formatted message, without level or position
  std::string File;     // empty as the logger fills it
  base::Time Timestamp;
};
void to_json(nlohmann::ordered_json& j, const LogEntry& entry);

using LogQueue = base::Channel<LogEntry>;

// Safe from any thread. Lock order: a Logger's lock, then this broadcaster's.
class LogBroadcaster {
 public:
  static constexpr std::size_t kMaxBuffer = 100;

  // A new queue of kMaxBuffer entries, registered for every later line.
  std::shared_ptr<LogQueue> Subscribe();
  // Removes and closes `queue` (its reader sees the end); a queue not registered, or
  // already removed, is ignored.
  void Unsubscribe(const std::shared_ptr<LogQueue>& queue);
  bool HasSubscribers() const;
  // Offers one entry to every queue; a full queue misses it. Never blocks.
  void Broadcast(std::string_view level, std::string_view message, std::string_view file,
                 base::Time timestamp);

 private:
  mutable std::shared_mutex mu_;  // Guards subscribers_.
  std::unordered_set<std::shared_ptr<LogQueue>> subscribers_;
};

// The process-wide broadcaster, made on first use.
LogBroadcaster& GetBroadcaster();

}  // namespace rezaza::logging

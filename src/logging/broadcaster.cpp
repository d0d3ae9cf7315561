/*
 * Fans log entries out to the queues of the current subscribers. Changes to the subscriber set
 * take the lock exclusively, while broadcasts share it and may overlap.
 */
#include "logging/broadcaster.h"

#include <mutex>

namespace rezaza::logging {

std::shared_ptr<LogQueue> LogBroadcaster::Subscribe() {
  auto queue = std::make_shared<LogQueue>(kMaxBuffer);
  std::unique_lock lock(mu_);
  subscribers_.insert(queue);
  return queue;
}

void LogBroadcaster::Unsubscribe(const std::shared_ptr<LogQueue>& queue) {
  std::unique_lock lock(mu_);
  // Only the call that really removes the queue closes it, so a repeated call does nothing.
  if (subscribers_.erase(queue) > 0) queue->Close();
}

bool LogBroadcaster::HasSubscribers() const {
  std::shared_lock lock(mu_);
  return !subscribers_.empty();
}

void LogBroadcaster::Broadcast(std::string_view level, std::string_view message, std::string_view file,
                               base::Time timestamp) {
  std::shared_lock lock(mu_);
  if (subscribers_.empty()) return;
  LogEntry entry{std::string(level), std::string(message), std::string(file), timestamp};
  for (const auto& queue : subscribers_) (void)queue->TrySend(entry);
}

LogBroadcaster& GetBroadcaster() {
  // Never destroyed, so threads that still log while the process exits find it usable.
  static LogBroadcaster* const broadcaster = new LogBroadcaster();
  return *broadcaster;
}

}  // namespace rezaza::logging

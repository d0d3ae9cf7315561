#include "policy/policy_log.h"

#include <memory>
#include <mutex>

#include "logging/logger.h"

namespace rezaza::server::agents {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const PolicyLogSink>& sinkSlot() {
  static std::shared_ptr<const PolicyLogSink> slot;
  return slot;
}

}  // namespace

void SetPolicyLogSinkForTesting(PolicyLogSink sink) {
  std::lock_guard lock(sinkMutex());
  sinkSlot() = sink ? std::make_shared<const PolicyLogSink>(std::move(sink)) : nullptr;
}

namespace internal {

void LogPolicy(PolicyLogLevel level, std::string_view line) {
  std::shared_ptr<const PolicyLogSink> sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink) {
    (*sink)(level, line);
    return;
  }
  if (logging::Logger* logger = logging::Get()) {
    logger->Log(level == PolicyLogLevel::kWarning ? logging::Level::kWarning : logging::Level::kInfo, line);
  }
}

}  // namespace internal
}  // namespace rezaza::server::agents

// Where the permission policy writes its log lines: the program's logger (logging/logger.h),
// which drops them until it is initialised. Tests may capture the lines instead.
// Safe from any thread; the sink runs on the caller's thread, without any lock held.
#pragma once

#include <functional>
#include <string_view>

namespace rezaza::server::agents {

enum class PolicyLogLevel { kInfo, kWarning };

using PolicyLogSink = std::function<void(PolicyLogLevel level, std::string_view line)>;

// Sends the policy's lines to `sink` instead of the logger; an empty function restores
// the logger.
void SetPolicyLogSinkForTesting(PolicyLogSink sink);

namespace internal {
void LogPolicy(PolicyLogLevel level, std::string_view line);
}  // namespace internal

}  // namespace rezaza::server::agents

// Where the permission policy writes its log lines. Until the program's logger is wired
// in, lines go to standard error as "[LEVEL] message"; tests may capture them instead.
// Safe from any thread; the sink runs on the caller's thread, without any lock held.
#pragma once

#include <functional>
#include <string_view>

namespace rezaza::server::agents {

enum class PolicyLogLevel { kInfo, kWarning };

using PolicyLogSink = std::function<void(PolicyLogLevel level, std::string_view line)>;

// Replaces the sink; an empty function restores standard error.
void SetPolicyLogSinkForTesting(PolicyLogSink sink);

namespace internal {
void LogPolicy(PolicyLogLevel level, std::string_view line);
}  // namespace internal

}  // namespace rezaza::server::agents

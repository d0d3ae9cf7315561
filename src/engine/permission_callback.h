// The bounds of the tool-permission callback of a Claude CLI session (permission_callback.cpp):
// how long a question may wait for room on the session's permission queue and how long for
// the user's answer. The deny texts stay those of the production bounds.
#pragma once

#include <chrono>
#include <string_view>

namespace rezaza::server::agents {

struct PermissionTimeouts {
  std::chrono::milliseconds queue{5000};   // to hand the question to the permission queue
  std::chrono::milliseconds answer{60000};  // to wait for the user's answer
};

inline constexpr std::string_view kDenyNoWebSocket = "WebSocket connection lost - cannot request permission";
inline constexpr std::string_view kDenyContextCancelled = "Context cancelled";
inline constexpr std::string_view kDenySessionEnded = "Session ended";
inline constexpr std::string_view kDenyQueueTimeout = "Permission request timeout";
inline constexpr std::string_view kDenyAnswerTimeout = "Permission request timed out after 60 seconds";

}  // namespace rezaza::server::agents

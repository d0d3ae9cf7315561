// The agent socket GET "/agent/ws": the web UI's two-way channel to the agent sessions. The
// route checks the origin, takes the signed-in user that request authentication found, and
// hands the upgraded connection to the agent front, which runs it until it closes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/router.h"

namespace rezaza::platform::websocket {
class Conn;
}

namespace rezaza::server::routes {

inline constexpr std::size_t kMaxAgentSocketMessageBytes = 10 << 20;  // 10 MiB

// The agent WebSocket front as the route sees it.
class AgentSocketFront {
 public:
  virtual ~AgentSocketFront() = default;
  // Attributes the connection's messages to `username` (none: anonymous).
  virtual void SetConnectionUser(const std::shared_ptr<platform::websocket::Conn>& conn,
                                 std::optional<std::string> username) = 0;
  // Runs the connection until it closes, on the request's thread.
  virtual void HandleFiberWebSocket(const std::shared_ptr<platform::websocket::Conn>& conn) = 0;
};

// The signed-in user of a request: the local "username" when it holds a text, else "user"
// when it holds a text or a user record; none otherwise.
std::optional<std::string> ConnectionUser(const platform::http::Ctx& c);

// GET "/agent/ws" on the application. A non-empty Origin that the origin check refuses gets
// 403 "Forbidden: origin not allowed" (and a WARNING); a request that is no upgrade gets 426.
// The allowed origins are read once, here. `front` must outlive the router.
void registerAgentWebSocketRoute(platform::http::Router& app, AgentSocketFront& front,
                                 const std::vector<std::string>& allowed_origins);

}  // namespace rezaza::server::routes

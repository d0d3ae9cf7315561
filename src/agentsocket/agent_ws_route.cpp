#include "agentsocket/agent_ws_route.h"

#include <memory>
#include <utility>

#include "logging/logger.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "agentsocket/agent_handler.h"
#include "server/principal/principal.h"
#include "websocket/origin.h"

namespace rezaza::server::agents {

namespace http = platform::http;

std::optional<std::string> RequestUser(const http::Ctx& c) {
  if (const auto* name = c.Local<std::string>(principal::kUsernameKey); name != nullptr && !name->empty()) {
    return *name;
  }
  if (const auto* text = c.Local<std::string>(principal::kUserKey); text != nullptr && !text->empty()) return *text;
  // A signed-in user's record under "user" always comes with its name under "username"
  // (request authentication writes both), so the record itself need not be read here.
  return std::nullopt;
}

void RegisterAgentWebSocket(http::Router& app, AgentHandler& handler, const std::vector<std::string>& allowed_origins) {
  auto allowed = std::make_shared<const websocket::AllowedOriginSet>(websocket::buildAllowedOriginSet(allowed_origins));
  app.Get("/agent/ws", [allowed, &handler](http::Ctx& c) -> base::Status {
    const std::string origin(c.Get("Origin"));
    if (!origin.empty() && !websocket::isOriginAllowed(origin, c.Host(), *allowed)) {
      logging::Warning("WebSocket /agent/ws: rejected connection from disallowed origin: {}", origin);
      return c.Status(403).SendString("Forbidden: origin not allowed");
    }
    std::optional<std::string> user = RequestUser(c);
    platform::websocket::UpgradeOptions options;
    options.conn.read_limit = kMaxAgentMessageBytes;
    // The origin was checked above, against the allowed origins as well as our own.
    options.check_origin = [](http::Ctx&) { return true; };
    auto conn = platform::websocket::Accept(c, options);
    if (!conn) return std::move(conn).error();
    handler.SetConnectionUser(*conn, user);
    if (user) {
      logging::Info("🔐 WebSocket: User {} connected (message attribution enabled)", *user);
    } else {
      logging::Warning("⚠️ WebSocket: Anonymous connection (no authenticated user)");
    }
    handler.HandleFiberWebSocket(*conn);
    (*conn)->Close();
    return base::Status();
  });
}

}  // namespace rezaza::server::agents

/*
 * Turns a request for the agent socket into a running connection within one handler: origin check,
 * user lookup, upgrade, attribution, then the blocking run. The user is looked up from the
 * request's locals before the upgrade, and the result goes to the front before the front starts
 * running the connection. The set of allowed origins is built at registration and shared by the
 * requests, while the front is held by reference.
 */
#include "server/routes/agent_routes.h"

#include <utility>

#include "logging/logger.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "server/principal/principal.h"
#include "server/auth/user_store.h"
#include "websocket/origin.h"

namespace rezaza::server::routes {

namespace http = platform::http;

// Tries three typed reads of the request's locals in falling priority. An empty name counts as
// absent, so the next read gets its turn; the second and third use the same key, once as text and
// once as a User record.
std::optional<std::string> ConnectionUser(const http::Ctx& c) {
  if (const auto* name = c.Local<std::string>(principal::kUsernameKey); name != nullptr && !name->empty()) {
    logging::Debug("🔐 WebSocket: Authenticated user extracted from context: {}", *name);
    return *name;
  }
  if (const auto* text = c.Local<std::string>(principal::kUserKey); text != nullptr && !text->empty()) {
    logging::Debug("🔐 WebSocket: Authenticated user extracted from context: {}", *text);
    return *text;
  }
  if (const auto* user = c.Local<User>(principal::kUserKey); user != nullptr && !user->Username.empty()) {
    logging::Debug("🔐 WebSocket: Authenticated user extracted from user object: {}", user->Username);
    return user->Username;
  }
  return std::nullopt;
}

void registerAgentWebSocketRoute(http::Router& app, AgentSocketFront& front,
                                 const std::vector<std::string>& allowed_origins) {
  // Held by shared pointer because the handler outlives this call; requests read the one const
  // set.
  auto allowed = std::make_shared<const websocket::AllowedOriginSet>(websocket::buildAllowedOriginSet(allowed_origins));
  app.Get("/agent/ws", [allowed, &front](http::Ctx& c) -> base::Status {
    const std::string origin(c.Get("Origin"));
    if (!origin.empty() && !websocket::isOriginAllowed(origin, c.Host(), *allowed)) {
      logging::Warning("WebSocket /agent/ws: rejected connection from disallowed origin: {}", origin);
      return c.Status(403).SendString("Forbidden: origin not allowed");
    }
    std::optional<std::string> user = ConnectionUser(c);
    platform::websocket::UpgradeOptions options;
    options.conn.read_limit = kMaxAgentSocketMessageBytes;
    // The origin was checked above, against the configured origins as well as our own.
    options.check_origin = [](http::Ctx&) { return true; };
    auto conn = platform::websocket::Accept(c, options);
    // A failed upgrade ends here with its own error, before the front has seen a connection.
    if (!conn) return std::move(conn).error();
    // Attribution has to precede the run below, which returns only once the connection has closed.
    // The name is passed as a copy, so the log lines can still read it.
    front.SetConnectionUser(*conn, user);
    if (user) {
      logging::Info("🔐 WebSocket: User {} connected (message attribution enabled)", *user);
    } else {
      logging::Warning("⚠️ WebSocket: Anonymous connection (no authenticated user)");
    }
    front.HandleFiberWebSocket(*conn);
    (*conn)->Close();
    return base::Status();
  });
}

}  // namespace rezaza::server::routes

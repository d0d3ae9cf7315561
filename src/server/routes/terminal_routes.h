// The terminal socket GET "/api/agent/sessions/:id/terminal/ws" with its own origin and token
// checks. The REST terminal routes are registered by handlers::RegisterTerminal.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "platform/http/router.h"

namespace rezaza::server::terminal {
class TerminalHandler;
}

namespace rezaza::server::routes {

inline constexpr std::string_view kTerminalSocketPath = "/api/agent/sessions/:id/terminal/ws";

struct TerminalRouteOptions {
  // The socket side; null when terminals are disabled (the socket then refuses to attach).
  terminal::TerminalHandler* socket = nullptr;
  std::vector<std::string> allowed_origins;
  // The server's token check (a valid login token or API key).
  std::function<bool(std::string_view token)> validate_token;
  // The session ownership check (see terminal::TerminalSocketOptions).
  std::function<bool(platform::http::Ctx& c, std::string_view session_id)> authorize_session;
};

// Registers the terminal socket on the application.
void RegisterTerminal(platform::http::RouteGroup& api, platform::http::Router& app, TerminalRouteOptions options);

}  // namespace rezaza::server::routes

/*
 * Builds the terminal socket's route from options taken by value, so that the callbacks can be
 * moved into it.
 */
#include "server/routes/terminal_routes.h"

#include <utility>

#include "server/terminal/terminal_handler.h"
#include "websocket/origin.h"

namespace rezaza::server::routes {

void RegisterTerminal(platform::http::RouteGroup& api, platform::http::Router& app, TerminalRouteOptions options) {
  (void)api;  // the REST routes are registered by handlers::RegisterTerminal
  // The path already starts with "/api", so adding it to the group would double the prefix.
  app.Get(kTerminalSocketPath,
          terminal::NewTerminalSocketRoute({.allowed_origins = websocket::buildAllowedOriginSet(options.allowed_origins),
                                            .validate_token = std::move(options.validate_token),
                                            .handler = options.socket,
                                            .authorize_session = std::move(options.authorize_session)}));
}

}  // namespace rezaza::server::routes

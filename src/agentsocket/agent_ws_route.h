// GET "/agent/ws": the route of the agent socket. A non-empty Origin that neither names this
// server nor one of the allowed origins gets 403 "Forbidden: origin not allowed"; otherwise
// the request is upgraded with a read limit of kMaxAgentMessageBytes, the signed-in user
// that request authentication found is recorded for the connection, and the agent front
// runs it until it closes. Request authentication (the API key or a login) runs ahead of
// the route.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/router.h"

namespace rezaza::server::agents {

class AgentHandler;

inline constexpr std::size_t kMaxAgentMessageBytes = 10 << 20;  // 10 MiB

// The signed-in user of a request: the local "username" when it holds a text, else the
// local "user" when it holds a text; none otherwise.
std::optional<std::string> RequestUser(const platform::http::Ctx& c);

// Registers the route on `app`; the allowed origins are read once, here. `handler` must
// outlive the router.
void RegisterAgentWebSocket(platform::http::Router& app, AgentHandler& handler,
                            const std::vector<std::string>& allowed_origins);

}  // namespace rezaza::server::agents

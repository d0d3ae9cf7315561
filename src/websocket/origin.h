// The origin check shared by the program's WebSocket endpoints (the UI hub, the agent socket
// and the terminal socket): a browser page may open a socket only when it was served by
// this server or by an origin the configuration allows.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rezaza::websocket {

using AllowedOriginSet = std::set<std::string, std::less<>>;

// From the configured CORS origins: "*" adds "*"; an origin URL adds its host, with ":port"
// when it names one ("https://localhost:3333" adds "localhost:3333"); an entry that does not
// parse as a URL with a host adds nothing.
AllowedOriginSet buildAllowedOriginSet(const std::vector<std::string>& origins);

// True when the set holds "*"; false when `origin` is not a URL with a host; otherwise true
// when the origin's host (with ":port" when it names one) equals `request_host`, or the set
// holds it with or without the port. The scheme plays no part.
bool isOriginAllowed(std::string_view origin, std::string_view request_host, const AllowedOriginSet& allowed);

}  // namespace rezaza::websocket

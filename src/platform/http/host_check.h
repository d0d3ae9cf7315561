// Which Host a request may name. A loopback server answers only to its own names, so a
// web page whose name an attacker points at 127.0.0.1 (DNS rebinding) cannot read it.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.h"

namespace rezaza::platform::http {

struct HostPolicy {
  int port = 0;                 // the listening port
  bool tls = false;             // whether the default port is 443 rather than 80
  std::string local_ip;         // the address the client connected to
  const std::vector<std::string>* allowed = nullptr;  // "name", "name:port" or "*.name" entries
};

// 0 when the request may go on; 400 for a missing, repeated or malformed Host, 403 for
// a host that is not this server: not a loopback name or address, nor `local_ip`, with
// the listening port (none when it is the scheme's default), nor an allowed entry.
int CheckHost(const Headers& headers, const HostPolicy& policy);

// The same for a request that came through a tunnel: only `public_host` (the host of the
// tunnel's public URL, lower case, with a port when it is not the scheme's default) is
// accepted, with no port or the default port of `scheme`; every other name, a loopback one
// included, gets 403.
int CheckTunnelHost(const Headers& headers, std::string_view public_host, std::string_view scheme);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted once a
// second per thread.
std::string_view HttpDateNow();

}  // namespace rezaza::platform::http

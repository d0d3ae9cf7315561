// The proxy's handling of one request (server.h): the caller, path and token checks on the
// request head, the resolver, the size check, and the forwarding with the real key. Also
// the proxy's own error answers in the error shape of each API family.
//
// Threads: every function is safe from any thread; InstallHandler runs before serving.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "credproxy/server.h"

namespace rezaza::platform::http {
class Ctx;
class Headers;
}  // namespace rezaza::platform::http

namespace rezaza::credproxy {

struct Routed {
  Kind kind = Kind::kAnthropic;
  std::string upstream_path;  // "/v1/messages", "/responses"
};

// The path check, on the path as received (percent-encoded): refused (nullopt) when the
// lower-cased path holds "%2f", "%2e" or "%5c", the path holds "\" or "//", or a segment
// is "." or ".."; "/anthropic/v1/..." is kAnthropic with the path minus "/anthropic";
// "/openai/v1/..." is kOpenAI with the path minus "/openai/v1", refused when that leaves
// "/"; everything else is refused.
std::optional<Routed> route(std::string_view escaped_path);

// The capability token of a request: a non-empty X-Api-Key, else an Authorization longer
// than 7 characters whose first 7 are "Bearer " in any case, trimmed after them; else "".
std::string credential(const platform::http::Headers& headers);

// One of the proxy's own answers: Content-Type "application/json", Cache-Control
// "no-store", the status, and {"error":{"message":…,"type":…}} for kOpenAI or
// {"error":{"message":…,"type":…},"type":"error"} otherwise, compact, HTML characters
// escaped, with a trailing newline.
void writeError(platform::http::Ctx& ctx, Kind kind, int status, std::string_view type, std::string_view message);

// Mounts the proxy on every path of `server`, taking bodies as streams of at most
// kMaxRequestBody bytes.
void InstallHandler(platform::http::Server& server, Resolver resolve,
                    std::shared_ptr<platform::httpclient::Client> transport);

}  // namespace rezaza::credproxy

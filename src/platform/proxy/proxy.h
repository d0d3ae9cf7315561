// The reverse proxy: forwards a request to an upstream HTTP server and streams the answer
// back piece by piece as it arrives (server-sent events reach the client event by event).
// A small answer of declared length (up to 64 KiB, with a Content-Type) whose body arrives
// in one piece with its head goes out whole with that length, in one write.
// Request bodies are forwarded whole, as the server framework has read them; mounted as
// middleware it reads them only when given a body limit:
//   router.Use("/preview", proxy::ReverseProxy({...})).BodyLimit(http::kDefaultBodyLimit);
// A body the route takes as a stream (StreamBody) is forwarded as it arrives instead, with
// its declared length or chunked. A caller that hangs up ends the upstream request at once.
// An upstream that cannot be reached is answered 502 "Bad Gateway" (or by `on_error`).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/ctx.h"
#include "platform/httpclient/client.h"

namespace rezaza::platform::proxy {

struct ProxyOptions {
  // The upstream base URL ("http://127.0.0.1:5173"); the request's path and query follow.
  std::string upstream;
  // When set, gives the whole upstream URL instead (path rewriting).
  std::function<std::string(http::Ctx&)> target;
  // Adjusts the outgoing request (headers, URL) before it is sent.
  std::function<void(http::Ctx&, httpclient::Request&)> rewrite_request;
  // Adjusts the upstream's status and headers before they go to the client.
  std::function<void(http::Ctx&, httpclient::Response&)> rewrite_response;
  // The whole exchange; zero: no limit (streams may last long).
  std::chrono::milliseconds timeout{0};
  // An upstream that sends nothing for this long is cut off (whole seconds); zero: no limit.
  std::chrono::milliseconds idle_timeout{0};
  // Shared connections; default: a client of the proxy's own.
  std::shared_ptr<httpclient::Client> client;
  // Answers an upstream failure before its answer began, in place of the 502; the error
  // is the client's (a caller's hang-up reads "context canceled").
  std::function<base::Status(http::Ctx&, const base::Error&)> on_error;
};

// A handler that forwards every request it gets.
http::Handler ReverseProxy(ProxyOptions options);

// Forwards the request of `ctx` to `url` and answers with the upstream's answer.
base::Status Forward(http::Ctx& ctx, std::string_view url, const ProxyOptions& options);

// True for a field that is for one hop only: the fixed hop-by-hop names and those that a
// Connection header of `headers` lists.
bool IsHopByHop(std::string_view name, const http::Headers& headers);
// The header fields Forward sends upstream before its rewrite hook: the request's own
// without hop-by-hop fields, Host, Content-Length and Expect, with the peer appended to
// X-Forwarded-For and X-Forwarded-Host and X-Forwarded-Proto set when the client sent none.
http::Headers ForwardedHeaders(const http::Ctx& ctx);

}  // namespace rezaza::platform::proxy

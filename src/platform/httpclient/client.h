// Outgoing HTTP over libcurl: methods, headers, JSON bodies, timeouts, redirect policy,
// cancellation through a base::Context, streamed bodies handed over as they arrive,
// downloads to a file with a size cap, and the proxy settings of the environment
// (http_proxy, https_proxy, no_proxy; loopback addresses never go through a proxy).
//
//   httpclient::Client client;
//   httpclient::Request req{.method = "POST", .url = url};
//   req.SetJSON(body);
//   auto res = RZ_TRY(client.Do(ctx, req));   // any status is a response, not an error
//
// Threading: a Client is safe from any thread and shares connections between calls;
// callbacks run on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/result.h"
#include "platform/http/headers.h"

namespace rezaza::platform::httpclient {

// Kind of an error from the request's or the client's own timeout ("... (Client.Timeout
// exceeded)"); a cancelled or expired Context gives the context's own errors as cause.
inline constexpr std::string_view kTimeoutKind = "Timeout";

enum class Redirects { kFollow, kNone };

// Asked before each redirect is followed, with the target (an absolute URL) and how many
// requests the exchange has made so far (1 at the first redirect). An error stops the
// exchange, which then fails with `<Op> "<target>": <error>` (the error as cause).
using RedirectCheck = std::function<base::Status(std::string_view target, int requests_made)>;

struct Request {
  std::string method = "GET";
  std::string url;
  http::Headers headers;
  std::string body;
  // The whole exchange, body included; zero: the client's default.
  std::chrono::milliseconds timeout{0};
  // The exchange fails when no byte arrives for this long (whole seconds, rounded up);
  // zero: no idle limit.
  std::chrono::milliseconds idle_timeout{0};
  Redirects redirects = Redirects::kFollow;
  int max_redirects = 10;
  // With kFollow: every redirect target passes through this check first; the client then
  // follows redirects one at a time itself, as Go's client does: 301, 302 and 303 turn the
  // request into a GET without body (HEAD stays HEAD), 307 and 308 repeat it, and a new host
  // gets no Authorization or Cookie header. Past max_redirects the exchange fails with
  // "stopped after N redirects". The bodies of the redirect answers are never handed over.
  RedirectCheck check_redirect;
  // Ask for compressed answers and decode them (unless an Accept-Encoding is set).
  bool decompress = true;
  // Do() fails when the answer body grows beyond this; 0: no limit.
  std::size_t max_body = 0;
  // An explicit proxy URL ("" for none); nullopt: from the environment.
  std::optional<std::string> proxy;
  // A PEM file of certificates to trust instead of the system's (local certificates).
  std::string ca_file;

  // A body pulled piece by piece instead of `body` (a proxied request): called for the next
  // bytes (at most `size`) until it returns 0; an error aborts the exchange and is
  // returned as it is. The request is then never repeated (no redirect is followed).
  std::function<base::Result<std::size_t>(char* buf, std::size_t size)> body_reader;
  // The length of that body when known, sent as Content-Length; none: chunked.
  std::optional<std::uint64_t> body_length;
  // A socket whose peer hanging up cancels the exchange ("context canceled"), as a
  // proxy's caller that went away must end the upstream request at once; watched once
  // the request body is sent. -1: none.
  int hangup_fd = -1;

  // Sets the body to `value` encoded and Content-Type to application/json.
  void SetJSON(const nlohmann::json& value);
};

struct Response {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::string url;  // the final URL, after redirects
  bool ok() const { return status >= 200 && status < 300; }
  // "404 Not Found"
  std::string status_text() const;
};

// Decodes a body as JSON; fails with "invalid JSON response: <reason>".
base::Result<nlohmann::json> DecodeJSON(const Response& response);

// How many finished calls keep their connections open for later calls, by default.
inline constexpr std::size_t kDefaultIdleConnections = 8;

struct ClientOptions {
  std::chrono::milliseconds timeout{0};  // default for requests without one; zero: none
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // TCP keep-alive probes on idle connections every this long; zero: none.
  std::chrono::seconds tcp_keepalive{0};
  std::string user_agent = "rezaza";
  // Kept-alive connections held between calls; beyond it a finished call closes its own.
  // A client that many calls use at once (a reverse proxy) raises it to their number.
  std::size_t idle_connections = kDefaultIdleConnections;
};

struct StreamHandlers {
  // Status and headers of the final answer, before any of its body; an error aborts.
  std::function<base::Status(const Response& head)> on_response;
  // Each piece of the body as it arrives; an error aborts and is returned.
  std::function<base::Status(std::string_view data)> on_data;
};

// The reason of a transport failure of Do or Stream without the operation and URL in front
// ("Failed to connect ...", "context canceled"); any other error as it is.
base::Error TransportReason(const base::Error& err);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and collects the answer. Transport failures read as Go's do:
  // `Get "http://127.0.0.1:1/": Failed to connect ...`, with the reason alone (or the
  // context's error) as cause (TransportReason); a non-2xx status is no error.
  base::Result<Response> Do(const base::ContextPtr& ctx, const Request& request);
  // Like Do, handing the body to `handlers` instead of collecting it.
  base::Result<Response> Stream(const base::ContextPtr& ctx, const Request& request,
                                StreamHandlers handlers);
  // Writes the body to `path` (through a temporary file beside it, renamed at the end).
  // Fails, leaving nothing at `path`, on a non-2xx status ("unexpected status: 404 Not
  // Found") or when the body exceeds `max_bytes` ("download exceeds limit of N bytes").
  // Returns the number of bytes written.
  base::Result<std::int64_t> Download(const base::ContextPtr& ctx, const Request& request,
                                      const std::filesystem::path& path, std::int64_t max_bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rezaza::platform::httpclient

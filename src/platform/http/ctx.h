// The per-request context that every handler and middleware receives: the request, the
// route parameters, typed request locals, the answer being built, and Next() to hand the
// request on. A Ctx lives on the connection's thread for the length of one request and is
// not shared with other threads.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/result.h"
#include "platform/http/cookie.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace rezaza::platform::http {

class Ctx;
class Router;
class Stream;
struct Layer;

// A step of the request chain. Returning an error hands it to the error handler (its
// HttpStatus detail, else 500); a middleware that wants the request to go on calls Next().
using Handler = std::function<base::Status(Ctx&)>;

// Which peers may speak for the client through a forwarding header.
struct ProxyTrust {
  std::string header;                 // e.g. "X-Forwarded-For"; empty: never believed
  std::vector<std::string> trusted;   // peer IPs whose forwarding headers are believed
};

// A connection taken over by an upgrade (WebSocket): the stream and any bytes that the
// client sent after the request and that were already read.
struct Hijacked {
  std::shared_ptr<Stream> stream;
  std::string buffered;
};

// What the connection offers a handler beyond a plain answer; implemented by the server
// and, for Router::Test, by an in-memory stand-in.
class ResponseChannel {
 public:
  virtual ~ResponseChannel() = default;
  // Sends the status line and headers now, with chunked transfer coding.
  virtual base::Status BeginStream(const Response& head) = 0;
  // Sends one chunk now.
  virtual base::Status WriteChunk(std::string_view data) = 0;
  virtual base::Result<Hijacked> Hijack() = 0;
  // True when the request's body is pulled through ReadBody (a StreamBody route).
  virtual bool BodyStreamed() const { return false; }
  // The next bytes of a streamed body into `buf` (at most `size`); 0 at its end.
  virtual base::Result<std::size_t> ReadBody(char* buf, std::size_t size) {
    (void)buf;
    (void)size;
    return std::size_t{0};
  }
  // The connection's socket, for a caller that must notice the peer hanging up while it
  // waits on something else; -1 when there is none (in memory, a tunnel).
  virtual int PeerFd() const { return -1; }
};

class Ctx {
 public:
  Ctx(Request& request, const Router& router, ResponseChannel& channel, const ProxyTrust& trust,
      base::ContextPtr context);
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // ---- the request ----
  const Request& request() const { return req_; }
  std::string_view Method() const { return req_.method; }
  // The path as sent (percent-encoded), without the query.
  std::string_view Path() const { return req_.raw_path; }
  std::string_view OriginalURL() const { return req_.target; }
  // A request header, "" when absent.
  std::string_view Get(std::string_view header) const { return req_.headers.Get(header); }
  // The body as read before the chain ran; empty for a streamed body (see ReadBody).
  std::string_view Body() const { return req_.body; }
  // True when the body has not been read and is pulled with ReadBody (StreamBody routes).
  bool BodyStreamed() const { return channel_.BodyStreamed(); }
  // The next piece of the body into `buf` (at most `size` bytes); 0 at its end. A streamed
  // body comes from the connection as it arrives: the first call sends "100 Continue" when
  // the client waits for it, a body past the route's limit fails with "http: request body
  // too large" (status 413), a peer that leaves or stalls past the server's read timeout
  // fails. Otherwise the bytes of Body() in turn.
  base::Result<std::size_t> ReadBody(char* buf, std::size_t size);
  // The socket of the connection (see ResponseChannel::PeerFd); -1 when there is none.
  int PeerFd() const { return channel_.PeerFd(); }
  // The value of a ":name" route parameter (percent-decoded), or "" ("*" for a wildcard).
  std::string_view Param(std::string_view name) const;
  // The first value of a query parameter, or `fallback`.
  std::string Query(std::string_view key, std::string_view fallback = {}) const;
  const QueryValues& Queries() const;
  std::optional<std::string> Cookie(std::string_view name) const;
  // The client address: the forwarded address when the peer is a trusted proxy (walking
  // the forwarding list from the right past trusted proxies), else the peer's address.
  // Over a tunnel always the peer's (the tunnel's stand-in address, 192.0.2.1).
  std::string IP() const;
  // The peer's own IP, whatever the headers say.
  const std::string& PeerIP() const { return req_.remote_ip; }
  const std::string& RemoteAddr() const { return req_.remote_addr; }
  // False over a tunnel, whoever relays it.
  bool IsProxyTrusted() const;
  // The host the request was sent to (forwarded host from a trusted proxy), with its port;
  // over a tunnel the host of its public URL.
  std::string Host() const;
  // "https" or "http" (forwarded protocol from a trusted proxy); over a tunnel the scheme
  // of its public URL.
  std::string Protocol() const;
  // True when the request came in on a tunnel's listener (Server::ServeTunnel).
  bool IsTunnelConn() const { return req_.tunnel != nullptr; }
  bool IsWebSocketUpgrade() const;
  // Cancelled when the server begins to shut down.
  const base::ContextPtr& Context() const { return context_; }
  // Decodes the body as JSON; fails with "invalid JSON body: <reason>" (status 400).
  base::Result<nlohmann::json> ParseJSON() const;

  // ---- request locals: typed values carried from middleware to handlers ----
  template <class T>
  void SetLocal(std::string_view key, T value) {
    if (std::any* slot = FindLocal(key)) {
      *slot = std::move(value);
    } else {
      locals_.emplace_back(std::string(key), std::any(std::move(value)));
    }
  }
  template <class T>
  const T* Local(std::string_view key) const {
    const std::any* a = const_cast<Ctx*>(this)->FindLocal(key);
    return a != nullptr ? std::any_cast<T>(a) : nullptr;
  }
  bool HasLocal(std::string_view key) const { return const_cast<Ctx*>(this)->FindLocal(key) != nullptr; }

  // ---- the answer ----
  Ctx& Status(int code) {
    res_.status = code;
    return *this;
  }
  int StatusCode() const { return res_.status; }
  Response& response() { return res_; }
  const Response& response() const { return res_; }
  void Set(std::string_view header, std::string_view value) { res_.headers.Set(header, value); }
  void Append(std::string_view header, std::string_view value) { res_.headers.Add(header, value); }
  // Adds `field` to the Vary header unless it is listed already.
  void Vary(std::string_view field);
  void SetCookie(const http::Cookie& cookie);
  // Sets the body ("text/plain; charset=utf-8" unless a content type is set).
  base::Status SendString(std::string body);
  // Sets the body and its content type.
  base::Status Send(std::string body, std::string_view content_type);
  // The status with its reason phrase as a plain-text body.
  base::Status SendStatus(int code);
  // JSON as Go's encoder writes it (HTML characters escaped), "application/json".
  base::Status JSON(const nlohmann::json& value);
  base::Status JSON(const nlohmann::ordered_json& value);
  // An already encoded JSON body.
  base::Status RawJSON(std::string encoded);
  base::Status Redirect(std::string_view location, int code = 302);

  // ---- flow ----
  // Runs the next handler of this route, or the next middleware or route that fits.
  // With nothing left it fails with "Cannot GET /path" (status 404).
  base::Status Next();

  // ---- streamed answers ----
  // Sends the status and headers now; every StreamWrite is then sent at once as one
  // chunk. The answer ends when the handler returns.
  base::Status StartStream();
  base::Status StreamWrite(std::string_view data);
  bool streaming() const { return streaming_; }
  // Takes the connection over (WebSocket upgrade). The server sends nothing afterwards.
  base::Result<Hijacked> Hijack();
  bool hijacked() const { return hijacked_; }

 private:
  friend class Router;
  std::any* FindLocal(std::string_view key);
  bool MatchLayer(const Layer& layer);

  Request& req_;
  const Router& router_;
  ResponseChannel& channel_;
  const ProxyTrust& trust_;
  base::ContextPtr context_;
  Response res_;
  std::vector<std::string_view> segments_;  // raw path split on '/', empty parts dropped
  std::vector<std::pair<std::string_view, std::string>> params_;
  std::vector<std::pair<std::string, std::any>> locals_;
  mutable std::optional<QueryValues> query_;
  std::size_t layer_ = static_cast<std::size_t>(-1);
  std::size_t handler_ = 0;
  bool streaming_ = false;
  bool hijacked_ = false;
  std::size_t body_offset_ = 0;  // what ReadBody handed out of an unstreamed body
};

}  // namespace rezaza::platform::http

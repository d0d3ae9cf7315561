/*
 * Carries one request through the router's layers while its answer is built up. Construction
 * splits the raw path once; Next() then moves a layer and handler cursor forward, with LayerFits
 * choosing the layers and filling the route parameters. Forwarding headers count for the client's
 * address, host and scheme only when the peer is a listed proxy, and not over a tunnel. The Send
 * methods just fill the pending response, whereas StartStream and Hijack act on the connection's
 * channel at once, and each refuses once the other has succeeded.
 */
#include "platform/http/ctx.h"

#include <cstring>

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/core.h>

#include "platform/http/headers.h"

#include "platform/http/router.h"
#include "platform/http/status.h"
#include "platform/http/stream.h"
#include "platform/http/tunnel.h"

namespace rezaza::platform::http {

namespace {

// inet_pton needs a terminated string, hence the copy; in6_addr is large enough for the result of
// either family.
bool IsIPText(std::string_view text) {
  std::string s(text);
  in6_addr buf{};
  return inet_pton(AF_INET, s.c_str(), &buf) == 1 || inet_pton(AF_INET6, s.c_str(), &buf) == 1;
}

// Without a comma find() gives npos, so substr keeps the whole value.
std::string_view FirstListValue(std::string_view v) {
  return TrimSpace(v.substr(0, v.find(',')));
}

}  // namespace

void Request::SetTarget(std::string_view t) {
  target.assign(t);
  std::string_view rest = t;
  // Absolute form ("http://host/path?q") keeps only the path and the query.
  if (std::size_t scheme = rest.find("://"); scheme != std::string_view::npos && !rest.starts_with("/")) {
    rest.remove_prefix(scheme + 3);
    std::size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  std::size_t q = rest.find('?');
  raw_path.assign(rest.substr(0, q));
  raw_query.assign(q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1));
  if (raw_path.empty()) raw_path = "/";
}

Ctx::Ctx(Request& request, const Router& router, ResponseChannel& channel, const ProxyTrust& trust,
         base::ContextPtr context)
    : req_(request), router_(router), channel_(channel), trust_(trust), context_(std::move(context)) {
  // The segments are views into req_.raw_path, so that string must not change while this Ctx
  // lives.
  segments_ = router_internal::SplitPath(req_.raw_path);
}

std::string_view Ctx::Param(std::string_view name) const {
  for (const auto& [n, v] : params_) {
    if (n == name) return v;
  }
  return {};
}

const QueryValues& Ctx::Queries() const {
  // Parsed on first use and then kept, so a later change to raw_query is not seen.
  if (!query_) query_ = QueryValues::Parse(req_.raw_query);
  return *query_;
}

std::string Ctx::Query(std::string_view key, std::string_view fallback) const {
  auto v = Queries().Get(key);
  return std::string(v ? *v : fallback);
}

std::optional<std::string> Ctx::Cookie(std::string_view name) const {
  // A request may carry several Cookie fields; they are searched in order and the first match
  // wins.
  for (std::string_view header : req_.headers.Values("Cookie")) {
    if (auto v = CookieValue(header, name)) return v;
  }
  return std::nullopt;
}

bool Ctx::IsProxyTrusted() const {
  // The agent of a tunnel connects from a loopback address, which may be a trusted proxy
  // of the local listener: over the tunnel its forwarding headers speak for strangers.
  if (req_.tunnel) return false;
  // Addresses compare as plain text, so a trusted entry has to be spelled just as remote_ip is.
  return std::find(trust_.trusted.begin(), trust_.trusted.end(), req_.remote_ip) !=
         trust_.trusted.end();
}

// With P1 and P2 trusted and P1 as the peer, the list "A, B, P2" skips P2 and returns B; A is not
// looked at, since B could have written it.
std::string Ctx::IP() const {
  if (trust_.header.empty() || !IsProxyTrusted()) return req_.remote_ip;
  std::string_view list = req_.headers.Get(trust_.header);
  // Entries are appended by each proxy, so only the right-hand end is trustworthy: walk
  // from the right past our own proxies; the first other address is the client.
  std::string_view last_trusted;
  while (!list.empty()) {
    std::size_t comma = list.rfind(',');
    std::string_view entry =
        TrimSpace(comma == std::string_view::npos ? list : list.substr(comma + 1));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(0, comma);
    if (entry.empty()) continue;
    // Text that is no address ends the walk, because nothing further left can be believed either.
    if (!IsIPText(entry)) break;
    if (std::find(trust_.trusted.begin(), trust_.trusted.end(), entry) == trust_.trusted.end()) {
      return std::string(entry);
    }
    last_trusted = entry;
  }
  // Reached when no outside address was found: the leftmost trusted entry walked past is the
  // answer, or the peer when there was none.
  return std::string(last_trusted.empty() ? std::string_view(req_.remote_ip) : last_trusted);
}

std::string Ctx::Host() const {
  if (req_.tunnel) return req_.tunnel->host;
  if (!trust_.trusted.empty() && IsProxyTrusted()) {
    std::string_view fwd = FirstListValue(req_.headers.Get("X-Forwarded-Host"));
    // An absent or blank forwarded host falls through to the Host header as sent.
    if (!fwd.empty()) return std::string(fwd);
  }
  return std::string(req_.headers.Get("Host"));
}

// The order decides: the tunnel's scheme, then TLS on this connection, then a trusted proxy's
// header. A forwarded value other than "https" gives "http".
std::string Ctx::Protocol() const {
  if (req_.tunnel) return req_.tunnel->scheme;
  if (req_.tls) return "https";
  if (!trust_.trusted.empty() && IsProxyTrusted()) {
    std::string_view fwd = FirstListValue(req_.headers.Get("X-Forwarded-Proto"));
    if (EqualFold(fwd, "https")) return "https";
  }
  return "http";
}

bool Ctx::IsWebSocketUpgrade() const {
  return req_.headers.HasToken("Connection", "upgrade") &&
         EqualFold(req_.headers.Get("Upgrade"), "websocket");
}

// The pointer goes into locals_ and may dangle once another local is added, because the vector can
// reallocate.
std::any* Ctx::FindLocal(std::string_view key) {
  for (auto& [k, v] : locals_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Ctx::Vary(std::string_view field) {
  if (res_.headers.HasToken("Vary", field)) return;
  std::string_view existing = res_.headers.Get("Vary");
  if (existing.empty()) {
    res_.headers.Set("Vary", field);
  } else {
    // The joined text is built before Set runs, as `existing` points into the very field that Set
    // overwrites.
    res_.headers.Set("Vary", std::string(existing) + ", " + std::string(field));
  }
}

// Add rather than Set: each cookie needs a field of its own, and Set would leave only the last
// one.
void Ctx::SetCookie(const http::Cookie& cookie) { res_.headers.Add("Set-Cookie", FormatSetCookie(cookie)); }

base::Status Ctx::SendString(std::string body) {
  if (!res_.headers.Has("Content-Type")) res_.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res_.body = std::move(body);
  return base::OkStatus();
}

base::Status Ctx::Send(std::string body, std::string_view content_type) {
  res_.headers.Set("Content-Type", content_type);
  res_.body = std::move(body);
  return base::OkStatus();
}

base::Status Ctx::SendStatus(int code) {
  res_.status = code;
  std::string_view text = StatusText(code);
  return SendString(std::string(text.empty() ? std::string_view("Unknown Status") : text));
}

base::Status Ctx::RawJSON(std::string encoded) {
  return Send(std::move(encoded), "application/json");
}

// Touches only the status and Location; a body set earlier stays in the response.
base::Status Ctx::Redirect(std::string_view location, int code) {
  res_.status = code;
  res_.headers.Set("Location", location);
  return base::OkStatus();
}

namespace router_internal {

// Empty parts are dropped, so "/a//b/" and "/a/b" both give "a", "b" and match alike. The results
// are views into `p`.
std::vector<std::string_view> SplitPath(std::string_view p) {
  std::vector<std::string_view> out;
  while (!p.empty()) {
    std::size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    if (!seg.empty()) out.push_back(seg);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// Compares the layer's segments with the path's from the left. Middleware fits as a prefix, so
// "/api" also takes "/api/users", while a route needs the same number of segments unless it ends
// in a wildcard. `params` may be null for a bare test and is written only on a fit.
bool LayerFits(const Layer& layer, std::string_view method, std::string_view raw_path,
               const std::vector<std::string_view>& segments,
               std::vector<std::pair<std::string_view, std::string>>* params) {
  // An empty method fits every method, a GET route also answers HEAD, and middleware ignores the
  // method.
  if (!layer.middleware && !layer.method.empty() && layer.method != method &&
      !(method == "HEAD" && layer.method == "GET")) {
    return false;
  }
  std::vector<std::pair<std::string_view, std::string>> found;
  const std::size_t n = layer.segments.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Segment& seg = layer.segments[i];
    // A wildcard takes whatever is left, even nothing, so the length check after the loop does not
    // apply to it.
    if (seg.kind == Segment::Kind::kWildcard) {
      if (params == nullptr) return true;
      std::string_view rest;
      if (i < segments.size()) {
        rest = raw_path.substr(static_cast<std::size_t>(segments[i].data() - raw_path.data()));
        while (rest.ends_with('/')) rest.remove_suffix(1);
      }
      auto decoded = PercentDecode(rest, false);
      found.emplace_back("*", decoded ? std::move(*decoded) : std::string(rest));
      *params = std::move(found);
      return true;
    }
    if (i >= segments.size()) return false;
    if (seg.kind == Segment::Kind::kLiteral) {
      // Literals compare with the segment as sent, before percent-decoding and with regard to
      // case.
      if (segments[i] != seg.text) return false;
    } else if (params != nullptr) {
      auto decoded = PercentDecode(segments[i], false);
      // The name is a view into the layer's own text, so the layer must outlive the parameters. A
      // value that does not decode is passed on as sent.
      found.emplace_back(seg.text, decoded ? std::move(*decoded) : std::string(segments[i]));
    }
  }
  if (!layer.middleware && segments.size() != n) return false;
  if (params != nullptr) *params = std::move(found);
  return true;
}

}  // namespace router_internal

// Each fit replaces params_, so a middleware sees the parameters of a later layer once its own
// Next() has returned.
bool Ctx::MatchLayer(const Layer& layer) {
  return router_internal::LayerFits(layer, req_.method, req_.raw_path, segments_, &params_);
}

// The cursor only moves forward, and each handler runs inside the Next() call of the one before
// it. A handler that returns without calling Next() therefore ends the chain.
base::Status Ctx::Next() {
  const auto& layers = router_.layers_;
  // On the first call layer_ is the largest size_t, so this test fails before anything is indexed.
  if (layer_ < layers.size() && handler_ + 1 < layers[layer_].chain.size()) {
    ++handler_;
    return layers[layer_].chain[handler_](*this);
  }
  // The unsigned increment wraps the initial value to 0, which starts the search at the first
  // layer.
  for (layer_ = layer_ + 1; layer_ < layers.size(); ++layer_) {
    if (MatchLayer(layers[layer_])) {
      handler_ = 0;
      return layers[layer_].chain[0](*this);
    }
  }
  // No layer took the request. If the path exists under other methods the answer is 405 with a
  // list such as "GET, POST" in Allow, otherwise 404.
  if (std::vector<std::string> allow = router_.MethodsFor(req_.raw_path); !allow.empty()) {
    std::string joined;
    for (const std::string& m : allow) joined += (joined.empty() ? "" : ", ") + m;
    res_.headers.Set("Allow", joined);
    return StatusError(kStatusMethodNotAllowed, "Method Not Allowed");
  }
  return StatusError(kStatusNotFound, fmt::format("Cannot {} {}", req_.method, req_.raw_path));
}

base::Result<std::size_t> Ctx::ReadBody(char* buf, std::size_t size) {
  if (channel_.BodyStreamed()) return channel_.ReadBody(buf, size);
  // body_offset_ never passes the body's size, so the subtraction cannot wrap. A 10-byte body read
  // with a 4-byte buffer gives 4, 4, 2 and then 0.
  const std::size_t n = std::min(size, req_.body.size() - body_offset_);
  std::memcpy(buf, req_.body.data() + body_offset_, n);
  body_offset_ += n;
  return n;
}

base::Status Ctx::StartStream() {
  if (hijacked_) return base::Error("http: connection has been hijacked");
  if (streaming_) return base::OkStatus();
  // Set before the head goes out, so a failed BeginStream is not tried again and Hijack is refused
  // from here on.
  streaming_ = true;
  return channel_.BeginStream(res_);
}

base::Status Ctx::StreamWrite(std::string_view data) {
  if (!streaming_) {
    auto st = StartStream();
    if (!st) return st;
  }
  // In chunked coding a chunk of length zero marks the end of the body, so an empty write must not
  // reach the channel. The head has still been sent.
  if (data.empty()) return base::OkStatus();
  return channel_.WriteChunk(data);
}

base::Result<Hijacked> Ctx::Hijack() {
  if (streaming_) return base::Error("http: cannot hijack a streamed answer");
  auto h = channel_.Hijack();
  // Set only on success; after a failed takeover the handler can still give a normal answer.
  if (h) hijacked_ = true;
  return h;
}

}  // namespace rezaza::platform::http

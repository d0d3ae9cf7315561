// The host-based proxy of the published apps: plain requests through the reverse proxy of
// src/platform/proxy, WebSocket upgrades relayed as bytes over a connection of their own.
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/core.h>

#include "base/fd_io.h"
#include "platform/http/headers.h"
#include "platform/http/status.h"
#include "platform/http/stream.h"
#include "platform/proxy/proxy.h"
#include "server/handlers/apps_handler.h"

namespace rezaza::server::handlers {

namespace http = platform::http;
namespace httpclient = platform::httpclient;

namespace apps_proxy {

std::string WithoutCookies(std::string_view cookie_header, const std::vector<std::string>& names) {
  std::string out;
  std::string_view rest = cookie_header;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    const std::string_view pair = http::TrimSpace(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    if (pair.empty()) continue;
    const std::string_view name = http::TrimSpace(pair.substr(0, pair.find('=')));
    bool drop = false;
    for (const std::string& n : names) drop = drop || name == n;
    if (drop) continue;
    if (!out.empty()) out += "; ";
    out += pair;
  }
  return out;
}

bool SetsCookieDomain(std::string_view set_cookie) {
  std::size_t semi = set_cookie.find(';');
  while (semi != std::string_view::npos) {
    const std::string_view rest = set_cookie.substr(semi + 1);
    const std::size_t next = rest.find(';');
    const std::string_view attr = http::TrimSpace(rest.substr(0, next));
    if (http::EqualFold(http::TrimSpace(attr.substr(0, attr.find('='))), "domain")) return true;
    semi = next == std::string_view::npos ? std::string_view::npos : semi + 1 + next;
  }
  return false;
}

std::string ForwardedElement(std::string_view peer_ip, std::string_view host, std::string_view proto) {
  const bool v6 = peer_ip.find(':') != std::string_view::npos;
  return fmt::format("for={};host=\"{}\";proto={}", v6 ? fmt::format("\"[{}]\"", peer_ip) : std::string(peer_ip),
                     host, proto);
}

}  // namespace apps_proxy

namespace {

constexpr std::string_view kBadGateway = "Bad Gateway";
constexpr int kSwitchingProtocols = 101;
// How much of a relayed WebSocket is moved at once.
constexpr std::size_t kRelayPiece = 32 << 10;
// Each write of a relayed WebSocket.
constexpr auto kRelayWriteTimeout = std::chrono::seconds(30);

base::Status badGateway(http::Ctx& c) {
  c.Status(http::kStatusBadGateway);
  return c.SendString(std::string(kBadGateway));
}

// The forwarding fields of this hop on top of what the reverse proxy keeps, and the private
// cookies taken out: the app always learns that the request was relayed (so its own loopback
// tests refuse it), and never sees the program's sign-in.
void applyForwarding(const http::Ctx& c, const std::vector<std::string>& private_cookies, http::Headers& out) {
  const std::string host(c.Get("Host"));
  const std::string proto = c.Protocol();
  out.Set("X-Forwarded-Host", host);
  out.Set("X-Forwarded-Proto", proto);
  std::string forwarded;
  for (std::string_view earlier : c.request().headers.Values("Forwarded")) {
    if (!forwarded.empty()) forwarded += ", ";
    forwarded += earlier;
  }
  if (!forwarded.empty()) forwarded += ", ";
  forwarded += apps_proxy::ForwardedElement(c.PeerIP(), host, proto);
  out.Set("Forwarded", forwarded);
  if (private_cookies.empty() || !out.Has("Cookie")) return;
  std::vector<std::string> kept;
  for (std::string_view value : out.Values("Cookie")) {
    std::string left = apps_proxy::WithoutCookies(value, private_cookies);
    if (!left.empty()) kept.push_back(std::move(left));
  }
  out.Del("Cookie");
  for (const std::string& value : kept) out.Add("Cookie", value);
}

void dropDomainCookies(http::Headers& headers) {
  if (!headers.Has("Set-Cookie")) return;
  std::vector<std::string> kept;
  for (std::string_view value : headers.Values("Set-Cookie")) {
    if (!apps_proxy::SetsCookieDomain(value)) kept.emplace_back(value);
  }
  headers.Del("Set-Cookie");
  for (const std::string& value : kept) headers.Add("Set-Cookie", value);
}

// The path and query of the request, always beginning with "/", so that nothing of the
// target can name another host or port.
std::string upstreamTarget(const http::Request& req) {
  std::string target = req.raw_path.starts_with('/') ? req.raw_path : "/" + req.raw_path;
  if (!req.raw_query.empty()) target += "?" + req.raw_query;
  return target;
}

// The head of an app's answer to an upgrade without the Set-Cookie fields that carry a
// Domain; nullopt when it is no HTTP answer. `status` gets its status code and
// `content_length` its length (-1 without one).
std::optional<std::string> filterUpgradeAnswer(std::string_view head, int* status, long long* content_length) {
  *content_length = -1;
  const std::size_t first_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, first_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') return std::nullopt;
  const std::string_view code = status_line.substr(9, 3);
  if (std::from_chars(code.data(), code.data() + 3, *status).ec != std::errc()) return std::nullopt;
  std::string out(status_line);
  out += "\r\n";
  std::string_view rest = head.substr(first_end + 2);
  while (!rest.empty() && !rest.starts_with("\r\n")) {
    const std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = http::TrimSpace(line.substr(0, colon));
    const std::string_view value = http::TrimSpace(line.substr(colon + 1));
    if (http::EqualFold(name, "Set-Cookie") && apps_proxy::SetsCookieDomain(value)) continue;
    if (http::EqualFold(name, "Content-Length")) {
      long long n = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc() && n >= 0) {
        *content_length = n;
      }
    }
    out += line;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Moves what `from` has to `to`; false when the relay is over (an end, an error).
bool moveSome(http::Stream& from, http::Stream& to, char* buf, long long* budget = nullptr) {
  auto n = from.ReadSome(buf, kRelayPiece, http::kNoWait);
  if (!n.ok()) return base::HasKind(n.error(), http::kTimeoutKind);  // a partial TLS record
  if (*n == 0) return false;
  std::size_t take = *n;
  if (budget != nullptr && *budget >= 0) take = std::min<std::size_t>(take, static_cast<std::size_t>(*budget));
  if (!to.Write(std::string_view(buf, take), base::DeadlineAfter(kRelayWriteTimeout)).ok()) return false;
  if (budget != nullptr && *budget >= 0) {
    *budget -= static_cast<long long>(take);
    if (*budget == 0) return false;
  }
  return true;
}

// Relays both ways until either side ends, nothing moves for kAppIdleTimeout, or the server
// stops; one direction only when `one_way` (what `b` sends goes to `a`), ending after
// `budget` bytes when that is not negative.
void relay(http::Stream& a, http::Stream& b, bool one_way, long long budget) {
  std::vector<char> buf(kRelayPiece);
  pollfd fds[2] = {{b.fd(), POLLIN, 0}, {a.fd(), POLLIN, 0}};
  const nfds_t watched = one_way ? 1 : 2;
  const int idle_ms = static_cast<int>(std::chrono::milliseconds(kAppIdleTimeout).count());
  for (;;) {
    bool from_b = b.HasBufferedInput();
    bool from_a = !one_way && a.HasBufferedInput();
    if (!from_a && !from_b) {
      fds[0].revents = fds[1].revents = 0;
      if (base::PollRetrying(fds, watched, idle_ms) <= 0) return;
      from_b = fds[0].revents != 0;
      from_a = !one_way && fds[1].revents != 0;
    }
    if (from_b && !moveSome(b, a, buf.data(), one_way ? &budget : nullptr)) return;
    if (from_a && !moveSome(a, b, buf.data())) return;
  }
}

}  // namespace

base::Status AppsHandler::forward(http::Ctx& c, int port) {
  platform::proxy::ProxyOptions options{
      .rewrite_request = [this](http::Ctx& ctx, httpclient::Request& out) {
        applyForwarding(ctx, options_.private_cookies, out.headers);
      },
      .rewrite_response = [](http::Ctx&, httpclient::Response& answer) { dropDomainCookies(answer.headers); },
      .idle_timeout = kAppIdleTimeout,
      .client = options_.client,
  };
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, upstreamTarget(c.request()));
  return platform::proxy::Forward(c, url, options);
}

base::Status AppsHandler::relaySocket(http::Ctx& c, int port) {
  if (sockets_.fetch_add(1) >= kMaxAppSockets) {
    sockets_.fetch_sub(1);
    return c.SendStatus(http::kStatusServiceUnavailable);
  }
  struct Release {
    std::atomic<std::size_t>& n;
    ~Release() { n.fetch_sub(1); }
  } release{sockets_};

  auto dialed = http::Stream::Dial(http::JoinHostPort("127.0.0.1", port), base::DeadlineAfter(kAppConnectTimeout));
  if (!dialed.ok()) return badGateway(c);
  std::shared_ptr<http::Stream> upstream = std::move(*dialed);

  http::Headers fields = platform::proxy::ForwardedHeaders(c);
  applyForwarding(c, options_.private_cookies, fields);
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n",
                                 c.Method(), upstreamTarget(c.request()), port, c.Get("Upgrade"));
  for (const auto& [name, value] : fields.fields()) head += fmt::format("{}: {}\r\n", name, value);
  head += "\r\n";
  const auto upgrade_deadline = base::DeadlineAfter(kAppUpgradeTimeout);
  if (!upstream->Write(head, upgrade_deadline).ok()) return badGateway(c);

  // The app's answer head, whole, before the client's connection is taken over: an app that
  // does not answer gets the client a 502 like any other failed request.
  std::string answer;
  std::vector<char> buf(kRelayPiece);
  std::size_t end = std::string::npos;
  while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
    if (answer.size() > kMaxAppUpgradeHead) return badGateway(c);
    auto n = upstream->ReadSome(buf.data(), buf.size(), upgrade_deadline);
    if (!n.ok() || *n == 0) return badGateway(c);
    answer.append(buf.data(), *n);
  }
  int status = 0;
  long long content_length = -1;
  std::optional<std::string> answer_head =
      filterUpgradeAnswer(std::string_view(answer).substr(0, end + 4), &status, &content_length);
  if (!answer_head) return badGateway(c);
  const std::string early = answer.substr(end + 4);

  auto hijacked = c.Hijack();
  if (!hijacked.ok()) return hijacked.error();
  std::shared_ptr<http::Stream> client = std::move(hijacked->stream);
  // The server's end ends the relay: both connections are shut down.
  const base::ContextPtr& ctx = c.Context();
  const auto stop_id = ctx->OnDone([client, upstream] {
    client->Interrupt();
    upstream->Interrupt();
  });
  const bool upgraded = status == kSwitchingProtocols;
  long long budget = -1;  // the rest of a body of known length; -1: until the app closes
  if (!upgraded && content_length >= 0) {
    budget = std::max(0LL, content_length - static_cast<long long>(early.size()));
  }
  if (client->WriteAll({*answer_head, early}, base::DeadlineAfter(kRelayWriteTimeout)).ok()) {
    if (upgraded && !hijacked->buffered.empty()) {
      if (!upstream->Write(hijacked->buffered, base::DeadlineAfter(kRelayWriteTimeout)).ok()) budget = 0;
    }
    // Another answer than 101 ends the connection once its body went through.
    if (budget != 0) relay(*client, *upstream, /*one_way=*/!upgraded, budget);
  }
  ctx->RemoveCallback(stop_id);
  client->Interrupt();
  upstream->Interrupt();
  return base::OkStatus();
}

http::Handler AppsHandler::AppProxyMiddleware() {
  return [this](http::Ctx& c) -> base::Status {
    const std::optional<int> port = AppPortFor(c.request());
    if (!port) return c.Next();
    // The app answers with its own policy; the program's would break its scripts.
    c.response().headers.Del("Content-Security-Policy");
    c.response().headers.Del("Content-Security-Policy-Report-Only");
    if (c.IsWebSocketUpgrade()) return relaySocket(c, *port);
    return forward(c, *port);
  };
}

}  // namespace rezaza::server::handlers

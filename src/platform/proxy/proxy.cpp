#include "platform/proxy/proxy.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "platform/http/status.h"

namespace rezaza::platform::proxy {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

// The Content-Length of a body that is not chunked; none when it is or none is given.
std::optional<std::uint64_t> DeclaredLength(const http::Headers& headers) {
  if (headers.Has("Transfer-Encoding")) return std::nullopt;
  const std::string_view text = headers.Get("Content-Length");
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The largest answer body of declared length that Forward holds to send with its head.
constexpr std::uint64_t kHeldAnswerLimit = 64 << 10;

bool HasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// The status and end-to-end fields of the upstream's answer onto the answer of `ctx`.
void CopyHead(const httpclient::Response& answer, http::Ctx& ctx) {
  ctx.Status(answer.status);
  for (const auto& [name, value] : answer.headers.fields()) {
    if (IsHopByHop(name, answer.headers) || http::EqualFold(name, "Content-Length")) continue;
    ctx.Append(name, value);
  }
}

std::shared_ptr<httpclient::Client> DefaultClient() {
  static auto client = std::make_shared<httpclient::Client>();
  return client;
}

}  // namespace

bool IsHopByHop(std::string_view name, const http::Headers& headers) {
  for (auto h : kHopByHop) {
    if (http::EqualFold(name, h)) return true;
  }
  // Fields named by the Connection header are for this hop only.
  for (std::string_view listed : headers.Values("Connection")) {
    for (const auto& token : http::SplitList(listed)) {
      if (http::EqualFold(token, name)) return true;
    }
  }
  return false;
}

http::Headers ForwardedHeaders(const http::Ctx& ctx) {
  const http::Request& in = ctx.request();
  http::Headers out;
  out.reserve(in.headers.size() + 3);
  for (const auto& [name, value] : in.headers.fields()) {
    if (IsHopByHop(name, in.headers) || http::EqualFold(name, "Host") ||
        http::EqualFold(name, "Content-Length") || http::EqualFold(name, "Expect")) {
      continue;
    }
    out.Add(name, value);
  }
  std::string forwarded(in.headers.Get("X-Forwarded-For"));
  out.Set("X-Forwarded-For", forwarded.empty() ? ctx.PeerIP() : forwarded + ", " + ctx.PeerIP());
  if (!out.Has("X-Forwarded-Host")) out.Set("X-Forwarded-Host", in.headers.Get("Host"));
  if (!out.Has("X-Forwarded-Proto")) out.Set("X-Forwarded-Proto", ctx.Protocol());
  return out;
}

base::Status Forward(http::Ctx& ctx, std::string_view url, const ProxyOptions& options) {
  const http::Request& in = ctx.request();
  httpclient::Request out;
  out.method = in.method;
  out.url = std::string(url);
  if (ctx.BodyStreamed()) {
    out.body_reader = [&ctx](char* buf, std::size_t size) { return ctx.ReadBody(buf, size); };
    out.body_length = DeclaredLength(in.headers);
  } else {
    out.body = in.body;
  }
  out.hangup_fd = ctx.PeerFd();
  out.timeout = options.timeout;
  out.idle_timeout = options.idle_timeout;
  out.redirects = httpclient::Redirects::kNone;
  out.decompress = false;  // bytes pass through as the upstream encoded them
  out.headers = ForwardedHeaders(ctx);
  if (options.rewrite_request) options.rewrite_request(ctx, out);

  bool started = false;
  // A small answer of declared length whose body arrives in one piece with its head (most
  // answers of a local app) goes out as one write with that length instead of a stream of
  // chunks: one system call and one wake-up of the client instead of three.
  std::optional<httpclient::Response> held;
  std::uint64_t held_length = 0;
  std::string held_body;
  auto start = [&](const httpclient::Response& answer) -> base::Status {
    CopyHead(answer, ctx);
    started = true;
    return ctx.StartStream();
  };
  httpclient::StreamHandlers handlers{
      .on_response = [&](const httpclient::Response& head) -> base::Status {
        httpclient::Response answer = head;
        if (options.rewrite_response) options.rewrite_response(ctx, answer);
        // Without a Content-Type the server would add its default to a whole answer.
        const bool may_hold = in.method != "HEAD" && HasBody(answer.status) && answer.headers.Has("Content-Type");
        const auto length = may_hold ? DeclaredLength(answer.headers) : std::nullopt;
        if (!length || *length > kHeldAnswerLimit) return start(answer);
        held = std::move(answer);
        held_length = *length;
        return base::OkStatus();
      },
      .on_data = [&](std::string_view data) -> base::Status {
        if (!held) return ctx.StreamWrite(data);
        if (held_body.empty() && data.size() == held_length) {
          held_body.assign(data);
          return base::OkStatus();
        }
        // The body comes in pieces: they are streamed as they arrive.
        if (auto st = start(*held); !st) return st;
        held.reset();
        if (!held_body.empty()) {
          if (auto st = ctx.StreamWrite(held_body); !st) return st;
        }
        return ctx.StreamWrite(data);
      },
  };
  auto client = options.client ? options.client : DefaultClient();
  auto res = client->Stream(ctx.Context(), out, std::move(handlers));
  if (res && held) {
    if (held_body.size() == held_length) {
      CopyHead(*held, ctx);
      ctx.response().body = std::move(held_body);
      return base::OkStatus();
    }
    res = base::Error("upstream answer shorter than its Content-Length");
  }
  if (res) return base::OkStatus();
  if (started) return res.error();  // the answer is cut off; the connection ends
  if (options.on_error) return options.on_error(ctx, res.error());
  ctx.Status(http::kStatusBadGateway);
  return ctx.SendString(std::string(http::StatusText(http::kStatusBadGateway)));
}

http::Handler ReverseProxy(ProxyOptions options) {
  auto o = std::make_shared<ProxyOptions>(std::move(options));
  if (!o->client) o->client = DefaultClient();
  return [o](http::Ctx& ctx) -> base::Status {
    std::string url = o->target ? o->target(ctx) : [&] {
      std::string base = o->upstream;
      while (!base.empty() && base.back() == '/') base.pop_back();
      return base + std::string(ctx.OriginalURL().starts_with('/') ? ctx.OriginalURL() : ctx.Path());
    }();
    return Forward(ctx, url, *o);
  };
}

}  // namespace rezaza::platform::proxy

#include "platform/http/router.h"

#include <unistd.h>

#include <algorithm>

#include "platform/http/status.h"

namespace rezaza::platform::http {

namespace {

std::vector<Segment> CompilePattern(std::string_view pattern) {
  std::vector<Segment> out;
  while (!pattern.empty()) {
    std::size_t slash = pattern.find('/');
    std::string_view part = pattern.substr(0, slash);
    if (!part.empty()) {
      Segment s;
      if (part == "*") {
        s.kind = Segment::Kind::kWildcard;
      } else if (part.front() == ':') {
        s.kind = Segment::Kind::kParam;
        s.text = std::string(part.substr(1));
      } else {
        s.text = std::string(part);
      }
      out.push_back(std::move(s));
      if (out.back().kind == Segment::Kind::kWildcard) break;
    }
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  return out;
}

// Collects a streamed or plain answer in memory for Router::Test.
class MemoryChannel : public ResponseChannel {
 public:
  explicit MemoryChannel(Response* out) : out_(out) {}
  base::Status BeginStream(const Response& head) override {
    out_->status = head.status;
    out_->headers = head.headers;
    return base::OkStatus();
  }
  base::Status WriteChunk(std::string_view data) override {
    out_->body.append(data);
    return base::OkStatus();
  }
  base::Result<Hijacked> Hijack() override {
    return base::Error("http: hijacking is not available in Router::Test");
  }

 private:
  Response* out_;
};

}  // namespace

std::string RouteGroup::Join(std::string_view path) const {
  std::string out = prefix_;
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.empty() || path == "/") return out.empty() ? "/" : out;
  if (path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

RouteGroup& RouteGroup::Add(std::string_view method, std::string_view path, std::vector<Handler> chain) {
  Layer layer;
  layer.method = std::string(method);
  layer.pattern = Join(path);
  layer.segments = CompilePattern(layer.pattern);
  layer.chain = std::move(chain);
  if (!layer.chain.empty()) router_->layers_.push_back(std::move(layer));
  return *this;
}

RouteGroup& RouteGroup::BodyLimit(std::size_t bytes) {
  if (!router_->layers_.empty()) router_->layers_.back().body_limit = bytes;
  return *this;
}

RouteGroup& RouteGroup::StreamBody(std::size_t limit) {
  if (!router_->layers_.empty()) {
    router_->layers_.back().body_limit = limit;
    router_->layers_.back().streamed_body = true;
  }
  return *this;
}

RouteGroup& RouteGroup::Use(Handler handler) { return Use("", std::move(handler)); }

RouteGroup& RouteGroup::Use(std::string_view prefix, Handler handler) {
  Layer layer;
  layer.middleware = true;
  layer.pattern = Join(prefix);
  layer.segments = CompilePattern(layer.pattern);
  layer.chain.push_back(std::move(handler));
  router_->layers_.push_back(std::move(layer));
  return *this;
}

Router::Router() : RouteGroup(this, "") {}

void DefaultErrorHandler(Ctx& ctx, const base::Error& err) {
  ctx.response().headers.Set("Content-Type", "text/plain; charset=utf-8");
  ctx.Status(StatusOf(err));
  ctx.response().body = err.message();
}

base::Status Router::Serve(Ctx& ctx) const {
  base::Status st = ctx.Next();
  if (st.ok() || ctx.hijacked()) return base::OkStatus();
  if (ctx.streaming()) return st;
  if (error_handler_) {
    error_handler_(ctx, st.error());
  } else {
    DefaultErrorHandler(ctx, st.error());
  }
  return base::OkStatus();
}

RouteGroup& RouteGroup::AdmitBody(std::function<bool(const Request& head)> gate) {
  if (!router_->layers_.empty()) router_->layers_.back().body_gate = std::move(gate);
  return *this;
}

RouteGroup& RouteGroup::ClaimBody(std::function<bool(const Request& head)> claim) {
  if (!router_->layers_.empty()) router_->layers_.back().body_claim = std::move(claim);
  return *this;
}

std::optional<std::size_t> Router::BodyLimitFor(const Request& head, std::size_t route_default) const {
  return BodyPlanFor(head, route_default).limit;
}

BodyPlan Router::BodyPlanFor(const Request& head, std::size_t route_default) const {
  const auto segments = router_internal::SplitPath(head.raw_path);
  for (const Layer& layer : layers_) {
    const bool gate = layer.middleware && layer.body_gate;
    const bool claim = layer.middleware && layer.body_claim;
    if (layer.middleware && !layer.body_limit && !gate && !claim) continue;
    if (!router_internal::LayerFits(layer, head.method, head.raw_path, segments, nullptr)) continue;
    if (gate && !layer.body_gate(head)) return {.limit = 0};
    if (claim) {
      if (layer.body_claim(head)) {
        return {.limit = layer.body_limit.value_or(route_default), .streamed = layer.streamed_body};
      }
      continue;
    }
    if (layer.middleware && !layer.body_limit) continue;
    if (layer.middleware) return {.limit = layer.body_limit, .streamed = layer.streamed_body};
    return {.limit = layer.body_limit.value_or(route_default), .streamed = layer.streamed_body};
  }
  return {};
}

std::optional<std::size_t> Router::BodyLimitFor(std::string_view method, std::string_view raw_path,
                                                std::size_t route_default) const {
  const auto segments = router_internal::SplitPath(raw_path);
  for (const Layer& layer : layers_) {
    if (layer.middleware && !layer.body_limit) continue;
    if (!router_internal::LayerFits(layer, method, raw_path, segments, nullptr)) continue;
    if (layer.middleware) return layer.body_limit;
    return layer.body_limit.value_or(route_default);
  }
  return std::nullopt;
}

std::vector<std::string> Router::MethodsFor(std::string_view raw_path) const {
  const auto segments = router_internal::SplitPath(raw_path);
  std::vector<std::string> out;
  for (const Layer& layer : layers_) {
    if (layer.middleware) continue;
    if (!router_internal::LayerFits(layer, layer.method, raw_path, segments, nullptr)) continue;
    if (layer.method.empty()) return {};
    if (std::find(out.begin(), out.end(), layer.method) == out.end()) out.push_back(layer.method);
  }
  if (std::find(out.begin(), out.end(), "GET") != out.end() &&
      std::find(out.begin(), out.end(), "HEAD") == out.end()) {
    out.push_back("HEAD");
  }
  return out;
}

std::vector<std::string> Router::Methods() const {
  std::vector<std::string> out;
  for (const Layer& layer : layers_) {
    if (layer.middleware || layer.method.empty()) continue;
    if (std::find(out.begin(), out.end(), layer.method) == out.end()) out.push_back(layer.method);
  }
  if (std::find(out.begin(), out.end(), "GET") != out.end() &&
      std::find(out.begin(), out.end(), "HEAD") == out.end()) {
    out.push_back("HEAD");
  }
  if (std::find(out.begin(), out.end(), "OPTIONS") == out.end()) out.push_back("OPTIONS");
  return out;
}

Response Router::Test(Request request, const ProxyTrust& trust) const {
  if (request.raw_path.empty()) request.SetTarget(request.target.empty() ? "/" : request.target);
  if (request.remote_ip.empty()) {
    request.remote_ip = "127.0.0.1";
    request.remote_addr = "127.0.0.1:0";
  }
  Response streamed;
  MemoryChannel channel(&streamed);
  Ctx ctx(request, *this, channel, trust, base::Background());
  (void)Serve(ctx);
  if (ctx.streaming()) return streamed;
  Response res = std::move(ctx.response());
  if (res.file) {
    // In memory the file body is read into `body` whole.
    res.body.resize(static_cast<std::size_t>(res.file->length));
    std::size_t got = 0;
    while (got < res.body.size()) {
      const ssize_t n = ::pread(res.file->fd.get(), res.body.data() + got, res.body.size() - got,
                                static_cast<off_t>(res.file->offset + got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    res.body.resize(got);
    res.file.reset();
  }
  return res;
}

}  // namespace rezaza::platform::http

#include "vorn/loopback_server.h"

#include <fmt/format.h>

#include "base/error.h"
#include "platform/http/server.h"
#include "vorn/flow.h"
#include "vorn/loopback.h"
#include "vorn/manager.h"

namespace rezaza::vorn {

LoopbackServer::~LoopbackServer() { (void)Close(); }

std::string LoopbackServer::ProxyURL() const { return base_url_ + std::string(kMCPProxyPath); }

std::string LoopbackServer::CallbackURL() const { return base_url_ + std::string(kCallbackPath); }

void LoopbackServer::Handle(std::string_view prefix, platform::http::Handler handler, std::size_t body_limit) {
  srv_->router().Use(prefix, std::move(handler)).BodyLimit(body_limit);
}

base::Status LoopbackServer::Serve() {
  if (serving_) return base::Error("vorn loopback server is serving already");
  serving_ = true;
  return srv_->Start(std::move(ln_));
}

base::Status LoopbackServer::Close() {
  if (!srv_) return base::OkStatus();
  return srv_->Shutdown(kLoopbackCloseTimeout);
}

base::Result<std::unique_ptr<LoopbackServer>> StartLoopback(Manager& manager, int port) {
  auto ln = platform::http::Listener::Bind(fmt::format("127.0.0.1:{}", port));
  if (!ln.ok()) return base::Wrap(std::move(ln).error(), "vorn loopback listener");
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  s->m_ = &manager;
  s->port_ = ln->port();
  s->base_url_ = fmt::format("http://127.0.0.1:{}", s->port_);
  s->ln_ = std::move(*ln);
  // Only the head time-out is ours: a proxied call may rightly wait a long time for the
  // user's approval or the platform, and the body has a bound of its own.
  s->srv_ = std::make_unique<platform::http::Server>(platform::http::ServerOptions{
      .header_timeout = kLoopbackHeaderTimeout,
  });
  platform::http::Router& router = s->srv_->router();
  // The proxy's body is read only for a caller that passes its first three checks; the
  // others are refused from the head (ServeProxy then answers them in its own order).
  router.Use(kMCPProxyPath, [](platform::http::Ctx& c) { return c.Next(); })
      .AdmitBody([](const platform::http::Request& head) { return Manager::ProxyAdmitsBody(head); });
  router.All(kMCPProxyPath, [m = &manager](platform::http::Ctx& c) { return m->ServeProxy(c); })
      .BodyLimit(kProxyMaxBody + 1);
  router.Get(kCallbackPath, [m = &manager](platform::http::Ctx& c) { return m->ServeCallback(c); });
  return s;
}

}  // namespace rezaza::vorn

#include "credproxy/server.h"

#include "credproxy/handler.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"

namespace rezaza::credproxy {

namespace http = platform::http;
namespace httpclient = platform::httpclient;

namespace {

// The outbound transport: one client for every request, so connections are pooled.
constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr auto kTCPKeepAlive = std::chrono::seconds(30);

}  // namespace

Server::~Server() { (void)Close(); }

std::string Server::BaseURL(Kind kind) const {
  if (base_.empty()) return "";
  return base_ + (kind == Kind::kOpenAI ? "/openai/v1" : "/anthropic");
}

void Server::SetBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  base_ = std::string(base);
}

base::Status Server::Close() {
  if (!srv_) return base::OkStatus();
  return srv_->Shutdown(kCloseTimeout);
}

std::unique_ptr<Server> Server::NewForTesting(std::string base) {
  std::unique_ptr<Server> server(new Server());
  server->SetBase(base);
  return server;
}

base::Result<std::unique_ptr<Server>> Start(Resolver resolve, int port) {
  auto listener = http::Listener::Bind("127.0.0.1:" + std::to_string(port));
  if (!listener) return base::Wrap(listener.error(), "provider proxy listener");
  std::unique_ptr<Server> server(new Server());
  server->resolve_ = std::move(resolve);
  server->transport_ = std::make_shared<httpclient::Client>(
      httpclient::ClientOptions{.connect_timeout = kDialTimeout, .tcp_keepalive = kTCPKeepAlive});
  server->SetBase("http://127.0.0.1:" + std::to_string(listener->port()));
  // Streamed answers are never cut by the proxy: there is no limit on a whole request.
  // Each wait for a body's next bytes and each write of an answer's piece is bounded on its
  // own instead. Every caller is a local agent CLI on the loopback address.
  server->srv_ = std::make_unique<http::Server>(http::ServerOptions{
      .idle_timeout = kIdleTimeout,
      .header_timeout = kHeaderReadTimeout,
      .read_timeout = kIdleTimeout,
      .write_timeout = kIdleTimeout,
      .client_cap = http::ClientCap::kRemoteOnly,
  });
  InstallHandler(*server->srv_, server->resolve_, server->transport_);
  if (auto st = server->srv_->Start(std::move(*listener)); !st) {
    return base::Wrap(st.error(), "provider proxy listener");
  }
  return server;
}

std::string BaseURLOf(const Server* server, Kind kind) { return server == nullptr ? "" : server->BaseURL(kind); }

}  // namespace rezaza::credproxy

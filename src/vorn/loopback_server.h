// The vorn connector's own HTTP server on the loopback interface. It carries the tool proxy
// (kMCPProxyPath), through which the agents' tool servers list and call the platform's
// tools for their session without ever holding a vorn token; the OAuth callback
// (kCallbackPath) for a browser on this machine; and whatever set-up mounts with Handle (the
// session engine's control endpoints under "/internal/rezaza/").
//
// The port is chosen by the system at every start, and the proxy tokens are keyed anew in
// every process, so every address and token handed out is good for one run only.
//
// Lifecycle: StartLoopback binds and mounts the connector's two routes; set-up mounts its
// own routes with Handle and then calls Serve (routes are fixed before the first request);
// Close ends serving. Threads: StartLoopback, Handle and Serve on the set-up thread; the
// addresses and Close from any thread. Requests are served concurrently on the server's
// bounded pool; the proxy keeps no state of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/http/ctx.h"
#include "platform/http/listener.h"

namespace rezaza::platform::http {
class Server;
}  // namespace rezaza::platform::http

namespace rezaza::vorn {

class Manager;

// A request head must be complete this long after its first byte.
inline constexpr auto kLoopbackHeaderTimeout = std::chrono::seconds(10);
// How long Close waits for the requests in flight.
inline constexpr auto kLoopbackCloseTimeout = std::chrono::seconds(2);

class LoopbackServer {
 public:
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& BaseURL() const { return base_url_; }
  // BaseURL + kMCPProxyPath.
  std::string ProxyURL() const;
  // BaseURL + kCallbackPath.
  std::string CallbackURL() const;
  int port() const { return port_; }

  // Mounts `handler` for `prefix` and every path below it (any method); bodies up to
  // `body_limit` bytes are read for it. Before Serve only.
  void Handle(std::string_view prefix, platform::http::Handler handler, std::size_t body_limit);
  // Starts serving on a thread of the server's. Once; errors of the framework.
  base::Status Serve();
  // Graceful shutdown with a deadline of kLoopbackCloseTimeout (requests still running then
  // are cut off, and a waiting tool call's context ends at once). Idempotent; the result of
  // the shutdown.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<LoopbackServer>> StartLoopback(Manager& manager, int port);
  LoopbackServer() = default;

  Manager* m_ = nullptr;
  platform::http::Listener ln_;
  int port_ = 0;
  std::string base_url_;
  bool serving_ = false;
  std::unique_ptr<platform::http::Server> srv_;  // Last: stops before the rest goes.
};

// Listens on 127.0.0.1:`port` (0: any free port; "vorn loopback listener: %w" on failure)
// and mounts the proxy and the OAuth callback of `manager`, which must outlive the server.
// Call Serve to begin serving.
base::Result<std::unique_ptr<LoopbackServer>> StartLoopback(Manager& manager, int port);

}  // namespace rezaza::vorn

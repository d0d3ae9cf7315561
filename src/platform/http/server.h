// The HTTP/1.1 server framework: a Router (routes, groups, middleware) served over
// keep-alive connections, optionally with TLS, one pooled thread per open connection so
// that handlers may block (a WebSocket or an event stream holds its thread for its life).
// Other components register routes and handlers; they never see a socket.
//
//   http::Server server({.body_limit = 50 << 20, .proxy = {"X-Forwarded-For", {"127.0.0.1"}}});
//   server.router().Get("/api/health", [](http::Ctx& c) { return c.SendString("ok"); });
//   auto listener = RZ_TRY(http::Listener::Bind("127.0.0.1:0"));
//   RZ_TRY(server.Start(std::move(listener)));   // or Serve(), which blocks
//   ...
//   server.Shutdown(std::chrono::seconds(5));
//
// Threading: register routes before serving; Start/Serve once; Shutdown from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "base/context.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "platform/http/ctx.h"
#include "platform/http/listener.h"
#include "platform/http/router.h"
#include "platform/http/worker_pool.h"

namespace rezaza::platform::http {

inline constexpr std::size_t kDefaultBodyLimit = 4 << 20;      // bytes
inline constexpr std::size_t kDefaultHeaderLimit = 16 << 10;   // bytes
inline constexpr auto kDefaultIdleTimeout = std::chrono::seconds(120);
inline constexpr auto kDefaultReadTimeout = std::chrono::seconds(60);
inline constexpr auto kDefaultWriteTimeout = std::chrono::seconds(60);

struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

struct ServerOptions {
  std::size_t body_limit = kDefaultBodyLimit;      // larger bodies: 413 and close
  std::size_t header_limit = kDefaultHeaderLimit;  // larger heads: 431 and close
  ProxyTrust proxy;                                // whose forwarding headers are believed
  std::optional<TlsFiles> tls;
  // Keep-alive connections waiting longer than this for their next request are closed.
  base::Clock::duration idle_timeout = kDefaultIdleTimeout;
  // Time to read one request once its first byte arrived; zero: no limit.
  base::Clock::duration read_timeout = kDefaultReadTimeout;
  // Time for each write of an answer (each chunk of a stream); zero: no limit.
  base::Clock::duration write_timeout = kDefaultWriteTimeout;
  // Connections beyond this number are closed at once.
  std::size_t max_connections = 10000;
  // Threads idle for this long end.
  base::Clock::duration thread_idle_exit = std::chrono::seconds(30);
  // Receives the server's own trouble (failed accept, failed TLS handshake); none: silent.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Shuts down (without waiting) when still serving, then waits for every connection.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& router() { return router_; }
  const ServerOptions& options() const { return options_; }

  // Serves on `listener` until Shutdown; returns OK then. Fails at once when the server
  // serves already, was shut down, or the TLS files cannot be loaded.
  base::Status Serve(Listener listener);
  // Binds `address` ("127.0.0.1:3333") and serves on it until Shutdown.
  base::Status Listen(std::string_view address);
  // Like Serve, on a thread owned by the server; returns once the server accepts.
  base::Status Start(Listener listener);

  // Stops accepting, closes idle connections, lets active requests finish until `timeout`
  // and then closes what is left. Cancels Ctx::Context() at once. Returns OK when all
  // connections ended in time, "context deadline exceeded" otherwise. Idempotent.
  base::Status Shutdown(base::Clock::duration timeout);

  // The address being served ("127.0.0.1:41234"); "" before serving.
  std::string addr() const;
  int port() const;
  std::size_t active_connections() const;

 private:
  struct Conn;
  class Connection;
  base::Status Prepare(const Listener& listener);
  void AcceptLoop(Listener listener);
  void HandleConnection(base::UniqueFd fd);
  void Log(std::string_view line) const;
  bool stopping() const;

  ServerOptions options_;
  Router router_;
  std::shared_ptr<class TlsContext> tls_;
  base::ContextPtr context_;
  base::CancelFunc cancel_;
  base::UniqueFd wake_fd_;  // eventfd that ends the accept loop

  mutable std::mutex mu_;  // Guards everything below.
  std::condition_variable conns_cv_;
  std::unordered_set<Conn*> conns_;
  bool serving_ = false;
  bool stopping_ = false;
  bool accept_done_ = false;
  std::string addr_;
  int port_ = 0;

  std::unique_ptr<WorkerPool> pool_;
  std::jthread accept_thread_;  // last: joined before the members it uses go away
};

}  // namespace rezaza::platform::http

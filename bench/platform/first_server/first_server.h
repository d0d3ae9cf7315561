// The first release's HTTP server (src/platform/http/server.h at commit fc71085): one
// pooled thread per open connection, which reads each request with blocking reads, runs
// the handler chain and writes the answer. Kept in the bench only to measure today's
// server against it over the same Router and handlers; nothing in the program uses it.
// Without TLS (see first_server.cpp).
//
// Threading: register routes before serving; Start once; Shutdown from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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

namespace rezaza::bench::first_http {

inline constexpr std::size_t kDefaultBodyLimit = 4 << 20;     // bytes
inline constexpr std::size_t kDefaultHeaderLimit = 16 << 10;  // bytes
inline constexpr auto kDefaultIdleTimeout = std::chrono::seconds(120);
inline constexpr auto kDefaultReadTimeout = std::chrono::seconds(60);
inline constexpr auto kDefaultWriteTimeout = std::chrono::seconds(60);

struct ServerOptions {
  std::size_t body_limit = kDefaultBodyLimit;      // larger bodies: 413 and close
  std::size_t header_limit = kDefaultHeaderLimit;  // larger heads: 431 and close
  platform::http::ProxyTrust proxy;                // whose forwarding headers are believed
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
  // Receives the server's own trouble (failed accept); none: silent.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Shuts down (without waiting) when still serving, then waits for every connection.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  platform::http::Router& router() { return router_; }

  // Serves on `listener`, on a thread owned by the server, until Shutdown; returns once the
  // server accepts. Fails at once when the server serves already or was shut down.
  base::Status Start(platform::http::Listener listener);

  // Stops accepting, closes idle connections, lets active requests finish until `timeout`
  // and then closes what is left. Cancels Ctx::Context() at once. Returns OK when all
  // connections ended in time, "context deadline exceeded" otherwise. Idempotent.
  base::Status Shutdown(base::Clock::duration timeout);

  int port() const;

 private:
  struct Conn;
  class Connection;
  base::Status Prepare(const platform::http::Listener& listener);
  void AcceptLoop(platform::http::Listener listener);
  void HandleConnection(base::UniqueFd fd);
  void Log(std::string_view line) const;
  bool stopping() const;

  ServerOptions options_;
  platform::http::Router router_;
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

  std::unique_ptr<platform::http::WorkerPool> pool_;
  std::jthread accept_thread_;  // last: joined before the members it uses go away
};

}  // namespace rezaza::bench::first_http

// The HTTP/1.1 server framework: a Router (routes, groups, middleware) served over
// keep-alive connections, optionally with TLS. Other components register routes and
// handlers; they never see a socket.
//
//   http::Server server({.proxy = {"X-Forwarded-For", {"127.0.0.1"}}});
//   server.router().Get("/api/health", [](http::Ctx& c) { return c.SendString("ok"); });
//   server.router().Post("/api/upload", upload).BodyLimit(50 << 20);
//   auto listener = RZ_TRY(http::Listener::Bind("127.0.0.1:0"));
//   RZ_TRY(server.Start(std::move(listener)));   // or Serve(), which blocks
//   ...
//   server.Shutdown(std::chrono::seconds(5));
//
// How connections are served: one event thread accepts connections, runs TLS
// handshakes and reads request heads of every connection that waits (idle between
// requests or still sending its head), without a thread per connection. Only a complete
// head goes to a thread of a bounded pool, which routes the request and decides whether its
// body is wanted and up to which limit. A body that has not arrived whole goes back to the
// event thread, which reads it as it reads heads (within `read_timeout`) and hands the
// request to the pool again once it is complete, so slow senders hold no thread. The pool
// thread runs the handler chain and writes the answer, then serves the requests that
// follow within kKeepAliveHold as long as no other request waits for a thread, and gives
// the connection back to the event thread (or, when its next request is there already and
// another waits, to the end of the pool's queue). A WebSocket or an event stream keeps its
// pool thread for its life. The body of a StreamBody route is not read
// before its handler runs: the handler pulls it on its pool thread (Ctx::ReadBody), each
// wait for more bytes bounded by `read_timeout`.
//
// Before a handler runs, the server refuses with 400 a request without exactly one valid
// Host header, with 403 one whose Host is not this server (see `allowed_hosts`), and
// with 400 a target other than a path (absolute URLs are read as their path; "OPTIONS *"
// is answered with the methods the router knows).
//
// A tunnel's connections (ServeTunnel) are served by the same router, marked: their
// requests show the tunnel's stand-in peer, believe no forwarding header, report the
// scheme and host of the tunnel's public URL, and are refused with 403 when their Host is
// not that public host. They are never TLS here (the tunnel ends TLS at its public side).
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
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "platform/http/ctx.h"
#include "platform/http/listener.h"
#include "platform/http/router.h"
#include "platform/http/tunnel.h"
#include "platform/http/worker_pool.h"

namespace rezaza::platform::http {

inline constexpr std::size_t kDefaultBodyLimit = 1 << 20;     // bytes; routes may raise it
inline constexpr std::size_t kDefaultHeaderLimit = 16 << 10;  // bytes
// A connection waiting for its next request longer than this is closed.
inline constexpr auto kDefaultIdleTimeout = std::chrono::seconds(10);
// A request head not complete this long after its first byte gets 408.
inline constexpr auto kDefaultHeaderTimeout = std::chrono::seconds(10);
// Time to read a request's body.
inline constexpr auto kDefaultReadTimeout = std::chrono::seconds(60);
inline constexpr auto kDefaultWriteTimeout = std::chrono::seconds(60);
// Open connections; lowered at start to what the descriptor limit leaves room for.
inline constexpr std::size_t kDefaultMaxConnections = 20000;
// Open connections of one client address (see ClientCap).
inline constexpr std::size_t kDefaultMaxConnectionsPerClient = 256;
// Threads that serve requests, and the stack of each.
inline constexpr std::size_t kDefaultMaxThreads = 256;
inline constexpr std::size_t kConnectionThreadStack = 512 << 10;  // bytes
// Requests waiting for a thread beyond this number get 503.
inline constexpr std::size_t kMaxQueuedRequests = 4096;
// After an answer a pool thread waits this long for the connection's next request before
// giving it back to the event thread: a busy keep-alive client keeps its thread without a
// round through epoll and another thread, an idle one does not hold it. It waits only
// while no other request waits for a thread (WorkerPool::waiting); otherwise it serves on
// only what has arrived already, after the waiting requests.
inline constexpr auto kKeepAliveHold = std::chrono::milliseconds(2);
// Descriptors kept free for everything else the process opens (files, the database,
// child processes) when the connection cap is fitted to the descriptor limit.
inline constexpr std::size_t kReservedDescriptors = 512;
// The Retry-After of a 503 sent when the server is full.
inline constexpr int kRetryAfterSeconds = 1;
// How long ServeTunnel waits for the server to begin serving.
inline constexpr auto kServeTunnelWait = std::chrono::seconds(5);

struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

// Which peers the per-client cap counts. Every local process (and a tunnel agent relaying
// remote users) shares the loopback address, so a cap there would be one cap on all of
// them: by default it counts other addresses only.
enum class ClientCap { kRemoteOnly, kEveryAddress };

struct ServerOptions {
  // Body limit of a route that sets none (larger bodies: 413 and close).
  std::size_t body_limit = kDefaultBodyLimit;
  std::size_t header_limit = kDefaultHeaderLimit;  // larger heads: 431 and close
  ProxyTrust proxy;                                // whose forwarding headers are believed
  std::optional<TlsFiles> tls;
  // Host header values accepted besides the loopback names and addresses with the
  // listening port and the address the client connected to: "name" (any port or none),
  // "name:port", or "*.name" (exactly one DNS label of letters, digits and hyphens below
  // "name", any port or none). Compared without regard to case.
  std::vector<std::string> allowed_hosts;
  base::Clock::duration idle_timeout = kDefaultIdleTimeout;
  base::Clock::duration header_timeout = kDefaultHeaderTimeout;
  // Time to read a body once its head was routed (408 past it); for a streamed body, the
  // longest wait for its next bytes; zero: no limit.
  base::Clock::duration read_timeout = kDefaultReadTimeout;
  // Time for each write of an answer (each chunk of a stream); zero: no limit.
  base::Clock::duration write_timeout = kDefaultWriteTimeout;
  // Connections beyond these numbers get 503 with Retry-After and are closed.
  std::size_t max_connections = kDefaultMaxConnections;
  std::size_t max_connections_per_client = kDefaultMaxConnectionsPerClient;
  ClientCap client_cap = ClientCap::kRemoteOnly;
  std::size_t max_threads = kDefaultMaxThreads;
  // Threads idle for this long end.
  base::Clock::duration thread_idle_exit = std::chrono::seconds(30);
  // Receives the server's own trouble (failed accept, failed TLS handshake); none: silent.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Shuts down (without waiting for handlers) when still serving, then waits until
  // Serve has returned and every connection ended.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& router() { return router_; }
  const ServerOptions& options() const { return options_; }

  // Serves on `listener` until Shutdown; returns OK then. Fails at once when the server
  // serves already, was shut down, or the TLS files cannot be loaded. Raises the soft
  // descriptor limit of the process to its hard limit.
  base::Status Serve(Listener listener);
  // Binds `address` ("127.0.0.1:3333") and serves on it until Shutdown.
  base::Status Listen(std::string_view address);
  // Like Serve, on a thread owned by the server; returns once the server accepts.
  base::Status Start(Listener listener);

  // Serves the connections of `source` (a tunnel) alongside the server's own listener,
  // on the calling thread, until Accept fails (its error is returned) or the server shuts
  // down ("http: Server closed"; Shutdown closes the source). Connections taken already
  // are served on until they end. Waits up to kServeTunnelWait for Serve or Start to begin;
  // then fails with "http: server is not serving". Safe from any thread, for several
  // sources at once.
  base::Status ServeTunnel(std::shared_ptr<ConnSource> source, TunnelEndpoint endpoint);

  // Stops accepting, closes idle connections, lets active requests finish until `timeout`
  // and then closes what is left. Cancels Ctx::Context() at once. Returns OK when all
  // connections ended in time, "context deadline exceeded" otherwise. Idempotent.
  base::Status Shutdown(base::Clock::duration timeout);

  // The address being served ("127.0.0.1:41234"); "" before serving.
  std::string addr() const;
  int port() const;
  std::size_t active_connections() const;
  // The connection cap in force (after fitting it to the descriptor limit).
  std::size_t connection_limit() const;
  std::size_t thread_count() const { return pool_->thread_count(); }
  WorkerPool& pool_for_testing() { return *pool_; }

 private:
  struct Conn;
  class Exchange;
  friend class Exchange;
  base::Status Prepare(const Listener& listener);
  void EventLoop(Listener listener);
  void Accept(int listen_fd);
  // Counts `conn` against the caps and hands it to the event thread, or refuses it with 503.
  void Admit(const std::shared_ptr<Conn>& conn);
  void OnReadable(const std::shared_ptr<Conn>& conn);
  void Dispatch(const std::shared_ptr<Conn>& conn);
  void Sweep();
  void Arm(Conn& conn, bool want_write);
  void GiveBack(const std::shared_ptr<Conn>& conn);
  void AwaitBody(const std::shared_ptr<Conn>& conn);
  void ReadBody(const std::shared_ptr<Conn>& conn);
  void Linger(const std::shared_ptr<Conn>& conn);
  void Drop(const std::shared_ptr<Conn>& conn);
  void ServeConnection(const std::shared_ptr<Conn>& conn);
  void Refuse(Conn& conn, int status);
  void Log(std::string_view line) const;
  bool stopping() const;

  ServerOptions options_;
  Router router_;
  std::shared_ptr<class TlsContext> tls_;
  base::ContextPtr context_;
  base::CancelFunc cancel_;
  base::UniqueFd wake_fd_;   // eventfd that wakes the event loop for Shutdown
  base::UniqueFd epoll_fd_;
  std::size_t connection_limit_ = 0;
  // Event thread only: accepting failed for lack of descriptors (logged once per episode)
  // and pauses until this time.
  bool out_of_descriptors_ = false;
  base::Clock::time_point accept_paused_until_{};

  mutable std::mutex mu_;  // Guards everything below.
  std::condition_variable conns_cv_;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns_;
  std::unordered_map<std::string, std::size_t> per_client_;
  std::vector<std::shared_ptr<ConnSource>> tunnels_;  // sources ServeTunnel serves now
  bool serving_ = false;
  bool stopping_ = false;
  bool loop_done_ = false;
  std::string addr_;
  int port_ = 0;

  std::unique_ptr<WorkerPool> pool_;
  std::jthread loop_thread_;  // last: joined before the members it uses go away
};

}  // namespace rezaza::platform::http

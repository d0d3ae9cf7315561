// The byte stream under an HTTP or WebSocket connection: a connected socket, optionally
// with TLS, whose reads and writes wait at most until a deadline and which any thread can
// interrupt. The server hands it to the WebSocket layer when a request is upgraded.
//
// Threading: one reader and one writer may use a stream at the same time from different
// threads (TLS calls are serialised inside); Interrupt and the accessors are safe from any
// thread. The socket is closed when the last owner lets go.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/unique_fd.h"

typedef struct ssl_st SSL;          // NOLINT: OpenSSL's own declarations
typedef struct ssl_ctx_st SSL_CTX;  // NOLINT

namespace rezaza::platform::http {

// Deadlines of reads and writes: base::DeadlineAfter(timeout), kNoDeadline to wait as long
// as it takes, kNoWait to try once without waiting (failing with "i/o timeout").
using Deadline = base::Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
inline constexpr Deadline kNoWait = Deadline::min();
// For timeouts where zero means "no limit": base::DeadlineAfter(timeout) (saturated), or
// kNoDeadline for a zero or negative timeout.
Deadline DeadlineOrNone(base::Clock::duration timeout);

// Kinds of stream errors, found with base::HasKind.
inline constexpr std::string_view kTimeoutKind = "Timeout";   // "i/o timeout"
inline constexpr std::string_view kClosedKind = "ConnClosed";  // "use of closed network connection"

// A server-side TLS configuration loaded from a certificate chain and a private key file.
class TlsContext {
 public:
  // Fails with "failed to load TLS certificate <file>: <reason>" or the same for the key.
  static base::Result<std::shared_ptr<TlsContext>> FromFiles(std::string_view cert_file,
                                                             std::string_view key_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* native() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

class Stream {
 public:
  // Wraps a connected socket (made non-blocking here).
  static std::shared_ptr<Stream> FromSocket(base::UniqueFd fd);
  // Wraps a connected socket for the server side of TLS; Handshake must run before any
  // read or write.
  static base::Result<std::shared_ptr<Stream>> ServerTls(base::UniqueFd fd, const TlsContext& tls);
  // Connects to "host:port" (numeric or a name), waiting until `deadline`.
  static base::Result<std::shared_ptr<Stream>> Dial(std::string_view address, Deadline deadline);

  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Runs the server side of the TLS handshake. Fails with "i/o timeout" at the deadline,
  // "use of closed network connection" once interrupted, or "tls: handshake failed: ...".
  base::Status Handshake(Deadline deadline);
  // One step of that handshake, without waiting: done, or what it waits for.
  enum class Progress { kDone, kWantRead, kWantWrite };
  base::Result<Progress> HandshakeStep();

  // Reads at least one byte into `buf`; 0 means the peer closed its side. Fails with
  // "i/o timeout" (kTimeoutKind) at the deadline and "use of closed network connection"
  // (kClosedKind) once interrupted.
  base::Result<std::size_t> ReadSome(char* buf, std::size_t size, Deadline deadline);
  // Writes every piece, in order, before the deadline.
  base::Status WriteAll(std::initializer_list<std::string_view> pieces, Deadline deadline);
  base::Status Write(std::string_view data, Deadline deadline) { return WriteAll({data}, deadline); }
  // Writes as much of `data` as the socket takes at once, without waiting; the bytes
  // written (0 when it has no room). Plain sockets only: on a TLS stream it writes nothing
  // and returns 0. Fails as WriteAll does, never with "i/o timeout".
  base::Result<std::size_t> WriteSomeNow(std::string_view data);

  // True when TLS holds received bytes that no read took yet (the socket may then have
  // nothing more to report).
  bool HasBufferedInput();
  // Sends the end of the stream (TCP FIN); reads go on.
  void ShutdownWrite();
  // Ends every current and later read and write at once (shuts the socket down).
  void Interrupt();
  int fd() const { return fd_.get(); }
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

  // Makes remote_addr and remote_ip report `ip` and `port` instead of the socket's peer
  // (a tunnel's stand-in peer). Only before the stream is shared with another thread.
  void ShowRemoteAs(std::string_view ip, int port);
  const std::string& remote_addr() const { return remote_addr_; }  // "ip:port" or "[ip]:port"
  const std::string& remote_ip() const { return remote_ip_; }
  const std::string& local_addr() const { return local_addr_; }
  const std::string& local_ip() const { return local_ip_; }
  bool is_tls() const { return ssl_ != nullptr; }

 private:
  explicit Stream(base::UniqueFd fd);
  base::Status WaitFor(short events, Deadline deadline);
  base::Status WritePlain(std::initializer_list<std::string_view> pieces, Deadline deadline);
  base::Status WriteTls(std::string_view data, Deadline deadline);

  base::UniqueFd fd_;
  std::string remote_addr_;
  std::string remote_ip_;
  std::string local_addr_;
  std::string local_ip_;
  std::atomic<bool> interrupted_{false};
  std::mutex ssl_mu_;  // Serialises every call on ssl_.
  SSL* ssl_ = nullptr;
};

// Socket addresses.
// Splits "host:port" / "[v6]:port" / ":port"; fails with "address <a>: missing port in address".
base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view address);
// "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, int port);
// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool IsLoopbackIP(std::string_view ip);

}  // namespace rezaza::platform::http

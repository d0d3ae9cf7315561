/*
 * Moves bytes over non-blocking sockets, plain or through OpenSSL, under absolute deadlines. Reads
 * and writes try the call first, go to WaitFor when it reports that it isn't ready, and then try
 * again. Interrupt sets an atomic flag and shuts the socket down, which wakes a waiting poll; the
 * loops test the flag so that callers get the closed error. For TLS, ssl_mu_ is held around an
 * OpenSSL call and its error query but not during a poll, so a waiting reader doesn't hold up a
 * writer. A TLS stream must finish its handshake before data can move.
 */
#include "platform/http/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/os_error.h"
#include "base/try.h"

namespace rezaza::platform::http {

namespace {

// TLS waits are cut into slices so that a record read by a concurrent write is noticed.
constexpr int kTlsPollSliceMs = 1000;
constexpr std::size_t kMaxIovecs = 16;

base::Error TimeoutError() { return base::Error::OfKind(kTimeoutKind, "i/o timeout"); }
base::Error ClosedError() {
  return base::Error::OfKind(kClosedKind, "use of closed network connection");
}

// Takes the oldest entry of the calling thread's OpenSSL error queue and empties the rest, so that
// leftovers can't distort a later SSL_get_error. It has to run on the thread where the failing
// call was made.
std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The IP text of a socket address (IPv4-mapped IPv6 shown as IPv4) and its port.
std::string AddressText(const sockaddr_storage& ss, int* port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    *port = ntohs(in->sin_port);
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    *port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    }
    return buf;
  }
  *port = 0;
  // For another address family the result is an empty IP and port 0, which the constructor joins
  // to ":0".
  return {};
}

// The deadlines depend on this flag: recv and sendmsg must return EAGAIN instead of blocking,
// since that is what leads the loops to WaitFor.
void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void SetNoDelay(int fd) {
  // Without it small writes such as server-sent events wait for the peer's delayed ACK.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

Deadline DeadlineOrNone(base::Clock::duration timeout) {
  return timeout > base::Clock::duration::zero() ? base::DeadlineAfter(timeout) : kNoDeadline;
}

// ---- TLS context ----

base::Result<std::shared_ptr<TlsContext>> TlsContext::FromFiles(std::string_view cert_file,
                                                                 std::string_view key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return base::Error("failed to create TLS context: " + OpenSslErrorText());
  // The holder owns ctx from here on, so each early return below frees it.
  std::shared_ptr<TlsContext> holder(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that drops the connection without close_notify reads as end of stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Lets a write that has to be repeated pass its data from another address. Partial writes stay
  // off, so a successful SSL_write_ex has taken the whole buffer.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Copies, because OpenSSL wants NUL-terminated paths and a string_view need not end in one.
  std::string cert(cert_file), key(key_file);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    return base::Errorf("failed to load TLS certificate {}: {}", cert, OpenSslErrorText());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return base::Errorf("failed to load TLS key {}: {}", key, OpenSslErrorText());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return base::Errorf("TLS key {} does not match certificate {}", key, cert);
  }
  return holder;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// ---- Stream ----

Stream::Stream(base::UniqueFd fd) : fd_(std::move(fd)) {
  SetNonBlocking(fd_.get());
  SetNoDelay(fd_.get());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int port = 0;
  // Fails while a connection is still being set up, as it can be in Dial; the remote fields then
  // stay empty and Dial fills them in later.
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    remote_ip_ = AddressText(ss, &port);
    remote_addr_ = JoinHostPort(remote_ip_, port);
  }
  len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    local_ip_ = AddressText(ss, &port);
    local_addr_ = JoinHostPort(local_ip_, port);
  }
}

// This body runs before fd_ is destroyed, so the socket is still open when SSL_shutdown tries to
// send its close_notify.
Stream::~Stream() {
  if (ssl_ != nullptr) {
    if (!interrupted()) SSL_shutdown(ssl_);  // best effort close_notify; never waits
    SSL_free(ssl_);
  }
}

// Read and write errors name remote_addr_ too, so they also show the address set here.
void Stream::ShowRemoteAs(std::string_view ip, int port) {
  remote_ip_ = std::string(ip);
  remote_addr_ = JoinHostPort(ip, port);
}

std::shared_ptr<Stream> Stream::FromSocket(base::UniqueFd fd) {
  return std::shared_ptr<Stream>(new Stream(std::move(fd)));
}

base::Result<std::shared_ptr<Stream>> Stream::ServerTls(base::UniqueFd fd, const TlsContext& tls) {
  std::shared_ptr<Stream> s(new Stream(std::move(fd)));
  // SSL_new takes its own reference to the SSL_CTX, so the stream may outlive `tls`. SSL_set_fd
  // doesn't take over the descriptor; fd_ still closes it.
  s->ssl_ = SSL_new(tls.native());
  if (s->ssl_ == nullptr) return base::Error("tls: " + OpenSslErrorText());
  SSL_set_fd(s->ssl_, s->fd_.get());
  return s;
}

// Needs a stream made by ServerTls, as ssl_ is null on a plain one. After kWantRead or kWantWrite
// the caller waits for that event and calls again; Handshake is that loop with a deadline.
base::Result<Stream::Progress> Stream::HandshakeStep() {
  if (interrupted()) return ClosedError();
  int err = 0;
  {
    std::lock_guard lock(ssl_mu_);
    int r = SSL_accept(ssl_);
    if (r == 1) return Progress::kDone;
    // Queried under the same lock as SSL_accept, because the answer depends on the state the call
    // left in the SSL object and in this thread's error queue.
    err = SSL_get_error(ssl_, r);
  }
  if (err == SSL_ERROR_WANT_READ) return Progress::kWantRead;
  if (err == SSL_ERROR_WANT_WRITE) return Progress::kWantWrite;
  if (interrupted()) return ClosedError();
  return base::Error("tls: handshake failed: " + OpenSslErrorText());
}

base::Status Stream::Handshake(Deadline deadline) {
  for (;;) {
    Progress p = RZ_TRY(HandshakeStep());
    if (p == Progress::kDone) return base::OkStatus();
    RZ_TRY(WaitFor(p == Progress::kWantRead ? POLLIN : POLLOUT, deadline));
  }
}

// SSL_has_pending also counts received bytes that aren't decrypted yet, perhaps just part of a
// record, so after a true result ReadSome may still have to wait.
bool Stream::HasBufferedInput() {
  if (ssl_ == nullptr) return false;
  std::lock_guard lock(ssl_mu_);
  return SSL_has_pending(ssl_) == 1;
}

void Stream::ShutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

// Tries the resolved addresses in order and returns the first that connects, or else the error of
// the last attempt. The deadline is one point in time shared by the attempts, not a fresh
// allowance for each.
base::Result<std::shared_ptr<Stream>> Stream::Dial(std::string_view address, Deadline deadline) {
  auto [host, port] = RZ_TRY(SplitHostPort(address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  if (host.empty()) host = "127.0.0.1";
  int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) return base::Errorf("dial tcp {}: lookup {}: {}", address, host, gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  base::Error last("dial tcp " + std::string(address) + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                               ai->ai_protocol));
    if (!fd) {
      last = base::SyscallError("dial tcp " + std::string(address) + ": socket", errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = base::SyscallError("dial tcp " + std::string(address) + ": connect", errno);
      continue;
    }
    std::shared_ptr<Stream> s(new Stream(std::move(fd)));
    auto ready = s->WaitFor(POLLOUT, deadline);
    if (!ready) {
      last = base::Wrap(ready.error(), "dial tcp " + std::string(address));
      continue;
    }
    // POLLOUT reports that the attempt has ended, not that it worked; SO_ERROR holds the outcome,
    // such as ECONNREFUSED.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(s->fd_.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) {
      last = base::SyscallError("dial tcp " + std::string(address) + ": connect", so_error);
      continue;
    }
    // The peer address is known only now that the connection is up.
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    int p = 0;
    if (::getpeername(s->fd_.get(), reinterpret_cast<sockaddr*>(&ss), &sl) == 0) {
      s->remote_ip_ = AddressText(ss, &p);
      s->remote_addr_ = JoinHostPort(s->remote_ip_, p);
    }
    return s;
  }
  return last;
}

// Success means that the operation is worth another try, not that it will succeed: poll also
// returns for a hang-up or socket error, which the next call then reports.
base::Status Stream::WaitFor(short events, Deadline deadline) {
  for (;;) {
    if (interrupted()) return ClosedError();
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      const auto now = base::Clock::now();
      // kNoWait lies before any current time, so it ends here without a poll; that makes it "try
      // once".
      if (deadline <= now) return TimeoutError();
      // Rounded up, because 0.4 ms cut to 0 would make poll return at once and the loop spin until
      // the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout_ms = static_cast<int>(std::min<decltype(left)>(left, std::numeric_limits<int>::max()));
    }
    // With 2500 ms left a TLS wait polls for 1000, 1000 and then about 500 ms. An expired slice
    // isn't a timeout; the deadline test at the top of the loop decides that.
    if (ssl_ != nullptr && (timeout_ms < 0 || timeout_ms > kTlsPollSliceMs)) {
      timeout_ms = kTlsPollSliceMs;
    }
    pollfd p{fd_.get(), events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::SyscallError("poll", errno);
    }
    // Interrupt's shutdown makes poll report the socket as ready, so the flag is tested before r.
    if (interrupted()) return ClosedError();
    if (r > 0) return base::OkStatus();
    if (ssl_ != nullptr) {
      std::lock_guard lock(ssl_mu_);
      // A writer's OpenSSL call may have pulled incoming bytes off the socket into the SSL object,
      // and poll can't see those.
      if (SSL_has_pending(ssl_)) return base::OkStatus();
    }
  }
}

// `size` must be above zero: on a plain socket a zero-size recv returns 0, which callers take for
// the end of the stream.
base::Result<std::size_t> Stream::ReadSome(char* buf, std::size_t size, Deadline deadline) {
  for (;;) {
    if (interrupted()) return ClosedError();
    if (ssl_ == nullptr) {
      ssize_t n = ::recv(fd_.get(), buf, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        // The shutdown in Interrupt also makes recv return 0, so the flag separates that from a
        // close by the peer.
        if (interrupted()) return ClosedError();
        return std::size_t{0};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (interrupted()) return ClosedError();
        return base::SyscallError("read tcp " + remote_addr_, errno);
      }
      RZ_TRY(WaitFor(POLLIN, deadline));
      continue;
    }
    std::size_t got = 0;
    int err = 0;
    int saved_errno = 0;
    {
      std::lock_guard lock(ssl_mu_);
      errno = 0;
      if (SSL_read_ex(ssl_, buf, size, &got) == 1) return got;
      err = SSL_get_error(ssl_, 0);
      saved_errno = errno;
      // For SSL_ERROR_SSL the queue is kept, since OpenSslErrorText below reads the reason from
      // it.
      if (err != SSL_ERROR_SSL) ERR_clear_error();
    }
    switch (err) {
      case SSL_ERROR_WANT_READ: RZ_TRY(WaitFor(POLLIN, deadline)); break;
      // A read can need the socket to be writable, and a write can need input, because TLS
      // exchanges protocol messages of its own.
      case SSL_ERROR_WANT_WRITE: RZ_TRY(WaitFor(POLLOUT, deadline)); break;
      case SSL_ERROR_ZERO_RETURN: return std::size_t{0};
      case SSL_ERROR_SYSCALL:
        if (interrupted()) return ClosedError();
        if (saved_errno == 0) return std::size_t{0};
        return base::SyscallError("read tcp " + remote_addr_, saved_errno);
      default:
        if (interrupted()) return ClosedError();
        return base::Error("tls: " + OpenSslErrorText());
    }
  }
}

// With TLS, a 300-byte head and a 2000-byte body are copied into one 2300-byte write. With a
// 20000-byte body the total passes 16384, the most plaintext a TLS record holds, and the pieces go
// out one by one without the copy.
base::Status Stream::WriteAll(std::initializer_list<std::string_view> pieces, Deadline deadline) {
  if (ssl_ == nullptr) return WritePlain(pieces, deadline);
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  if (pieces.size() > 1 && total <= 16384) {
    // One TLS record for a small head and body.
    std::string joined;
    joined.reserve(total);
    for (auto p : pieces) joined.append(p);
    return WriteTls(joined, deadline);
  }
  for (auto p : pieces) RZ_TRY(WriteTls(p, deadline));
  return base::OkStatus();
}

// A full socket buffer ends the loop with the count so far, and the caller must send the rest
// itself. If a later send fails, only the error is returned, not the bytes already taken.
base::Result<std::size_t> Stream::WriteSomeNow(std::string_view data) {
  if (ssl_ != nullptr) return std::size_t{0};
  std::size_t written = 0;
  while (written < data.size()) {
    if (interrupted()) return ClosedError();
    ssize_t n = ::send(fd_.get(), data.data() + written, data.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (interrupted()) return ClosedError();
      return base::SyscallError("write tcp " + remote_addr_, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  return written;
}

base::Status Stream::WritePlain(std::initializer_list<std::string_view> pieces, Deadline deadline) {
  iovec iov[kMaxIovecs];
  std::size_t count = 0;
  for (auto p : pieces) {
    if (p.empty()) continue;
    if (count == kMaxIovecs) break;
    iov[count].iov_base = const_cast<char*>(p.data());
    iov[count].iov_len = p.size();
    ++count;
  }
  std::size_t first = 0;
  while (first < count) {
    if (interrupted()) return ClosedError();
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        RZ_TRY(WaitFor(POLLOUT, deadline));
        continue;
      }
      if (interrupted()) return ClosedError();
      return base::SyscallError("write tcp " + remote_addr_, errno);
    }
    // Skips what the kernel took. With buffers of 100 and 500 bytes and n = 250, the first is
    // dropped, left falls to 150, and the second starts 150 bytes further on with 350 to go.
    auto left = static_cast<std::size_t>(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  if (pieces.size() > kMaxIovecs) {
    auto it = pieces.begin() + kMaxIovecs;
    for (; it != pieces.end(); ++it) RZ_TRY(WritePlain({*it}, deadline));
  }
  return base::OkStatus();
}

// After a timeout a record may be partly sent, and OpenSSL then expects the same data to be
// written again before anything else.
base::Status Stream::WriteTls(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (interrupted()) return ClosedError();
    std::size_t written = 0;
    int err = 0;
    int saved_errno = 0;
    {
      std::lock_guard lock(ssl_mu_);
      errno = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1) {
        data.remove_prefix(written);
        continue;
      }
      err = SSL_get_error(ssl_, 0);
      saved_errno = errno;
      if (err != SSL_ERROR_SSL) ERR_clear_error();
    }
    switch (err) {
      case SSL_ERROR_WANT_WRITE: RZ_TRY(WaitFor(POLLOUT, deadline)); break;
      case SSL_ERROR_WANT_READ: RZ_TRY(WaitFor(POLLIN, deadline)); break;
      case SSL_ERROR_SYSCALL:
        if (interrupted()) return ClosedError();
        // With no errno set, EPIPE stands in so that the error still carries a system code.
        return base::SyscallError("write tcp " + remote_addr_, saved_errno != 0 ? saved_errno : EPIPE);
      default:
        if (interrupted()) return ClosedError();
        return base::Error("tls: " + OpenSslErrorText());
    }
  }
  return base::OkStatus();
}

// The flag is set before the shutdown so that a thread woken by it already sees the flag. The
// descriptor stays open until the stream is destroyed, so its number can't be reused under a
// thread still in a call.
void Stream::Interrupt() {
  if (!interrupted_.exchange(true, std::memory_order_acq_rel)) {
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
}

// ---- addresses ----

base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return base::Errorf("address {}: missing ']' in address", address);
    }
    // In "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // rest is ":8080".
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') {
      return base::Errorf("address {}: missing port in address", address);
    }
    port = rest.substr(1);
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Errorf("address {}: missing port in address", address);
    }
    host = address.substr(0, colon);
    // Rejects an IPv6 address without brackets: in "::1:80" the last colon leaves the host "::1",
    // and where the port begins would be ambiguous.
    if (host.find(':') != std::string_view::npos) {
      return base::Errorf("address {}: too many colons in address", address);
    }
    port = address.substr(colon + 1);
  }
  int value = 0;
  // Five digits at most keep value at or below 99999, so the sum can't overflow before the 65535
  // test. Port 0 is accepted.
  if (port.empty() || port.size() > 5) return base::Errorf("address {}: invalid port", address);
  for (char c : port) {
    if (c < '0' || c > '9') return base::Errorf("address {}: invalid port", address);
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return base::Errorf("address {}: invalid port", address);
  return std::pair<std::string, int>(std::string(host), value);
}

// Expects a bare host, as SplitHostPort returns it; "[::1]" would get a second pair of brackets.
std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IsLoopbackIP(std::string_view ip) {
  if (ip == "::1" || ip == "0:0:0:0:0:0:0:1") return true;
  if (ip.starts_with("::ffff:")) ip.remove_prefix(7);
  in_addr a{};
  std::string s(ip);
  if (inet_pton(AF_INET, s.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

}  // namespace rezaza::platform::http

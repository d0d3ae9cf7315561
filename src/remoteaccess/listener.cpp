/*
 * Wraps a provider's listener so that its connections can be ended together and their peers never
 * look local. Accept takes a connection from the inner listener, wraps it and records a weak
 * reference; Close marks the listener closed, closes the inner one and shuts down what was
 * recorded. One mutex orders the two, so a connection accepted during a close is either in the
 * list that Close takes or closed by Accept itself. Ownership of accepted connections stays with
 * the caller.
 */
#include "remoteaccess/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace rezaza::remoteaccess {

namespace {

// Ports are stored in network byte order, hence ntohs. Families other than IP leave the address
// empty, which makes IsRoutablePeer refuse them.
NetAddr FromSockaddr(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return {.Network = "tcp", .IP = text, .Port = ntohs(in->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return {.Network = "tcp", .IP = text, .Port = ntohs(in6->sin6_port)};
  }
  if (ss.ss_family == AF_UNIX) return {.Network = "unix"};
  return {.Network = "unknown"};
}

// True when `ip` is a known address that is neither a loopback nor the unspecified one.
bool IsRoutablePeer(const std::string& ip) {
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    const std::uint32_t host = ntohl(v4.s_addr);
    return (host >> 24) != 127 && host != 0;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return false;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    const std::uint8_t* b = v6.s6_addr;
    const bool zero = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0;
    return b[12] != 127 && !zero;
  }
  return true;
}

// Both addresses are read once at construction and not changed later, so they need no lock and can
// still be asked for after Close. An address that cannot be read stays empty.
class SocketConn final : public Conn {
 public:
  explicit SocketConn(base::UniqueFd fd) : fd_(std::move(fd)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = FromSockaddr(ss);
    ss = {};
    len = sizeof ss;
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = FromSockaddr(ss);
  }

  int Fd() const override {
    std::lock_guard lock(mu_);
    return fd_.get();
  }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }

  // The lock keeps Close from releasing the descriptor between the test and the call; otherwise
  // its number could already belong to another socket.
  void Shutdown() override {
    std::lock_guard lock(mu_);
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    if (!fd_) return base::OkStatus();
    // Shut down first: a copy of the descriptor elsewhere must not keep the connection.
    ::shutdown(fd_.get(), SHUT_RDWR);
    fd_.Reset();
    return base::OkStatus();
  }

 private:
  NetAddr local_;
  NetAddr remote_;
  mutable std::mutex mu_;  // Guards fd_.
  base::UniqueFd fd_;
};

// Forwards to the inner connection, except that RemoteAddr substitutes a fixed address for peers
// that are not routable, Unix sockets included. `closed_` lets the listener drop the entry while
// someone still holds the object.
class tunnelConn final : public Conn {
 public:
  explicit tunnelConn(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}

  int Fd() const override { return inner_->Fd(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override {
    NetAddr addr = inner_->RemoteAddr();
    if (addr.Network == "tcp" && IsRoutablePeer(addr.IP)) return addr;
    return TunnelPeerAddr();
  }
  void Shutdown() override { inner_->Shutdown(); }
  base::Status Close() override {
    closed_.store(true);
    return inner_->Close();
  }
  bool closed() const { return closed_.load(); }

 private:
  std::shared_ptr<Conn> inner_;
  std::atomic<bool> closed_ = false;
};

class tunnelListener final : public Listener {
 public:
  explicit tunnelListener(std::unique_ptr<Listener> inner) : inner_(std::move(inner)) {}

  base::Result<std::shared_ptr<Conn>> Accept() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrNetClosed();
    }
    // Called without `mu_`, because it may block until a connection comes and Close needs that
    // mutex to proceed.
    auto accepted = inner_->Accept();
    std::unique_lock lock(mu_);
    if (!accepted.ok()) {
      // An inner error caused by our own Close is reported as the closed-listener error, whatever
      // the provider returned.
      if (closed_) return ErrNetClosed();
      return accepted.error();
    }
    // Close ran while Accept was waiting and has already taken its list, so nobody else would end
    // this connection.
    if (closed_) {
      lock.unlock();
      (void)(*accepted)->Close();
      return ErrNetClosed();
    }
    auto conn = std::make_shared<tunnelConn>(std::move(*accepted));
    // Only the connections still open are kept, so the list is as long as those.
    std::erase_if(conns_, [](const std::weak_ptr<tunnelConn>& c) {
      auto held = c.lock();
      return !held || held->closed();
    });
    conns_.push_back(conn);
    return std::shared_ptr<Conn>(std::move(conn));
  }

  NetAddr Addr() const override { return inner_->Addr(); }
  std::string Region() const override { return inner_->Region(); }
  std::string URL() const override { return inner_->URL(); }

  base::Status Close() override {
    // A concurrent second call waits until the first has finished, then returns success as well.
    std::call_once(once_, [this] {
      std::vector<std::weak_ptr<tunnelConn>> conns;
      {
        std::lock_guard lock(mu_);
        // Must come before the inner Close, so that an Accept woken by it finds the flag set.
        // Swapping the list out lets the shutdowns run without holding `mu_`.
        closed_ = true;
        conns.swap(conns_);
      }
      (void)inner_->Close();
      // Shut down, not closed: the HTTP server may be using the socket right now, and
      // closes it itself once it sees the end.
      for (const auto& c : conns) {
        if (auto held = c.lock()) held->Shutdown();
      }
    });
    return base::OkStatus();
  }

 private:
  std::unique_ptr<Listener> inner_;
  std::once_flag once_;
  std::mutex mu_;  // Guards everything below.
  bool closed_ = false;
  std::vector<std::weak_ptr<tunnelConn>> conns_;
};

}  // namespace

// A colon in the address marks IPv6, which needs brackets to keep the port apart from the last
// group.
std::string NetAddr::String() const {
  if (IP.empty()) return Network;
  if (IP.find(':') != std::string::npos) return fmt::format("[{}]:{}", IP, Port);
  return fmt::format("{}:{}", IP, Port);
}

const NetAddr& TunnelPeerAddr() {
  static const NetAddr kAddr{.Network = "tcp", .IP = "192.0.2.1", .Port = 0};
  return kAddr;
}

base::Error ErrNetClosed() { return base::Error::OfKind(kNetClosedKind, "use of closed network connection"); }

std::shared_ptr<Conn> NewSocketConn(base::UniqueFd fd) { return std::make_shared<SocketConn>(std::move(fd)); }

std::shared_ptr<Listener> NewTunnelListener(std::unique_ptr<Listener> inner) {
  return std::make_shared<tunnelListener>(std::move(inner));
}

// Tests the object's actual type: a connection straight from NewSocketConn gives false until a
// tunnel listener has wrapped it.
bool IsTunnelConn(const Conn& conn) { return dynamic_cast<const tunnelConn*>(&conn) != nullptr; }

}  // namespace rezaza::remoteaccess

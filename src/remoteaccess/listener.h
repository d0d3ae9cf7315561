// Connections and listeners of the tunnel: what a tunnel provider hands the manager, and
// the wrapper the manager hands the HTTP server. Every connection is a connected socket, so
// the HTTP server serves it as it serves one it accepted itself.
//
// A wrapped listener keeps the connections it accepted: closing it ends every one of them
// still open, so a stop, a restart or a deleted token also ends a remote browser's
// WebSockets and kept-alive connections. A wrapped connection never reports a loopback
// peer (it reads as 192.0.2.1:0), so a tunnelled request never passes a loopback check.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace rezaza::remoteaccess {

// A network address as the network layer reports it.
struct NetAddr {
  std::string Network;  // "tcp" for IP sockets; anything else for other kinds
  std::string IP;       // empty when unknown
  int Port = 0;
  // "192.0.2.1:0", "[::1]:80"; the network name alone when there is no IP.
  std::string String() const;
  bool operator==(const NetAddr&) const = default;
};

// 192.0.2.1 port 0 (the documentation range TEST-NET-1): the peer of every tunnelled
// connection whose own peer is a loopback, unspecified or unknown address.
const NetAddr& TunnelPeerAddr();

// The error of Accept on a closed listener: "use of closed network connection".
inline constexpr std::string_view kNetClosedKind = "NetClosed";
base::Error ErrNetClosed();

// One connected socket. Safe from any thread.
class Conn {
 public:
  virtual ~Conn() = default;
  // The socket; owned by the connection and valid until Close.
  virtual int Fd() const = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;
  // Ends the connection both ways without giving up the socket: whoever reads or writes it
  // sees the end. Harmless after Close.
  virtual void Shutdown() = 0;
  // Ends the connection and closes the socket. Idempotent.
  virtual base::Status Close() = 0;
};

// A tunnel endpoint (methods in the provider's order). Safe from any thread; Close wakes a
// blocked Accept.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next incoming connection; after Close an error.
  virtual base::Result<std::shared_ptr<Conn>> Accept() = 0;
  virtual NetAddr Addr() const = 0;
  virtual base::Status Close() = 0;
  // The service region (may be empty) and the public URL of the endpoint.
  virtual std::string Region() const = 0;
  virtual std::string URL() const = 0;
};

// A connection over a connected socket (TCP or Unix), for providers that hand out sockets.
std::shared_ptr<Conn> NewSocketConn(base::UniqueFd fd);

// The listener the HTTP server is given for a provider's endpoint. Accept wraps each
// connection (see IsTunnelConn) and keeps it; after Close, Accept fails with ErrNetClosed.
// Close, on its first call, closes the provider's listener and shuts down every accepted
// connection still open; every call succeeds.
std::shared_ptr<Listener> NewTunnelListener(std::unique_ptr<Listener> inner);

// True when `conn` came from a tunnel listener.
bool IsTunnelConn(const Conn& conn);

}  // namespace rezaza::remoteaccess

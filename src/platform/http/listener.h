// A listening TCP socket. Bind with port 0 for any free port (tests always do), then hand
// it to Server::Serve. Move-only; the socket closes with the last owner.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace rezaza::platform::http {

class Listener {
 public:
  Listener() = default;
  // Binds and listens on "host:port" ("127.0.0.1:0", "[::1]:8080", ":3333" for every
  // interface). Fails with Go's wording: "listen tcp 127.0.0.1:80: bind: permission denied".
  static base::Result<Listener> Bind(std::string_view address);
  // Adopts a socket that is already listening.
  static base::Result<Listener> FromFd(base::UniqueFd fd);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  int port() const { return port_; }
  const std::string& ip() const { return ip_; }
  // "127.0.0.1:3335" (brackets around an IPv6 host).
  std::string addr() const;
  bool is_loopback() const;
  base::UniqueFd Release() { return std::move(fd_); }

 private:
  base::UniqueFd fd_;
  std::string ip_;
  int port_ = 0;
};

}  // namespace rezaza::platform::http

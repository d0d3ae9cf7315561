#include "platform/http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/try.h"
#include "platform/http/stream.h"

namespace rezaza::platform::http {

namespace {

constexpr int kListenBacklog = 1024;

base::Status ReadBoundAddress(int fd, std::string* ip, int* port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::SyscallError("getsockname", errno);
  }
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    *port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    *port = ntohs(in6->sin6_port);
  } else {
    return base::Error("listener is not a TCP socket");
  }
  *ip = buf;
  return base::OkStatus();
}

}  // namespace

base::Result<Listener> Listener::Bind(std::string_view address) {
  auto [host, port] = RZ_TRY(SplitHostPort(address));
  std::string what = "listen tcp " + std::string(address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) return base::Errorf("{}: lookup {}: {}", what, host, gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  // An empty host listens on every interface: prefer the IPv6 wildcard, which takes IPv4 too.
  addrinfo* chosen = res;
  if (host.empty()) {
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) chosen = ai;
    }
  }
  base::UniqueFd fd(::socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::SyscallError(what + ": socket", errno);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (chosen->ai_family == AF_INET6 && host.empty()) {
    int zero = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), chosen->ai_addr, chosen->ai_addrlen) != 0) {
    return base::SyscallError(what + ": bind", errno);
  }
  if (::listen(fd.get(), kListenBacklog) != 0) return base::SyscallError(what + ": listen", errno);
  return FromFd(std::move(fd));
}

base::Result<Listener> Listener::FromFd(base::UniqueFd fd) {
  Listener l;
  RZ_TRY(ReadBoundAddress(fd.get(), &l.ip_, &l.port_));
  l.fd_ = std::move(fd);
  return l;
}

std::string Listener::addr() const { return JoinHostPort(ip_, port_); }

bool Listener::is_loopback() const { return IsLoopbackIP(ip_); }

}  // namespace rezaza::platform::http

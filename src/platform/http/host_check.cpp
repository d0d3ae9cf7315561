/*
 * Decides whether a request's Host header names this server, and also formats the current time as
 * an HTTP date. CheckHost serves the local listener and CheckTunnelHost a tunnel; both first go
 * through ReadHost, which splits and lower-cases the header. A result of 0 accepts the request,
 * 400 means that the header is missing, repeated or malformed, and 403 that it names another host.
 */
#include "platform/http/host_check.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/core.h>

#include "platform/http/status.h"
#include "platform/http/stream.h"

namespace rezaza::platform::http {

namespace {

// "%" is accepted as a plain character and not decoded. Characters such as "/", "@" and "[" are
// not in the set and make the name malformed.
bool RegNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~%!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Splits "name", "name:port", "[v6]" or "[v6]:port"; false when malformed. `port` is -1
// without one.
bool SplitHost(std::string_view value, std::string_view* name, int* port) {
  std::string_view rest;
  if (value.starts_with('[')) {
    std::size_t close = value.find(']');
    // close == 1 is the empty literal "[]".
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : value.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    *name = value.substr(0, close + 1);
    rest = value.substr(close + 1);
  } else {
    // The name ends at the first colon, so an IPv6 address without brackets such as "::1" leaves
    // an empty name and is refused.
    std::size_t colon = value.find(':');
    *name = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : value.substr(colon);
    if (name->empty() || !std::all_of(name->begin(), name->end(), [](char c) { return RegNameChar(c); })) {
      return false;
    }
  }
  *port = -1;
  if (rest.empty()) return true;
  // Colon plus one to five digits: "host:" is refused, and p stays at or below 99999, so it cannot
  // overflow.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  int p = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return false;
  *port = p;
  return true;
}

// True when `host` is one DNS label (letters, digits and hyphens; lower case here) followed
// by "." and `parent`.
bool IsOneLabelBelow(std::string_view host, std::string_view parent) {
  // The extra 2 stands for a label of at least one character and its dot.
  if (parent.empty() || host.size() < parent.size() + 2 || !host.ends_with(parent)) return false;
  std::string_view label = host.substr(0, host.size() - parent.size());
  // For the parent "example.com", "badexample.com" leaves "bad" without a dot and fails here.
  // "a.b.example.com" fails below, because "a.b" still holds a dot.
  if (!label.ends_with('.')) return false;
  label.remove_suffix(1);
  return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Of the bracketed forms only "[::1]" counts; other names are left to IsLoopbackIP.
bool IsLoopbackName(std::string_view name) {
  if (name == "localhost" || name == "[::1]") return true;
  return !name.starts_with('[') && IsLoopbackIP(name);
}

// The one Host header of a request, lower-cased, and its port (-1 without one); 400 for
// none, several or a malformed one.
int ReadHost(const Headers& headers, std::string* host, int* port) {
  std::vector<std::string_view> values = headers.Values("Host");
  // With several Host fields it would be unclear which one counts, so exactly one is required.
  if (values.size() != 1) return kStatusBadRequest;
  std::string_view name;
  if (!SplitHost(values[0], &name, port)) return kStatusBadRequest;
  *host = Lower(name);
  return 0;
}

}  // namespace

// Loopback names and the local address are accepted only with the listener's own port, whereas
// entries of the allow list are tried whatever the port is.
int CheckHost(const Headers& headers, const HostPolicy& policy) {
  std::string host;
  int port = -1;
  if (int bad = ReadHost(headers, &host, &port); bad != 0) return bad;
  const int default_port = policy.tls ? 443 : 80;
  // A missing port stands for the scheme's default: plain "localhost" fits a TLS listener on 443
  // but not one on 8080.
  const bool our_port = port == policy.port || (port == -1 && policy.port == default_port);
  if (our_port) {
    if (IsLoopbackName(host)) return 0;
    // An IPv6 address gets brackets here because SplitHost keeps them in the name.
    const std::string local = policy.local_ip.find(':') != std::string::npos ? "[" + policy.local_ip + "]"
                                                                              : policy.local_ip;
    if (!local.empty() && host == Lower(local)) return 0;
  }
  if (policy.allowed != nullptr) {
    const std::string with_port = port == -1 ? host : fmt::format("{}:{}", host, port);
    for (const std::string& entry : *policy.allowed) {
      const std::string e = Lower(entry);
      // An entry without a port fits any port, while "name:8080" fits only that one. A "*." entry
      // ignores the port too.
      if (e == host || e == with_port) return 0;
      if (e.starts_with("*.") && IsOneLabelBelow(host, std::string_view(e).substr(2))) return 0;
    }
  }
  return kStatusForbidden;
}

// `host` is already lower-cased and public_host is compared as given, so the caller has to pass it
// in lower case.
int CheckTunnelHost(const Headers& headers, std::string_view public_host, std::string_view scheme) {
  std::string host;
  int port = -1;
  if (int bad = ReadHost(headers, &host, &port); bad != 0) return bad;
  if (host == public_host && (port == -1 || port == (scheme == "https" ? 443 : 80))) return 0;
  // A public URL with a port of its own names that port.
  if (port != -1 && fmt::format("{}:{}", host, port) == public_host) return 0;
  return kStatusForbidden;
}

// The text is cached per thread and rebuilt only when the second changes. The returned view points
// into that cache, so it holds only until a later call on the same thread rebuilds it.
std::string_view HttpDateNow() {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // tm_wday counts from Sunday and tm_mon from January, both starting at 0, which is the order
    // of the two tables; tm_year counts from 1900.
    cached = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                         kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_at = now;
  }
  return cached;
}

}  // namespace rezaza::platform::http

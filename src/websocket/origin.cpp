/*
 * Decides whether a browser origin may connect, comparing host and optional port. Configured
 * origins are parsed once into a set of keys; each check parses the request's origin with the same
 * parser and looks it up in that set, so both sides are normalized alike.
 */
#include "websocket/origin.h"

#include <optional>

namespace rezaza::websocket {
namespace {

struct HostPort {
  std::string host;
  std::string port;  // empty when the URL names none
};

// The host and port of an absolute URL ("scheme://[user@]host[:port][/...]"), or none.
std::optional<HostPort> parseOriginURL(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (char c : url.substr(0, scheme_end)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view authority = url.substr(scheme_end + 3);
  // Cutting at the path first keeps an '@' or ':' further on from being read as user info or a
  // port; without a delimiter, npos keeps the whole text.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  HostPort hp;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      hp.port = std::string(rest.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    hp.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) hp.port = std::string(authority.substr(colon + 1));
  }
  for (char c : hp.port)
    if (c < '0' || c > '9') return std::nullopt;
  if (hp.host.empty()) return std::nullopt;
  return hp;
}

std::string joinHostPort(const HostPort& hp) {
  if (hp.port.empty()) return hp.host;
  // Parsing stripped the brackets, so they are restored before a port: "::1" with "8080" gives
  // "[::1]:8080".
  bool v6 = hp.host.find(':') != std::string::npos;
  return (v6 ? "[" + hp.host + "]" : hp.host) + ":" + hp.port;
}

}  // namespace

AllowedOriginSet buildAllowedOriginSet(const std::vector<std::string>& origins) {
  AllowedOriginSet set;
  for (const auto& o : origins) {
    if (o == "*") {
      set.insert("*");
      continue;
    }
    // An entry without a scheme, such as "example.com", does not parse and adds nothing.
    if (auto hp = parseOriginURL(o)) set.insert(joinHostPort(*hp));
  }
  return set;
}

bool isOriginAllowed(std::string_view origin, std::string_view request_host, const AllowedOriginSet& allowed) {
  if (allowed.contains("*")) return true;
  auto hp = parseOriginURL(origin);
  if (!hp) return false;
  const std::string with_port = joinHostPort(*hp);
  return with_port == request_host || allowed.contains(with_port) || allowed.contains(hp->host);
}

}  // namespace rezaza::websocket

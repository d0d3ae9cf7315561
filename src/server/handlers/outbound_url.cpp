#include "server/handlers/outbound_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/go_format.h"

namespace rezaza::server::handlers {
namespace {

// The metadata addresses of the big clouds and Google Cloud's metadata host name.
constexpr std::array<std::string_view, 3> kCloudMetadataHosts = {"169.254.169.254", "100.100.100.200",
                                                                 "metadata.google.internal"};

struct ParsedURL {
  std::string scheme;
  std::string hostname;  // without port and brackets
};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) {
    return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  });
  return out;
}

bool schemeChar(char ch, bool first) {
  const bool alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  if (first) return alpha;
  return alpha || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
}

// The scheme and host of `raw` as a generic URL parser reads them; the error text is the
// reason the URL does not parse.
base::Result<ParsedURL> parseURL(std::string_view raw) {
  const std::string quoted = base::Quote(raw);
  for (char ch : raw) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
      return base::Errorf("parse {}: net/url: invalid control character in URL", quoted);
    }
  }
  ParsedURL out;
  std::string_view rest = raw;
  if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    bool is_scheme = colon > 0;
    for (std::size_t i = 0; i < colon && is_scheme; ++i) is_scheme = schemeChar(rest[i], i == 0);
    if (colon == 0) return base::Errorf("parse {}: missing protocol scheme", quoted);
    if (is_scheme) {
      out.scheme = std::string(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (!rest.starts_with("//")) {
    // Without a scheme a colon before the first slash would read as one ("user@host:path").
    if (out.scheme.empty() && !rest.starts_with('/') && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::Errorf("parse {}: first path segment in URL cannot contain colon", quoted);
    }
    return out;
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Errorf("parse {}: missing ']' in host", quoted);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Errorf("parse {}: invalid port {} after host", quoted, base::Quote(after));
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (char ch : port) {
    if (ch < '0' || ch > '9') {
      return base::Errorf("parse {}: invalid port {} after host", quoted, base::Quote(std::string(":") + std::string(port)));
    }
  }
  out.hostname = lowerASCII(host);
  return out;
}

// A literal IP address as 16 bytes (IPv4 in its mapped IPv6 form). IPv4 is read as the
// resolver reads it (inet_aton: shortened, decimal, octal and hex forms), since that is the
// address git, curl and the agent CLI will connect to.
std::optional<std::array<std::uint8_t, 16>> parseIP(const std::string& host) {
  std::array<std::uint8_t, 16> ip{};
  if (in_addr v4{}; host.find(':') == std::string::npos && ::inet_aton(host.c_str(), &v4) != 0) {
    ip[10] = ip[11] = 0xff;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v4), 4, ip.begin() + 12);
    return ip;
  }
  if (host.find('%') == std::string::npos && ::inet_pton(AF_INET6, host.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isMappedV4(const std::array<std::uint8_t, 16>& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) && ip[10] == 0xff &&
         ip[11] == 0xff;
}

bool isUnspecified(const std::array<std::uint8_t, 16>& ip) {
  if (isMappedV4(ip)) return ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0;
  return std::all_of(ip.begin(), ip.end(), [](std::uint8_t b) { return b == 0; });
}

bool isPrivateOrLocal(const std::array<std::uint8_t, 16>& ip, bool link_local_multicast) {
  if (isMappedV4(ip)) {
    const std::uint8_t a = ip[12], b = ip[13], c = ip[14];
    if (a == 127 || a == 10) return true;                   // loopback, private
    if (a == 172 && (b & 0xf0) == 16) return true;          // private
    if (a == 192 && b == 168) return true;                  // private
    if (a == 169 && b == 254) return true;                  // link-local unicast
    return link_local_multicast && a == 224 && b == 0 && c == 0;
  }
  const bool loopback = std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t x) { return x == 0; }) && ip[15] == 1;
  if (loopback) return true;
  if ((ip[0] & 0xfe) == 0xfc) return true;                  // unique local
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return true; // link-local unicast
  return link_local_multicast && ip[0] == 0xff && (ip[1] & 0x0f) == 0x02;
}

}  // namespace

base::Status CheckOutboundURL(std::string_view url, const OutboundURLTexts& texts) {
  auto parsed = parseURL(url);
  if (!parsed.ok()) {
    if (texts.terse) return base::Errorf("{}", texts.invalid);
    return base::Wrap(parsed.error(), texts.invalid);
  }
  const std::string scheme = lowerASCII(parsed->scheme);
  if (scheme != "https" && (scheme != "http" || texts.https_only)) {
    if (texts.terse) return base::Errorf("{}", texts.scheme);
    return base::Errorf("{}{}", texts.scheme, base::Quote(parsed->scheme));
  }
  std::string host = parsed->hostname;
  const auto ip = parseIP(host);
  // Another spelling of an IPv4 address (mapped, shortened, decimal, octal, hex) reaches
  // that address, so it is judged, and named, as its dotted form.
  if (ip && isMappedV4(*ip)) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, ip->data() + 12, text, sizeof text);
    host = text;
  }
  // The unspecified address reaches the local machine like 0.0.0.0, in either family.
  if (host == "localhost" || host == "0.0.0.0" || host == "[::1]" || host == "::1" || (ip && isUnspecified(*ip))) {
    return base::Errorf("{}", texts.localhost);
  }
  if (!texts.metadata.empty() &&
      std::find(kCloudMetadataHosts.begin(), kCloudMetadataHosts.end(), host) != kCloudMetadataHosts.end()) {
    return base::Errorf("{}", texts.metadata);
  }
  if (ip && isPrivateOrLocal(*ip, texts.refuse_link_local_multicast)) {
    if (texts.name_private_host) return base::Errorf("{} ({})", texts.private_range, host);
    return base::Errorf("{}", texts.private_range);
  }
  return base::OkStatus();
}

}  // namespace rezaza::server::handlers

#include "platform/http/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/go_format.h"

namespace rezaza::platform::http {

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool IsURLAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsURLDigit(char c) { return c >= '0' && c <= '9'; }

base::Error URLParseFailure(std::string_view url, std::string_view reason) {
  return base::Errorf("parse {}: {}", base::Quote(url), reason);
}

bool AllURLDigits(std::string_view s) {
  for (char c : s) {
    if (!IsURLDigit(c)) return false;
  }
  return true;
}

// The path as Go's EscapedPath writes it for what we accept: bytes that may not stand bare
// in a path are %-escaped, existing escapes are kept.
std::string EscapeURLPath(std::string_view raw) {
  static constexpr std::string_view kBare = "-._~!$&'()*+,;=:@/%";
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (IsURLAlpha(c) || IsURLDigit(c) || kBare.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  if (text.find('%') == std::string_view::npos &&
      (!plus_as_space || text.find('+') == std::string_view::npos)) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexDigitValue(text[i + 1]);
      int lo = HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string PathEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kSegmentDelims = "$&+=:@";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c) || kSegmentDelims.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

QueryValues QueryValues::Parse(std::string_view raw_query) {
  QueryValues values;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    // Go refuses pairs holding a semicolon; they are skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    values.pairs_.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

std::optional<std::string_view> QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> QueryValues::All(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.emplace_back(v);
  }
  return out;
}

std::string QueryValues::Encode() const {
  std::vector<std::pair<std::string, std::string>> sorted = pairs_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

base::Result<ParsedURL> ParseURL(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return URLParseFailure(url, "net/url: invalid control character in URL");
  }
  ParsedURL out;
  std::string_view rest = url;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsURLAlpha(rest[0])) {
    return URLParseFailure(url, "missing protocol scheme");
  }
  for (char c : rest.substr(0, colon)) {
    if (!IsURLAlpha(c) && !IsURLDigit(c) && c != '+' && c != '-' && c != '.') {
      return URLParseFailure(url, "first path segment in URL cannot contain colon");
    }
  }
  out.scheme = std::string(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
      out.has_user_info = true;
    }
    std::string_view port;
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return URLParseFailure(url, "missing ']' in host");
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return URLParseFailure(url, fmt::format("invalid port {} after host", base::Quote(after)));
        port = after.substr(1);
      }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      port = authority.substr(c + 1);
    }
    if (!AllURLDigits(port)) {
      return URLParseFailure(url, fmt::format("invalid port {} after host", base::Quote(fmt::format(":{}", port))));
    }
    out.host = std::string(authority);
  }
  auto decoded = PercentDecode(rest, false);
  if (!decoded) return URLParseFailure(url, "invalid URL escape");
  out.path = std::move(*decoded);
  out.raw_path = EscapeURLPath(rest);
  return out;
}

std::string ParsedURL::hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    const std::size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (const std::size_t colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

bool IsLoopbackHost(std::string_view host_port) {
  std::string_view host = host_port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(1, close - 1);
  } else if (auto c = host.find(':'); c != std::string_view::npos && host.find(':', c + 1) == std::string_view::npos) {
    host = host.substr(0, c);  // "name:port"; a bare IPv6 address has several colons
  }
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kLoopback6, 16) == 0) return true;
  return std::memcmp(v6.s6_addr, kMapped4, 12) == 0 && v6.s6_addr[12] == 127;
}

}  // namespace rezaza::platform::http

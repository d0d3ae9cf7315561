// URLs, percent-encoding and query strings, as Go's net/url reads and writes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace rezaza::platform::http {

// An absolute URL split into its parts, as far as the program's clients need them.
struct ParsedURL {
  std::string scheme;    // as written
  std::string host;      // host and port as written ("127.0.0.1:80", "[::1]:8443"); no user info
  bool has_user_info = false;  // the authority held "user@" or "user:password@"
  std::string raw_path;  // the path in its escaped form
  std::string path;      // the path unescaped
  std::string raw_query;
  std::string fragment;

  // The host without its port, an IPv6 literal without its brackets (Go's URL.Hostname).
  std::string hostname() const;
};

// Parses `url`. Fails with `parse "<url>": <reason>` for a control character, a bad scheme,
// a bad port, an unclosed "[" or a malformed %-escape. A URL without "//" parses with an
// empty host.
base::Result<ParsedURL> ParseURL(std::string_view url);

// True for exactly "localhost" and, with square brackets trimmed, a loopback IP address
// (127.0.0.0/8, ::1, or an IPv4-mapped 127.x address); the port of a "host:port" text is
// ignored. Names other than "localhost" are false.
bool IsLoopbackHost(std::string_view host_port);

// Decodes %XX escapes; with `plus_as_space` (query strings) '+' becomes ' '. Returns
// nullopt for a malformed escape ("%", "%4", "%zz").
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space);

// Escapes everything except unreserved characters, writing ' ' as '+' (url.QueryEscape).
std::string QueryEscape(std::string_view text);
// `text` as one path segment (url.PathEscape): everything but the unreserved characters and
// the sub-delimiters a segment may hold ("$&+=:@") is written as %XX, "/" and " " included.
std::string PathEscape(std::string_view text);

// The parsed query string of a request: keys in the order they first appear, each with
// its values in order. Malformed pairs are skipped, as url.ParseQuery skips them.
class QueryValues {
 public:
  QueryValues() = default;
  static QueryValues Parse(std::string_view raw_query);

  // The first value of `key`, or nullopt.
  std::optional<std::string_view> Get(std::string_view key) const;
  std::vector<std::string_view> All(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  // "a=1&b=2", keys sorted as url.Values.Encode writes them.
  std::string Encode() const;
  void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace rezaza::platform::http

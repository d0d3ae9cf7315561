// Percent-encoding and query strings, as Go's net/url reads and writes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rezaza::platform::http {

// Decodes %XX escapes; with `plus_as_space` (query strings) '+' becomes ' '. Returns
// nullopt for a malformed escape ("%", "%4", "%zz").
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space);

// Escapes everything except unreserved characters, writing ' ' as '+' (url.QueryEscape).
std::string QueryEscape(std::string_view text);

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

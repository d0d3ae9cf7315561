// HTTP header fields: an ordered list of name/value pairs whose names compare without
// regard to case. Used for requests and responses on both the server and the client side.
// A plain value type; not synchronised.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rezaza::platform::http {

// True when `a` and `b` are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without leading and trailing blanks and tabs.
std::string_view TrimSpace(std::string_view s);

// Splits "a, b,c" into its trimmed, non-empty parts.
std::vector<std::string> SplitList(std::string_view text, char separator = ',');

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of `name` with one field.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);
  // Removes every field of `name`.
  void Del(std::string_view name);
  // True when a comma-separated value of `name` holds `token` (ASCII case ignored), as
  // for "Connection: keep-alive, Upgrade".
  bool HasToken(std::string_view name, std::string_view token) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }
  void reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

}  // namespace rezaza::platform::http

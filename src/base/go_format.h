// Go's text forms of values, for messages and logs that must read exactly as documented:
//   Quote("a\"b\n")            -> "\"a\\\"b\\n\""   (%q, strconv.Quote)
//   FormatFloat(1e6)           -> "1e+06"            (%v of a float64)
//   FormatList(std::vector{"a", "b"}) -> "[a b]"     (%v of a slice)
// All functions are pure and safe from any thread.
#pragma once

#include <concepts>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

#include "base/error.h"

namespace rezaza::base {

// %q of a text: double quotes, with \a \b \f \n \r \t \v \\ \" escapes, \xNN for an invalid
// UTF-8 byte and for other ASCII controls and DEL, \uNNNN or \UNNNNNNNN for other
// non-printable runes; printable non-ASCII runes are kept as they are.
std::string Quote(std::string_view s);

// Go's strconv.FormatFloat(f, format, -1, 64): the shortest digits that read back as `f`.
//   'g' (the %v form): exponent form when the decimal exponent is below -4 or at least 6,
//       so 1e+06, 1.234567e+06, 100000, 0.0001, 1e-05; also 1.5, -0, +Inf, -Inf, NaN.
//   'e': d.ddde±dd (1.5e+00);  'f': no exponent (1000000, 0.00001).
// Any other `format` is treated as 'g'.
std::string FormatFloat(double f, char format = 'g');

// The quoting of Go's time package inside its error texts: double quotes, `"` and `\`
// escaped, every byte of a non-ASCII or control character written as \xNN.
std::string QuoteTimeText(std::string_view s);

// %v of one value: a text as it is, true/false, an integer in decimal, a float as
// FormatFloat, an error as its message, a range as FormatList.
template <class T>
std::string FormatValue(const T& v);

// %v of a list: its elements' %v separated by blanks inside square brackets ("[a b]", "[]").
template <std::ranges::input_range R>
std::string FormatList(const R& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(' ');
    first = false;
    out += FormatValue(item);
  }
  out.push_back(']');
  return out;
}

template <class T>
std::string FormatValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<U, char>) {
    return fmt::format("{}", static_cast<int>(v));  // Go's byte prints as a number
  } else if constexpr (std::is_integral_v<U>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return FormatFloat(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, Error>) {
    return v.message();
  } else if constexpr (std::ranges::input_range<U>) {
    return FormatList(v);
  } else {
    return fmt::format("{}", v);
  }
}

}  // namespace rezaza::base

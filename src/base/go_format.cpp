#include "base/go_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"

namespace rezaza::base {

namespace {

constexpr char kQuoteHex[] = "0123456789abcdef";

void AppendQuotedHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kQuoteHex[b >> 4]);
  out.push_back(kQuoteHex[b & 0xF]);
}

// strconv's appendEscapedRune for a double-quoted text.
void AppendQuotedRune(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendQuotedHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  const bool wide = r >= 0x10000;
  out += wide ? "\\U" : "\\u";
  for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out.push_back(kQuoteHex[(r >> shift) & 0xF]);
}

// The shortest decimal digits of a finite double: value = 0.d1d2d3... x 10^point.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros, "0" for zero
  int point = 0;       // position of the decimal point relative to the digits
};

ShortestDecimal ShortestOf(double f) {
  // std::to_chars in scientific form yields the shortest round-trip digits: "d.ddde±x".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  ShortestDecimal d;
  if (!text.empty() && text[0] == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = d.digits == "0" ? 1 : exp + 1;
  return d;
}

std::string FormatShortestE(const ShortestDecimal& d) {
  std::string out = d.negative ? "-" : "";
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  int exp = d.digits == "0" ? 0 : d.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  int mag = std::abs(exp);
  if (mag < 10) out.push_back('0');
  out += std::to_string(mag);
  return out;
}

std::string FormatShortestF(const ShortestDecimal& d) {
  std::string out = d.negative ? "-" : "";
  const int nd = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= nd) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      AppendQuotedRune(out, b);
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) {
      AppendQuotedHexByte(out, b);
    } else {
      AppendQuotedRune(out, d.rune);
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(double f, char format) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  ShortestDecimal d = ShortestOf(f);
  if (format == 'e') return FormatShortestE(d);
  if (format == 'f') return FormatShortestF(d);
  // Shortest %g decides on the exponent form as if the precision were 6.
  const int exp = d.point - 1;
  if (d.digits != "0" && (exp < -4 || exp >= 6)) return FormatShortestE(d);
  return FormatShortestF(d);
}

std::string QuoteTimeText(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80 || b < ' ') {
      // All bytes of the character (or the single invalid byte) as \xNN.
      std::size_t width = b >= 0x80 ? DecodeRune(s.substr(i)).width : 1;
      for (std::size_t j = 0; j < width; ++j) AppendQuotedHexByte(out, static_cast<unsigned char>(s[i + j]));
      i += width;
      continue;
    }
    if (b == '"' || b == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(b));
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace rezaza::base

/*
 * Converts between nanosecond counts and Go's duration text. FormatDuration fills a fixed buffer
 * from its end towards its start, so the smallest unit is written first and each helper returns
 * the new start. ParseDuration reads left to right, turning each number and unit into nanoseconds
 * and adding them up. Both work on an unsigned magnitude and treat the sign separately, because
 * the most negative int64 has no positive counterpart.
 */
#include "base/duration.h"

#include <cstdint>
#include <string>

#include "base/go_format.h"

namespace rezaza::base {

namespace {

constexpr std::uint64_t kDurationSecondNs = 1'000'000'000;
constexpr std::uint64_t kDurationMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

// Writes v / 10^prec's fraction (".12", without trailing zeros, nothing when zero) before
// `w` in buf and returns the new start and v / 10^prec.
std::size_t PutDurationFraction(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Digits come off the right end, so trailing zeros are met first and skipped; once a nonzero
  // digit is seen, later zeros are kept. For v = 1050 and prec = 3 this writes ".05" and leaves v
  // = 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t PutDurationInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Callers pass the whole original text, sign included, rather than the part still unread.
Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + QuoteTimeText(orig));
}

// The unit's length in nanoseconds, or 0 for an unknown unit.
std::uint64_t DurationUnitNs(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign and the Greek letter mu look alike but are different code points; both are
  // accepted, and FormatDuration writes the first.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return kDurationSecondNs;
  if (u == "m") return 60 * kDurationSecondNs;
  if (u == "h") return 3600 * kDurationSecondNs;
  return 0;
}

bool IsDurationDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, for the most negative count, is "-2562047h47m16.854775808s" at 25
  // characters.
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, where -n would overflow.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  if (u < kDurationSecondNs) {
    // Below one second a single smaller unit with a fraction: 1.2ms, 3µs, 42ns.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The buffer fills backwards, so the second UTF-8 byte goes in before the first.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN, two bytes
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = PutDurationFraction(buf, w, u, prec);
    w = PutDurationInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Strips nine digits, leaving whole seconds in `u`. For 3900 s the steps below write "0s",
    // then "5m", then "1h", giving "1h5m0s".
    w = PutDurationFraction(buf, w, u, 9);
    w = PutDurationInt(buf, w, u % 60);  // u is whole seconds here
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = PutDurationInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days have different lengths.
      if (u > 0) {
        buf[--w] = 'h';
        w = PutDurationInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign; "00" goes on to the
  // loop and fails for its missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDurationDigit(s[0]))) return InvalidDuration(orig);
    // The integer part; an overflow makes the whole text invalid.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDurationDigit(s[i]); ++i) {
      // Testing before the multiplication keeps v * 10 plus a digit within 64 bits, so the exact
      // check after it can be relied on.
      if (v > kDurationMaxMagnitude / 10) return InvalidDuration(orig);
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kDurationMaxMagnitude) return InvalidDuration(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction; digits beyond what fits only stop adding precision.
    std::uint64_t f = 0;
    // Grows tenfold with each fraction digit kept. In "1.25h", f = 25 and scale = 100, which adds
    // 25 * (3.6e12 / 100) = 9e11 ns, or 15 minutes.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && IsDurationDigit(s[j]); ++j) {
        // Surplus digits are still consumed, so that the unit is found after them.
        if (overflow) continue;
        if (f > (kDurationMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kDurationMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return InvalidDuration(orig);
    // The unit runs up to the next digit or point, so in "1h5m" it is "h" and the loop resumes at
    // "5m".
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDurationDigit(s[k])) ++k;
    if (k == 0) return Error("time: missing unit in duration " + QuoteTimeText(orig));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    const std::uint64_t unit = DurationUnitNs(unit_text);
    if (unit == 0) {
      return Error("time: unknown unit " + QuoteTimeText(unit_text) + " in duration " +
                   QuoteTimeText(orig));
    }
    // Dividing first avoids overflow in the product: hours may reach 2562047, and 2562048 is
    // refused.
    if (v > kDurationMaxMagnitude / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kDurationMaxMagnitude) return InvalidDuration(orig);
    }
    total += v;
    if (total > kDurationMaxMagnitude) return InvalidDuration(orig);
  }
  // A magnitude of exactly 2^63 is valid only here, where it becomes INT64_MIN; the check below
  // refuses it for positive values.
  if (neg) return Duration(static_cast<std::int64_t>(~total + 1));
  if (total > kDurationMaxMagnitude - 1) return InvalidDuration(orig);
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace rezaza::base

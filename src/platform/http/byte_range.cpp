#include "platform/http/byte_range.h"

#include <algorithm>

namespace rezaza::platform::http {

namespace {

// A decimal number of at most 18 digits (so it cannot overflow).
bool parseNumber(std::string_view s, std::uint64_t* v) {
  if (s.empty() || s.size() > 18) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *v = n;
  return true;
}

}  // namespace

RangeResult ParseRange(std::string_view header, std::uint64_t size, ByteRange* out) {
  if (!header.starts_with("bytes=")) return RangeResult::kNone;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return RangeResult::kNone;
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kNone;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {  // the final b bytes
    if (!parseNumber(b, &last)) return RangeResult::kNone;
    if (last == 0 || size == 0) return RangeResult::kUnsatisfiable;
    out->first = last >= size ? 0 : size - last;
    out->last = size - 1;
    return RangeResult::kOne;
  }
  if (!parseNumber(a, &first)) return RangeResult::kNone;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!parseNumber(b, &last) || last < first) {
    return RangeResult::kNone;
  }
  if (first >= size) return RangeResult::kUnsatisfiable;
  out->first = first;
  out->last = std::min(last, size - 1);
  return RangeResult::kOne;
}

}  // namespace rezaza::platform::http

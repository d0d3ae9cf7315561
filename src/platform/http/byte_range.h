// The "Range: bytes=..." request header of one byte range, as file answers read it.
#pragma once

#include <cstdint>
#include <string_view>

namespace rezaza::platform::http {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

enum class RangeResult {
  kNone,           // no range asked, several ranges, or a malformed header: the whole body
  kOne,            // `*out` holds the one range, within the body
  kUnsatisfiable,  // the range starts past the end (or asks for the last 0 bytes): 416
};

// Reads a single "bytes=first-last", "bytes=first-" or "bytes=-suffix" against a body of
// `size` bytes; the last byte is clamped to the body. Several ranges are treated as none.
RangeResult ParseRange(std::string_view header, std::uint64_t size, ByteRange* out);

}  // namespace rezaza::platform::http

#include "base/uuid.h"

#include <array>
#include <cctype>

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "base/go_format.h"
#include "base/hex.h"

namespace rezaza::base {
namespace {

bool UuidHexPair(std::string_view s, size_t at, unsigned char* out) {
  int hi = HexDigitValue(s[at]);
  int lo = HexDigitValue(s[at + 1]);
  if (hi < 0 || lo < 0) return false;
  *out = static_cast<unsigned char>(hi << 4 | lo);
  return true;
}

bool UuidPrefixEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string CanonicalUuid(const std::array<unsigned char, 16>& bytes) {
  uuid_t u;
  for (size_t i = 0; i < 16; ++i) u[i] = bytes[i];
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

}  // namespace

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

Result<std::string> ParseUUID(std::string_view s) {
  static constexpr size_t kDashed = 36;
  std::array<unsigned char, 16> bytes{};
  switch (s.size()) {
    case kDashed:
      break;
    case kDashed + 9: {
      std::string_view prefix = s.substr(0, 9);
      if (!UuidPrefixEqualFold(prefix, "urn:uuid:")) {
        return Error("invalid urn prefix: " + Quote(prefix));
      }
      s.remove_prefix(9);
      break;
    }
    case kDashed + 2:
      // The brace characters themselves are not checked, as in the usual Go parser.
      s = s.substr(1, kDashed);
      break;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        if (!UuidHexPair(s, 2 * i, &bytes[i])) return Error("invalid UUID format");
      }
      return CanonicalUuid(bytes);
    default:
      return Errorf("invalid UUID length: {}", s.size());
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return Error("invalid UUID format");
  }
  static constexpr std::array<size_t, 16> kOffsets = {0,  2,  4,  6,  9,  11, 14, 16,
                                                      19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; ++i) {
    if (!UuidHexPair(s, kOffsets[i], &bytes[i])) return Error("invalid UUID format");
  }
  return CanonicalUuid(bytes);
}

bool IsValidUUID(std::string_view text) { return ParseUUID(text).ok(); }

}  // namespace rezaza::base

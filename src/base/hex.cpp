#include "base/hex.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace rezaza::base {
namespace {

// Go's %#U of the byte taken as a rune: the character follows when it is printable.
Error InvalidHexByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (!IsPrint(u)) return Errorf("encoding/hex: invalid byte: U+{:04X}", u);
  std::string glyph;
  AppendRune(glyph, u);
  return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, glyph);
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xf];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // Go reports an invalid byte before an odd length when both apply.
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]);
    if (hi < 0) return InvalidHexByte(text[i]);
    int lo = HexDigitValue(text[i + 1]);
    if (lo < 0) return InvalidHexByte(text[i + 1]);
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (i < text.size()) {
    if (HexDigitValue(text[i]) < 0) return InvalidHexByte(text[i]);
    return Error("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace rezaza::base

/*
 * Recognises and strips Unicode white space, decoding rune by rune from whichever end is being
 * trimmed. The result of TrimSpace is a view into the caller's text.
 */
#include "policy/policy_text.h"

#include "base/utf8.h"

namespace rezaza::server::agents::internal {

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    if (d.width == 1 && d.rune == base::kRuneError) break;
    if (!IsUnicodeSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  // Every white-space rune is at most three bytes long; look at the last one to three.
  while (!s.empty()) {
    bool trimmed = false;
    for (std::size_t width = 1; width <= 3 && width <= s.size(); ++width) {
      const std::string_view tail = s.substr(s.size() - width);
      const base::DecodedRune d = base::DecodeRune(tail);
      // The width must equal the tail's length, so a tail starting inside a rune is passed over:
      // for U+3000 (three bytes) the one- and two-byte tails fail and the third matches.
      if (d.width == width && d.rune != base::kRuneError && IsUnicodeSpace(d.rune)) {
        s.remove_suffix(width);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return s;
}

}  // namespace rezaza::server::agents::internal

// UTF-8 decoding and the Unicode "printable" test, with the rules of Go's unicode/utf8 and
// strconv.IsPrint: an invalid or truncated sequence, an overlong form, a surrogate or a value
// above U+10FFFF decodes as U+FFFD of width 1, so a caller always moves forward.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rezaza::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune = kRuneError;
  std::size_t width = 0;  // bytes consumed: 0 only for empty input, 1 for an invalid byte
};

// The first rune of `s`. For an invalid byte: {kRuneError, 1}; for empty input {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s);

// True when `s` is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// Appends the UTF-8 form of `r`; a surrogate or a value above U+10FFFF appends U+FFFD.
void AppendRune(std::string& out, char32_t r);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end inside a
// multi-byte character: a cut that would split one moves back to that character's start.
std::string_view UTF8Prefix(std::string_view s, std::size_t max_bytes);

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
// Spaces other than U+0020, controls, format characters, private use, surrogates and
// unassigned code points are not printable.
bool IsPrint(char32_t r);

}  // namespace rezaza::base

// Hexadecimal text of bytes (Go's encoding/hex).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::base {

// The value of one hex digit of either case, -1 for any other character.
int HexDigitValue(char c);

// Lower-case hex, two digits a byte.
std::string HexEncode(std::string_view bytes);
// Accepts either case. Fails with "encoding/hex: odd length hex string" or
// "encoding/hex: invalid byte: U+0067 'g'".
Result<std::string> HexDecode(std::string_view text);

}  // namespace rezaza::base

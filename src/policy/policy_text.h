// Text helpers of the permission policy beyond base/utf8.h: Go's white-space test and
// trimming and Go's control-character test. Internal to the agent layer and its tests.
// Pure; safe from any thread.
#pragma once

#include <string_view>

namespace rezaza::server::agents::internal {

// Go's unicode.IsSpace.
bool IsUnicodeSpace(char32_t r);
// Go's strings.TrimSpace: `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Go's unicode.IsControl (C0, DEL and C1).
inline bool IsControlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

}  // namespace rezaza::server::agents::internal

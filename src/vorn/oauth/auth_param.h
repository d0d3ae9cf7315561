// The parameters of a bearer challenge (RFC 6750 `WWW-Authenticate`).
#pragma once

#include <string>
#include <string_view>

namespace rezaza::vorn::oauth {

// The value of parameter `name` (compared ignoring ASCII case) in a `WWW-Authenticate`
// value, or "" when it has none. A leading scheme word ("Bearer") is skipped; pairs are
// separated by commas; a quoted value runs to its closing quote (a backslash escapes the
// next character, and \" reads as "), an unclosed one to the end. Runs in time linear in
// the header's length, however many pairs it holds.
std::string ParseAuthParam(std::string_view header, std::string_view name);

}  // namespace rezaza::vorn::oauth

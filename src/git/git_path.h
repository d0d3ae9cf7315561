// Paths as git prints them: a name holding a double quote, a backslash or a control
// character (and, without core.quotePath=false, any byte past ASCII) is written as a
// C-style quoted string.
#pragma once

#include <string>
#include <string_view>

namespace rezaza::git {

// The path a field of git's output names: a field in double quotes has its quotes removed
// and its escapes (\a \b \t \n \v \f \r \" \\ and three-digit octal bytes) undone; any
// other field (or a malformed quoted one) is returned as it stands.
std::string UnquoteGitPath(std::string_view field);

}  // namespace rezaza::git

// Shell-style name patterns with the syntax and results of Go's path/filepath Match and
// Glob: '*' (any run of non-'/' characters), '?' (one non-'/' character), '[...]' classes
// with ranges and '^' negation, '\' escapes. Leading dots are not special.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rezaza::base {

// Kind of the "syntax error in pattern" error (Go's filepath.ErrBadPattern).
inline constexpr std::string_view kBadPatternKind = "BadPattern";

// Whether `name` as a whole matches `pattern`. A malformed pattern fails with
// "syntax error in pattern".
Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

// The paths matching `pattern`, folder by folder in byte order of names (Go's
// filepath.Glob). Unreadable folders are skipped silently; the only error is a malformed
// pattern. A pattern without special characters gives itself when that path exists
// (without following a final symbolic link) and nothing otherwise.
Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace rezaza::base

// Paths of directory-scoped always-allow rules: how a rule directory and a tool's file path
// are expanded, cleaned, resolved through symbolic links and compared. Internal to the
// agent layer and its tests. Safe from any thread; the functions read $HOME and the file
// system (symbolic links) at every call and keep no state.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::server::agents::internal {

// Trims white space, then drops trailing "**", "*" and "/" until nothing changes:
// "/a/b/**" and "/a/b/*" give "/a/b", "~/**" gives "~", "/" and "/**" give "".
std::string trimDirGlob(std::string_view text);

// "~" and "~/..." expanded with $HOME, then the path cleaned lexically. Errors: the home
// directory's error ("$HOME is not defined") and "directory must be an absolute path" for
// a result that does not begin with "/" ("~user/x" is not expanded and fails so).
base::Result<std::string> expandRulePath(std::string_view path);

// `path` (cleaned) with every symbolic link resolved, as the system would follow them
// when opening it. Elements that do not exist (yet) are kept as they stand after the
// resolved part, so a new file is compared through its nearest existing ancestor; a link
// that points to something missing is still followed. Never fails: a path that cannot be
// resolved at all comes back cleaned.
std::string resolvePathForMatch(std::string_view path);

// Some element of `path` is "..". The system resolves ".." after following the link in
// front of it, so "/repo/link/../x" may lie outside /repo although it cleans to /repo/x.
bool hasDotDotElement(std::string_view path);

// `child` lies within `parent` or equals it, compared lexically.
bool isWithin(std::string_view child, std::string_view parent);

}  // namespace rezaza::server::agents::internal

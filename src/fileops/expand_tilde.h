// Path rules for folders the user names (project folders): "~" and "~/..." under the home
// folder, relative paths made absolute.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::fileops {

// "" stays ""; "~" is the home folder; "~/rest" the rest joined to the home folder (cleaned);
// another path not starting with "/" (also "~user/...") is made absolute against the working
// folder and cleaned; a path starting with "/" is returned unchanged. Errors: "failed to get
// home directory: ...", "failed to convert to absolute path: ...".
base::Result<std::string> ExpandTildePath(std::string_view path);

}  // namespace rezaza::fileops

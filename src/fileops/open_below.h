// Opening a path below an open folder without ever following a symbolic link: each element
// is opened relative to the one before it with O_NOFOLLOW, so a link planted anywhere on the
// way (or swapped in after a check) cannot lead the open out of the folder.
//
// Threads: free functions, safe from any thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace rezaza::fileops {

// Kind of the error when an element of the path is a symbolic link.
inline constexpr std::string_view kLinkInPathKind = "LinkInPath";

enum class MissingFolders { kFail, kCreate };

// Opens `rel` below the open folder `dir`. `rel` is a relative path of elements separated by
// "/" (empty elements and "." are skipped; an empty `rel` opens `dir` itself again). Every
// element but the last is opened as a folder; with MissingFolders::kCreate a missing one is
// made (mode 0755) first. The last element is opened with `leaf_flags` (O_NOFOLLOW and
// O_CLOEXEC added). `shown` is the path named in error texts.
// Errors: "open <shown>: <errno text>" as Go words it, with kNotExistKind for a missing
// element; an element that is a symbolic link fails with kind kLinkInPathKind, a ".."
// element with "open <shown>: invalid argument".
base::Result<base::UniqueFd> OpenBelow(int dir, std::string_view rel, int leaf_flags, std::string_view shown,
                                       MissingFolders missing = MissingFolders::kFail);

// OpenBelow of a folder: every element, the last included, must be a folder (or is made
// with MissingFolders::kCreate).
base::Result<base::UniqueFd> OpenFolderBelow(int dir, std::string_view rel, std::string_view shown,
                                             MissingFolders missing = MissingFolders::kFail);

}  // namespace rezaza::fileops

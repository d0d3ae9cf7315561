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

namespace rezaza::fileops {

// Kind of the error when the path leads out of the folder (through "..", an absolute or
// out-pointing symbolic link, or a /proc magic link).
inline constexpr std::string_view kOutsideKind = "OutsideFolder";

// Opens `rel` below the open folder `dir` (an O_PATH descriptor will do) as the kernel's
// RESOLVE_BENEATH resolves it: symbolic links and ".." are followed while every step stays
// below `dir`, and magic links are refused. A step out fails with kind kOutsideKind. `flags`
// are open(2) flags (O_CLOEXEC is added), `mode` the mode of a file that O_CREAT makes.
// Where the kernel has no openat2, the walk of OpenBelow is used instead, which follows no
// link and takes no ".." at all (either counts as a step out; a final link opened with
// O_PATH gives the link itself, which the caller tells apart with fstat).
// Errors: "open <shown>: <errno text>" (kind kNotExistKind for a missing element).
base::Result<base::UniqueFd> OpenBeneath(int dir, std::string_view rel, int flags, std::string_view shown,
                                         unsigned mode = 0);

// Makes OpenBeneath use the walk (as on a kernel without openat2), or openat2 again.
void UseWalkOnlyForTesting(bool on);

// The folder `rel` below `dir`, made (mode 0755) element by element where it is missing;
// each element is opened with OpenBeneath, so a link may lead the way only while it stays
// below `dir`. Errors as OpenBeneath's, and "mkdir <shown>: ..." for a folder that could not
// be made.
base::Result<base::UniqueFd> MakeFoldersBeneath(int dir, std::string_view rel, std::string_view shown);

}  // namespace rezaza::fileops

// File operations of the store that base/files.h does not offer. Errors are
// base::PathError values (base::IsNotExist tells a missing file apart).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::secretstore {

// The folder holding `path`: "." without a slash, "/" for a file in the root.
std::string ParentDir(const std::string& path);

// True for the error of a file that already exists.
bool IsExist(const base::Error& err);

// Both writers flush the file (and its folder entry) to disk before they return.
// Writes `data` to `path` in place: created with `mode` when new, else truncated first.
base::Status WriteFileInPlace(const std::string& path, std::string_view data, unsigned mode);
// Creates `path` with exactly `mode` holding `data`, all at once: the file appears with its
// whole content (written beside it first, then linked), so a concurrent reader never sees
// it empty or partial. `IsExist` of the error when `path` is already there.
base::Status CreateFileExclusive(const std::string& path, std::string_view data, unsigned mode);
// Reads a key file: refuses a symbolic link ("refusing symbolic link"), anything but a
// regular file, and a file owned by another user; a file of another mode is set to `mode`
// first. `*found_mode` is the mode the file had. `base::IsNotExist` of the error when there
// is no file.
base::Result<std::string> ReadKeyFile(const std::string& path, unsigned mode, unsigned* found_mode);
// Removes the file `path`; `base::IsNotExist` of the error when there is none.
base::Status RemoveFile(const std::string& path);

}  // namespace rezaza::secretstore

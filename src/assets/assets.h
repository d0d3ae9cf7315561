// The files compiled into the executable from the assets/ folder: the prebuilt web UI
// (frontend/.output/public/), the splash page (splash/) and templates (templates/).
// Paths are relative to assets/ and use '/'. Read-only; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rezaza::assets {

// The content of the file at `path`, or nullopt when there is none. A leading "/" or
// "./" is ignored; ".." never matches.
std::optional<std::string_view> Lookup(std::string_view path);

// True when `path` names a folder that holds at least one file ("" is the root).
bool IsDir(std::string_view path);

// The names (not paths) of the direct children of `folder`, files and folders, sorted
// and without duplicates. Empty when the folder does not exist.
std::vector<std::string> List(std::string_view folder);

// Every file path, sorted.
std::vector<std::string> AllFiles();

}  // namespace rezaza::assets

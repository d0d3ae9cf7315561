/*
 * Serves files built into the program from a table sorted by path. Lookups, folder tests and
 * listings clean the requested path and then binary-search the table, so all of them depend on its
 * byte order. Folders have no entries of their own; they exist only as prefixes of file paths.
 */
#include "assets/assets.h"

#include <algorithm>
#include <cstring>

#include "assets/asset_index.h"

namespace rezaza::assets {
namespace {

using internal::AssetEntry;
using internal::kAssetCount;
using internal::kAssetEntries;

// Loops because the prefixes can be mixed: "/./css/" becomes "./css/", then "css/", and finally
// "css".
std::string_view Clean(std::string_view path) {
  while (true) {
    if (path.starts_with("/")) {
      path.remove_prefix(1);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else {
      break;
    }
  }
  while (path.ends_with("/")) path.remove_suffix(1);
  return path;
}

const AssetEntry* Begin() { return kAssetEntries; }
const AssetEntry* End() { return kAssetEntries + kAssetCount; }

// First entry whose path is not less than `key`.
const AssetEntry* LowerBound(std::string_view key) {
  return std::lower_bound(Begin(), End(), key, [](const AssetEntry& e, std::string_view k) {
    return std::string_view(e.path) < k;
  });
}

}  // namespace

std::optional<std::string_view> Lookup(std::string_view path) {
  path = Clean(path);
  // Refuses ".." anywhere, even inside a file name.
  if (path.empty() || path.find("..") != std::string_view::npos) return std::nullopt;
  const AssetEntry* it = LowerBound(path);
  if (it == End() || std::string_view(it->path) != path) return std::nullopt;
  // Views the built-in bytes without copying them.
  return std::string_view(it->begin, static_cast<std::size_t>(it->end - it->begin));
}

bool IsDir(std::string_view path) {
  path = Clean(path);
  if (path.empty()) return kAssetCount > 0;
  // The slash keeps "css-old/a.css" from making "css" a folder.
  std::string prefix = std::string(path) + "/";
  const AssetEntry* it = LowerBound(prefix);
  return it != End() && std::string_view(it->path).starts_with(prefix);
}

std::vector<std::string> List(std::string_view folder) {
  folder = Clean(folder);
  std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
  std::vector<std::string> names;
  for (const AssetEntry* it = LowerBound(prefix); it != End(); ++it) {
    std::string_view p(it->path);
    if (!p.starts_with(prefix)) break;
    p.remove_prefix(prefix.size());
    std::string name(p.substr(0, p.find('/')));
    // Sorting puts all files of a subfolder next to each other, so comparing with the last name is
    // enough: "css/a.css", "css/b.css" and "index.html" list as "css" and "index.html".
    if (names.empty() || names.back() != name) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> AllFiles() {
  std::vector<std::string> out;
  out.reserve(kAssetCount);
  for (const AssetEntry* it = Begin(); it != End(); ++it) out.emplace_back(it->path);
  return out;
}

}  // namespace rezaza::assets

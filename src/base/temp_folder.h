// A private folder of the system's temporary folder ("<prefix>XXXXXX", mode 0700, only the
// owner may enter it), removed with its contents when its TempFolder goes; for files that
// another program of ours reads by path and nobody else may see.
//
// Threads: a TempFolder belongs to one owner at a time; it is movable, not copyable.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::base {

class TempFolder {
 public:
  // Errors: "failed to find temporary folder: ...", "failed to create temporary folder: ...".
  static Result<TempFolder> Make(std::string_view prefix);
  TempFolder() = default;
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  // The folder's path; "" for an empty holder.
  const std::string& path() const { return path_; }
  // Writes `data` as a new file `name` in the folder, mode 0600; its path. Errors name the file.
  Result<std::string> WriteFile(std::string_view name, std::string_view data) const;
  // Removes the folder now (also done by the destructor); the holder is then empty.
  void Remove();

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace rezaza::base

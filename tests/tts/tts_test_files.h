// Files the speech tests lay out: model folders, clips and stand-in engines.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace rezaza::tts::testing {

// Writes `content` to `path`, making its folders; `executable` makes it runnable (a script).
inline void PutFile(const std::filesystem::path& path, const std::string& content, bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace rezaza::tts::testing

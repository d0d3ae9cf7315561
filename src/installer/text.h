// Small text helpers shared by the files of this folder.
#pragma once

#include <string_view>

namespace rezaza::installer {

// `s` without leading and trailing white space.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace rezaza::installer

/*
 * Turns a mode into its text and back: ParseMode reads each text that ModeName returns, in any
 * ASCII letter case.
 */
#include "secretstore/mode.h"

#include <string>

namespace rezaza::secretstore {

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kFile:
      return "file";
    case Mode::kKeychain:
      return "keychain";
    case Mode::kAuto:
      break;
  }
  return "auto";
}

ParsedMode ParseMode(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {Mode::kAuto, true};
  // A character other than white space exists here, so the last position is valid: " File\n" has
  // first 1 and last 4, giving 4 characters.
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "auto") return {Mode::kAuto, true};
  if (lower == "file") return {Mode::kFile, true};
  if (lower == "keychain") return {Mode::kKeychain, true};
  return {Mode::kAuto, false};
}

}  // namespace rezaza::secretstore

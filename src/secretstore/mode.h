// Secret-store modes: where the program's long-lived keys are kept.
#pragma once

#include <string_view>

namespace rezaza::secretstore {

// "auto" (the default: the keychain only when the running build protects its items),
// "file" or "keychain".
enum class Mode { kAuto, kFile, kKeychain };

// The mode's text: "auto", "file" or "keychain".
std::string_view ModeName(Mode mode);

struct ParsedMode {
  Mode mode = Mode::kAuto;
  bool valid = true;
};

// Trims white space and lower-cases `text`. Empty gives auto (valid); "auto", "file" and
// "keychain" give themselves (valid); anything else gives auto, not valid.
ParsedMode ParseMode(std::string_view text);

}  // namespace rezaza::secretstore

// The desktop application's environment switches.
#pragma once

#include <cstdlib>
#include <string_view>

namespace rezaza::desktop {

// A switch is on only when its value is exactly "1" ("true" is off).
inline bool SwitchOn(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace rezaza::desktop

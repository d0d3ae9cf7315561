// The program entry: decides between the command-line face and the desktop application.
#pragma once

#include <span>
#include <string_view>

namespace rezaza::desktop {

// Runs the program with `args` (without the program name) and returns the exit status.
int RunMain(std::span<const std::string_view> args);

}  // namespace rezaza::desktop

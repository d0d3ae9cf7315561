// The path prefix under which the desktop window shell serves its runtime (its script and its
// calls) on the page's own origin. The desktop bridge routes "/__desktop" and this prefix; the
// desktop's page-path guard and the splash page use it; neither is reachable through the
// remote-access tunnel.
#pragma once

#include <string_view>

namespace rezaza::server {

inline constexpr std::string_view kShellRuntimePath = "/__shell";

}  // namespace rezaza::server

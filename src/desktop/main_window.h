// The main window's options with its remembered geometry, and the application menu.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/shell/shell.h"
#include "desktop/window_state.h"

namespace rezaza::desktop {

inline constexpr std::string_view kMainWindowName = "main";
inline constexpr std::string_view kMainWindowTitle = "Rezaza — AI Agent Control Center";
inline constexpr int kMainWindowWidth = 1280;
inline constexpr int kMainWindowHeight = 800;
// The splash page's #0a0a1a.
inline constexpr shell::Colour kMainWindowBackground{.red = 10, .green = 10, .blue = 26, .alpha = 255};

// 1280 by 800 centred, at least 900 by 600; a valid `saved` geometry gives its size, its
// maximised state and, when it still lies on one of `monitors`, its position (else the
// window is centred). Closing, geometry and the script are the caller's to add.
shell::WindowOptions MainWindowOptions(const std::optional<WindowState>& saved,
                                       const std::vector<shell::Rect>& monitors);

// "Rezaza" (About, "Settings…" on Ctrl+, opening "/settings", Quit), then Edit, View and
// Window with the shell's standard items.
std::vector<shell::Submenu> AppMenu(std::function<void(std::string_view path)> open_path);

}  // namespace rezaza::desktop

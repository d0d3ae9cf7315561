#include "desktop/main_window.h"

#include <string>
#include <utility>

namespace rezaza::desktop {

shell::WindowOptions MainWindowOptions(const std::optional<WindowState>& saved,
                                       const std::vector<shell::Rect>& monitors) {
  shell::WindowOptions o;
  o.name = std::string(kMainWindowName);
  o.title = std::string(kMainWindowTitle);
  o.width = kMainWindowWidth;
  o.height = kMainWindowHeight;
  o.min_width = kMinWindowWidth;
  o.min_height = kMinWindowHeight;
  o.background = kMainWindowBackground;
  if (saved && ValidWindowState(*saved)) {
    o.width = saved->width;
    o.height = saved->height;
    o.maximised = saved->maximised;
    std::vector<ScreenArea> areas;
    for (const shell::Rect& m : monitors) areas.push_back({m.x, m.y, m.width, m.height});
    // A position on a screen that was unplugged would put the window out of reach.
    if (ReachableOnScreen(*saved, areas)) {
      o.x = saved->x;
      o.y = saved->y;
    }
  }
  return o;
}

std::vector<shell::Submenu> AppMenu(std::function<void(std::string_view path)> open_path) {
  using shell::MenuItem;
  using shell::MenuRole;
  const MenuItem separator{.role = MenuRole::kSeparator};
  return {
      {"Rezaza",
       {
           {.role = MenuRole::kAbout},
           separator,
           {.label = "Settings…",
            .accelerator = "CmdOrCtrl+,",
            .on_click = [open_path = std::move(open_path)] { open_path("/settings"); }},
           separator,
           {.role = MenuRole::kQuit},
       }},
      {"Edit",
       {{.role = MenuRole::kCut},
        {.role = MenuRole::kCopy},
        {.role = MenuRole::kPaste},
        separator,
        {.role = MenuRole::kSelectAll}}},
      {"View", {{.role = MenuRole::kReload}, {.role = MenuRole::kFullScreen}}},
      {"Window", {{.role = MenuRole::kMinimise}, {.role = MenuRole::kZoom}}},
  };
}

}  // namespace rezaza::desktop

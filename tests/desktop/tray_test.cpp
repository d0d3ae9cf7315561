// The main window's options, the application menu and the tray menu, over the in-memory shell.
#include "desktop/tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_log.h"
#include "desktop/main_window.h"
#include "desktop/shell/fake_shell.h"
#include "updater/updater.h"

namespace rezaza::desktop {
namespace {

using namespace std::chrono_literals;

TEST(MainWindowOptionsTest, DefaultsAndSavedGeometry) {
  // Two screens side by side: the second covers x from 1920 to 4479. A saved x of 2000 lies on it
  // and is kept, while 5000 lies beyond both, so that case loses its position but keeps its size
  // and its maximised flag.
  const std::vector<shell::Rect> screens = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  struct Case {
    std::string name;
    // nullopt stands for no saved state, which gives the default size of 1280 by 800. In the
    // undersized case the width of 899 is one below the minimum of 900, and the whole state is
    // dropped, the maximised flag with it, not just the width.
    std::optional<WindowState> saved;
    std::vector<shell::Rect> monitors;
    int width, height;
    // Empty values mean that the options name no position at all, which is different from 0, a
    // real coordinate.
    std::optional<int> x, y;
    bool maximised;
  };
  for (const Case& c : std::vector<Case>{
           {"no file", std::nullopt, screens, 1280, 800, std::nullopt, std::nullopt, false},
           {"saved", WindowState{2000, 100, 1400, 900, false}, screens, 1400, 900, 2000, 100, false},
           {"saved maximised", WindowState{10, 20, 1000, 700, true}, screens, 1000, 700, 10, 20, true},
           {"screen unplugged", WindowState{5000, 100, 1400, 900, true}, screens, 1400, 900, std::nullopt, std::nullopt,
            true},
           {"undersized", WindowState{10, 20, 899, 700, true}, screens, 1280, 800, std::nullopt, std::nullopt, false},
       }) {
    SCOPED_TRACE(c.name);
    const shell::WindowOptions o = MainWindowOptions(c.saved, c.monitors);
    EXPECT_EQ(o.name, "main");
    EXPECT_EQ(o.title, "Rezaza — AI Agent Control Center");
    EXPECT_EQ(o.min_width, 900);
    EXPECT_EQ(o.min_height, 600);
    ASSERT_TRUE(o.background.has_value());
    // 10, 10, 26 is #0a0a1a, the colour the splash page is also checked for, so the two have to
    // change together.
    EXPECT_EQ(std::vector<int>({o.background->red, o.background->green, o.background->blue, o.background->alpha}),
              std::vector<int>({10, 10, 26, 255}));
    EXPECT_EQ(o.width, c.width);
    EXPECT_EQ(o.height, c.height);
    EXPECT_EQ(o.x, c.x);
    EXPECT_EQ(o.y, c.y);
    EXPECT_EQ(o.maximised, c.maximised);
  }
}

TEST(AppMenuTest, RezazaEditViewWindow) {
  std::vector<std::string> opened;
  // The path arrives as a view, so the callback stores a copy of its own.
  const std::vector<shell::Submenu> menu = AppMenu([&](std::string_view p) { opened.emplace_back(p); });
  std::vector<std::string> titles;
  for (const auto& sub : menu) titles.push_back(sub.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Rezaza", "Edit", "View", "Window"}));
  using shell::MenuRole;
  std::vector<MenuRole> roles;
  for (const auto& item : menu[0].items) roles.push_back(item.role);
  // The order counts as much as the content. kCustom is the one entry here that brings its own
  // click code; it sits at index 2, which the lines below rely on.
  EXPECT_EQ(roles, (std::vector<MenuRole>{MenuRole::kAbout, MenuRole::kSeparator, MenuRole::kCustom,
                                          MenuRole::kSeparator, MenuRole::kQuit}));
  const shell::MenuItem& settings = menu[0].items[2];
  EXPECT_EQ(settings.label, "Settings…");
  EXPECT_EQ(settings.accelerator, "CmdOrCtrl+,");
  settings.on_click();
  EXPECT_EQ(opened, (std::vector<std::string>{"/settings"}));
  // The same vector is used for the second menu, so the roles of the first have to go.
  roles.clear();
  for (const auto& item : menu[1].items) roles.push_back(item.role);
  EXPECT_EQ(roles, (std::vector<MenuRole>{MenuRole::kCut, MenuRole::kCopy, MenuRole::kPaste, MenuRole::kSeparator,
                                          MenuRole::kSelectAll}));
}

class TrayTest : public ::testing::Test {
 protected:
  // Builds a new window and a tray over the fixture's app, recording the opened paths instead of
  // loading pages. A null updater gives the menu without its update entry. The caller owns the
  // tray, which must end before the fixture does, because its callback captures this.
  std::unique_ptr<DesktopTray> Setup(updater::Updater* updater) {
    window_ = app_.NewWindow({});
    return SetupTray({
        .app = &app_,
        .window = window_,
        .open_path =
            [this](std::string_view p) {
              std::lock_guard lock(mu_);
              opened_.emplace_back(p);
            },
        .updater = updater,
        .notify = [](std::string_view, std::string_view) {},
    });
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  shell::FakeApp app_{{}};
  shell::Window* window_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> opened_;
};

TEST_F(TrayTest, MenuInOrderWithAndWithoutAnUpdater) {
  const std::vector<std::string> without = {"Show Rezaza",
                                            "-",
                                            "Agents",
                                            "Skills Manager",
                                            "-",
                                            "Remote access: Off",
                                            "Copy public URL",
                                            "Remote access settings…",
                                            "-",
                                            "Quit Rezaza"};
  {
    // The inner scope ends this tray before the next Setup, so the two menus never exist together.
    auto tray = Setup(nullptr);
    EXPECT_EQ(app_.tray()->Labels(), without);
    EXPECT_EQ(app_.tray()->options().tooltip, "Rezaza — AI Agent Control Center");
    EXPECT_TRUE(app_.tray()->options().icon_png.starts_with("\x89PNG"));
    // Find is given only part of the label. The colon matters, as it tells "Remote access: Off"
    // from "Remote access settings…".
    EXPECT_EQ(app_.tray()->Find("Remote access:")->kind(), shell::TrayItemKind::kCheck);
    EXPECT_FALSE(app_.tray()->Find("Remote access:")->enabled());
    EXPECT_FALSE(app_.tray()->Find("Copy public URL")->enabled());
  }
  // Declared before the tray, so it outlives it: Setup passes on only a raw pointer.
  auto updater = updater::NewUpdater(Log);
  auto tray = Setup(updater.get());
  std::vector<std::string> with = without;
  // end() - 1 is "Quit Rezaza", so the pair lands between the separator already there and the quit
  // entry, and the menu ends with "-", "Check for Updates…", "-", "Quit Rezaza".
  with.insert(with.end() - 1, {"Check for Updates…", "-"});
  EXPECT_EQ(app_.tray()->Labels(), with);
}

TEST_F(TrayTest, ItemsOpenPagesShowTheWindowAndQuit) {
  auto tray = Setup(nullptr);
  app_.tray()->Find("Agents")->Click();
  app_.tray()->Find("Skills Manager")->Click();
  app_.tray()->Find("Remote access settings")->Click();
  // Read without waiting, so a click has to call open_path before it returns. The last path
  // carries a fragment, which must survive unchanged.
  EXPECT_EQ(Opened(), (std::vector<std::string>{"/agents", "/skills", "/settings#access"}));
  app_.tray()->Find("Show Rezaza")->Click();
  // The window is shown before it is focused. The log holds nothing else, so the three page items
  // above made no call of their own that it records.
  EXPECT_EQ(app_.window()->Log(), (std::vector<std::string>{"show", "focus"}));

  // Run blocks until the app quits, so it needs a thread of its own while the test clicks.
  std::thread run([&] { (void)app_.Run(); });
  // Wait until the loop is running, so that the quit below has a loop to end.
  ASSERT_TRUE(app_.WaitRunning(5s));
  app_.tray()->Find("Quit Rezaza")->Click();
  run.join();  // the quit flow ended the main loop
}

}  // namespace
}  // namespace rezaza::desktop

// The GTK shell in this process, its main loop on the test's main thread: closing the window,
// the tray's menu as its indicator holds it, the clipboard, and a main loop that stays
// answering while the tunnel takes its time to stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_log.h"
#include "desktop/scripted_remote_access.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/tray.h"
#include "testing/eventually.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"
#include "updater/updater.h"

namespace rezaza::desktop::shell {
namespace {

using namespace std::chrono_literals;
using rezaza::testing::Eventually;
using testing_desktop::Of;
using testing_desktop::ScriptedAccess;

std::vector<std::string> Labels(const std::vector<TrayEntryForTesting>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.label);
  return out;
}

class TrayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
    ::chmod(runtime_.str().c_str(), 0700);
    ASSERT_NO_FATAL_FAILURE(StartApp());
  }

  // Makes a fresh application (with an id of its own) the test's app_.
  void StartApp() {
    static int n = 0;
    auto app = NewGtkApp({.name = "Rezaza",
                          .description = "Rezaza — AI Agent Control Center",
                          .id = "test.rezaza.gtk" + std::to_string(::getpid()) + "." + std::to_string(++n),
                          .should_quit = [this] {
                            quitting_.store(true);
                            return true;
                          }});
    ASSERT_TRUE(app.ok()) << app.error().message();
    ASSERT_NE(*app, nullptr);
    app_ = std::move(*app);
  }

  // Runs the main loop on this thread while `driver` plays the user on another, then quits.
  void RunWith(const std::function<void()>& driver) {
    std::thread user([&] {
      driver();
      app_->Quit();
    });
    RZ_EXPECT_OK(app_->Run());
    user.join();
  }

  std::unique_ptr<DesktopTray> MakeTray(Window* window, updater::Updater* updater) {
    return SetupTray({.app = app_.get(),
                      .window = window,
                      .open_path =
                          [this](std::string_view p) {
                            std::lock_guard lock(mu_);
                            opened_.emplace_back(p);
                          },
                      .updater = updater,
                      .notify = [](std::string_view, std::string_view) {}});
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  TrayEntryForTesting Entry(std::string_view label) {
    for (const auto& e : TrayMenuForTesting(*app_)) {
      if (e.label.starts_with(label)) return e;
    }
    return {.label = "<missing>"};
  }

  rezaza::testing::TempDir runtime_;
  rezaza::testing::ScopedEnv xdg_{"XDG_RUNTIME_DIR", runtime_.str()};
  std::atomic<bool> quitting_{false};
  std::unique_ptr<App> app_;
  std::mutex mu_;
  std::vector<std::string> opened_;
};

TEST_F(TrayWindowTest, ClosingHidesUntilQuittingHasBegun) {
  Window* window = nullptr;
  WindowOptions o{.title = "main"};
  // The desktop run's rule: a close before quitting hides the window and is cancelled.
  o.on_close = [&] {
    if (quitting_.load()) return true;
    window->Hide();
    return false;
  };
  window = app_->NewWindow(std::move(o));
  RunWith([&] {
    ASSERT_TRUE(Eventually([&] { return WindowVisibleForTesting(*app_); }));
    CloseWindowForTesting(*app_);
    ASSERT_TRUE(Eventually([&] { return !WindowVisibleForTesting(*app_); }));
    EXPECT_TRUE(WindowAliveForTesting(*app_));
    EXPECT_TRUE(MainLoopAnswersForTesting()) << "the application ended with its window";
    window->Show();
    ASSERT_TRUE(Eventually([&] { return WindowVisibleForTesting(*app_); }));

    quitting_.store(true);
    CloseWindowForTesting(*app_);
    EXPECT_TRUE(Eventually([&] { return !WindowAliveForTesting(*app_); })) << "the close was cancelled";
  });
}

TEST_F(TrayWindowTest, TrayMenuThroughTheIndicator) {
  Window* window = app_->NewWindow({.title = "main"});
  std::unique_ptr<DesktopTray> tray = MakeTray(window, nullptr);
  RunWith([&] {
    // No updater: no update item and no separator for it.
    EXPECT_EQ(Labels(TrayMenuForTesting(*app_)),
              (std::vector<std::string>{"Show Rezaza", "-", "Agents", "Skills Manager", "-", "Remote access: Off",
                                        "Copy public URL", "Remote access settings…", "-", "Quit Rezaza"}));
    EXPECT_FALSE(Entry("Remote access:").enabled);
    EXPECT_FALSE(Entry("Copy public URL").enabled);
    EXPECT_FALSE(ActivateTrayItemForTesting(*app_, "Copy public URL")) << "a disabled item was clicked";

    EXPECT_TRUE(ActivateTrayItemForTesting(*app_, "Agents"));
    EXPECT_TRUE(ActivateTrayItemForTesting(*app_, "Skills Manager"));
    EXPECT_TRUE(ActivateTrayItemForTesting(*app_, "Remote access settings"));
    EXPECT_EQ(Opened(), (std::vector<std::string>{"/agents", "/skills", "/settings#access"}));
  });
  tray.reset();
}

TEST_F(TrayWindowTest, UpdateItemWithAnUpdater) {
  Window* window = app_->NewWindow({.title = "main"});
  auto updater = updater::NewUpdater(Log);
  std::unique_ptr<DesktopTray> tray = MakeTray(window, updater.get());
  RunWith([&] {
    const std::vector<std::string> labels = Labels(TrayMenuForTesting(*app_));
    ASSERT_GE(labels.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(labels.end() - 3, labels.end()),
              (std::vector<std::string>{"Check for Updates…", "-", "Quit Rezaza"}));
  });
  tray.reset();
}

TEST_F(TrayWindowTest, CopyAndASlowStopLeaveTheMainLoopAnswering) {
  Window* window = app_->NewWindow({.title = "main"});
  std::unique_ptr<DesktopTray> tray = MakeTray(window, nullptr);
  auto access = std::make_shared<ScriptedAccess>();
  access->SetStatus(Of("connected", "https://calm-heron.example", "", /*running=*/true));
  RunWith([&] {
    tray->remote().Attach(access);
    ASSERT_TRUE(Eventually([&] { return Entry("Copy public URL").enabled; }));
    const TrayEntryForTesting toggle = Entry("Remote access:");
    EXPECT_EQ(toggle.label, "Remote access: On");
    EXPECT_TRUE(toggle.checked);
    EXPECT_TRUE(toggle.enabled);

    EXPECT_TRUE(ActivateTrayItemForTesting(*app_, "Copy public URL"));
    EXPECT_TRUE(Eventually([] { return ClipboardTextForTesting() == "https://calm-heron.example"; }))
        << ClipboardTextForTesting();

    // Stop takes its time, as the tunnel task's 10 s do.
    access->HoldStop(true);
    const auto clicked = std::chrono::steady_clock::now();
    EXPECT_TRUE(ActivateTrayItemForTesting(*app_, "Remote access:"));
    ASSERT_TRUE(access->WaitStopEntered());
    EXPECT_TRUE(MainLoopAnswersForTesting());
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, 2s) << "the main loop waited for Stop";
    // The click did not untick the switch by itself: the tunnel's statuses decide.
    EXPECT_TRUE(Entry("Remote access:").checked);
    access->Push(Of("disconnected"));
    access->HoldStop(false);
    EXPECT_TRUE(Eventually([&] { return Entry("Remote access:").label == "Remote access: Off"; }));
    EXPECT_FALSE(Entry("Remote access:").checked);
    EXPECT_FALSE(Entry("Copy public URL").enabled);
  });
  tray.reset();
}

TEST_F(TrayWindowTest, ADialogAskedForAfterTheMainLoopEndedDoesNotHang) {
  app_->NewWindow({.title = "main"});
  RunWith([] {});
  // As an update check that finishes after the user quit: its dialog is dropped.
  std::atomic<bool> returned{false};
  std::thread late([&] {
    app_->ShowMessage({.title = "Update available", .message = "late"});
    returned.store(true);
  });
  EXPECT_TRUE(Eventually([&] { return returned.load(); }));
  late.join();
}

TEST_F(TrayWindowTest, TheWindowOpensAtItsGeometryAndReportsIt) {
  std::mutex mu;
  std::vector<WindowGeometry> seen;
  WindowOptions o{.title = "main", .width = 1000, .height = 700, .min_width = 900, .min_height = 600};
  o.x = 50;
  o.y = 60;
  o.on_geometry = [&](const WindowGeometry& g) {
    std::lock_guard lock(mu);
    seen.push_back(g);
  };
  app_->NewWindow(std::move(o));
  EXPECT_FALSE(app_->Monitors().empty());
  RunWith([&] {
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return !seen.empty() && seen.back().bounds.width == 1000 && seen.back().bounds.height == 700 &&
             seen.back().bounds.x == 50 && seen.back().bounds.y == 60;
    }));
  });
  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen.back().maximised);
}

TEST_F(TrayWindowTest, AWindowEndsWithItsApplication) {
  // The first application ends before its main loop ever ran, so its windows' first events
  // (the configure after each move) are still to come when the next application's loop runs.
  auto late_reports = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i) {
    WindowOptions first{.title = "first", .width = 400, .height = 300};
    first.x = 10 * i;
    first.y = 20 * i;
    first.on_geometry = [late_reports](const WindowGeometry&) { late_reports->fetch_add(1); };
    app_->NewWindow(std::move(first));
  }
  app_.reset();
  ASSERT_NO_FATAL_FAILURE(StartApp());

  auto reported = std::make_shared<std::atomic<bool>>(false);
  WindowOptions second{.title = "second", .width = 400, .height = 300};
  second.x = 30;
  second.y = 40;
  second.on_geometry = [reported](const WindowGeometry&) { reported->store(true); };
  app_->NewWindow(std::move(second));
  RunWith([&] {
    // The display answers in order: once the new window has reported, whatever was due to the
    // old ones has been handed out.
    EXPECT_TRUE(Eventually([&] { return reported->load(); }));
    EXPECT_TRUE(MainLoopAnswersForTesting());
  });
  EXPECT_EQ(late_reports->load(), 0) << "a window outlived its application and reported to it";
}

}  // namespace
}  // namespace rezaza::desktop::shell

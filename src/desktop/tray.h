// The tray icon and its menu: "Show Rezaza", "Agents", "Skills Manager", the remote-access
// items (remote_tray.h), "Check for Updates…" when there is an updater, and "Quit Rezaza".
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/task_set.h"
#include "desktop/remote_tray.h"
#include "desktop/shell/shell.h"

namespace rezaza::updater {
class Updater;
}

namespace rezaza::desktop {

inline constexpr std::string_view kTrayTooltip = "Rezaza — AI Agent Control Center";
inline constexpr std::string_view kTrayIconAsset = "splash/tray.png";
inline constexpr std::string_view kCheckForUpdatesLabel = "Check for Updates…";

struct TrayDeps {
  shell::App* app = nullptr;
  shell::Window* window = nullptr;
  std::function<void(std::string_view path)> open_path;
  updater::Updater* updater = nullptr;  // none: no update item
  std::function<void(std::string_view title, std::string_view body)> notify;
};

// The tray and what its items need; the application, the window and the updater outlive it.
// Threads: made on the main thread; remote() is safe from any thread.
class DesktopTray {
 public:
  ~DesktopTray();
  RemoteTray& remote() { return *remote_; }
  // Stops the remote-access part and joins a running update check. Idempotent.
  void Close();

 private:
  friend std::unique_ptr<DesktopTray> SetupTray(TrayDeps deps);
  class Items;

  TrayDeps deps_;
  std::unique_ptr<Items> items_;
  // One interactive update check at a time; a click while one runs is dropped.
  base::TaskSet checks_{1};
  std::unique_ptr<RemoteTray> remote_;  // Last: its tasks end first.
};

// Builds the tray on the main thread.
std::unique_ptr<DesktopTray> SetupTray(TrayDeps deps);

}  // namespace rezaza::desktop

// The desktop window shell: the application object with its main loop, the web-view windows,
// the services bound to the page, the asset handler of the shell's own origin, dialogs,
// opening addresses with the system's handler, and desktop notifications. The desktop
// start-up is written against these interfaces; gtk_shell.h implements them on GTK 3 and
// WebKitGTK, fake_shell.h in memory for logic tests.
//
// What enters from outside: runtime calls of the page (through the asset handler, see
// runtime.h) and the arguments a second copy of the program hands over through the
// single-instance lock.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/http/request.h"

namespace rezaza::desktop::shell {

// The marker word of this shell: the value of the desktop marker cookie and what the page's
// desktop check looks for.
inline constexpr std::string_view kMarkerWord = "gtk";

// Answers one request for the shell's assets or runtime. It runs on whichever thread serves
// the request (an HTTP server thread, a shell worker), never on the main loop's thread, so it
// may wait for the main loop.
using AssetHandler = std::function<void(const platform::http::Request& request, platform::http::Response& response)>;

// Where the shell's asset-and-runtime handler is served beside the shell's own origin. The
// shell calls ServeAssets once while the application is created.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Status ServeAssets(AssetHandler handler) = 0;
};

// One method of a bound service: the call's JSON argument array in, the JSON text of the
// result out (an empty text for no result). An error fails the page's call with its text.
using Method = std::function<base::Result<std::string>(const nlohmann::json& args)>;

// A service bound to the page: the page calls "<name>" + "." + method name.
struct BoundService {
  std::string name;
  std::vector<std::pair<std::string, Method>> methods;
};

enum class DialogStyle { kInfo, kWarning, kError };

struct MessageDialog {
  DialogStyle style = DialogStyle::kInfo;
  std::string title;
  std::string message;
};

struct FolderDialog {
  std::string title;
  bool can_create_folders = true;
};

// A web-view window. Every operation is safe from any thread: it is handed to the main loop
// and does not wait.
class Window {
 public:
  virtual ~Window() = default;
  virtual void Navigate(std::string url) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Focus() = 0;
  // Un-minimises the window.
  virtual void Restore() = 0;
};

// An area in the shell's screen coordinates.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where a window is and whether it is maximised, as a move, resize or state change left it.
struct WindowGeometry {
  Rect bounds;
  bool maximised = false;
};

// What a menu item does: kCustom runs on_click; the others are the shell's standard items
// (labels and shortcuts of their own; About shows the application's name and description,
// the editing items act on the window's web view).
enum class MenuRole {
  kCustom,
  kSeparator,
  kAbout,
  kQuit,
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
  kReload,
  kFullScreen,
  kMinimise,
  kZoom,
};

struct MenuItem {
  MenuRole role = MenuRole::kCustom;
  std::string label;  // kCustom only
  // kCustom only: "CmdOrCtrl+" (Control here) and one key, e.g. "CmdOrCtrl+,".
  std::string accelerator;
  // kCustom only; runs on the main thread.
  std::function<void()> on_click;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

struct Colour {
  int red = 255;
  int green = 255;
  int blue = 255;
  int alpha = 255;
};

struct WindowOptions {
  // The window's name for the shell (its role for the window manager).
  std::string name;
  std::string title;
  int width = 1280;
  int height = 820;
  int min_width = 0;
  int min_height = 0;
  // The top-left corner; none: centred on the screen.
  std::optional<int> x;
  std::optional<int> y;
  bool maximised = false;
  // Painted behind the page while it loads.
  std::optional<Colour> background;
  // The window's menu bar; empty: none.
  std::vector<Submenu> menu;
  // Runs at document start in every page the window loads.
  std::string injected_script;
  // Asked on the main thread when the user closes the window: true lets it close, false
  // hides it instead. Absent: the window closes.
  std::function<bool()> on_close;
  // After every move, resize or change of the maximised state, on the main thread.
  std::function<void(const WindowGeometry&)> on_geometry;
};

// One item of the tray's menu. Setters are safe from any thread; they are handed to the main
// loop and do not wait.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual void SetLabel(std::string label) = 0;
  virtual void SetEnabled(bool enabled) = 0;
  // Check items only; never runs the item's click.
  virtual void SetChecked(bool checked) = 0;
};

enum class TrayItemKind { kPlain, kCheck };

// The tray icon with its menu, built item by item in order on the main thread.
class Tray {
 public:
  virtual ~Tray() = default;
  // `on_click` runs on the main thread. The item lives as long as the tray.
  virtual TrayItem* AddItem(std::string label, TrayItemKind kind, std::function<void()> on_click) = 0;
  virtual void AddSeparator() = 0;
};

struct TrayOptions {
  // The icon as PNG bytes.
  std::string icon_png;
  std::string tooltip;
};

struct AppOptions {
  std::string name;
  std::string description;
  // Keys the single-instance lock.
  std::string id;
  // The program's arguments (without its name): what a second copy hands the running one.
  std::vector<std::string> args;
  std::vector<BoundService> services;
  // The application's own assets; the shell adds its runtime in front (runtime.h).
  AssetHandler assets;
  // Also handed the asset-and-runtime handler; may be null.
  Transport* transport = nullptr;
  // The arguments of a second copy of the program, on the main thread.
  std::function<void(std::vector<std::string> args)> on_second_launch;
  // Asked before every quit (menu, keyboard, signals, Quit()); false keeps running.
  std::function<bool()> should_quit;
  // Runs once the quit was agreed, before Run returns.
  std::function<void()> on_shutdown;
  // Every raw message the page posts to the shell's message handler.
  std::function<void(std::string_view message)> on_raw_message;
};

// The application. Threading: NewWindow, Run and the destructor (which ends the windows and
// the tray with it) belong to the main thread; every other operation is safe from any thread
// other than the main loop's, and those that show something wait until the main loop has
// done it.
class App {
 public:
  virtual ~App() = default;
  // The address of the shell's own origin whose "/" the asset handler answers.
  virtual std::string StartURL() const = 0;
  // The window lives as long as the application.
  virtual Window* NewWindow(WindowOptions options) = 0;
  // Runs the main loop until the application quits; on_shutdown has run when it returns.
  virtual base::Status Run() = 0;
  // Asks to quit (should_quit decides); does not wait.
  virtual void Quit() = 0;
  // Sends the page of every window the application event `name` with `json_data` (JSON).
  virtual void EmitEvent(std::string name, std::string json_data) = 0;
  virtual void ShowMessage(const MessageDialog& dialog) = 0;
  // The chosen folder's path, or "" when the picker was cancelled.
  virtual base::Result<std::string> SelectFolder(const FolderDialog& dialog) = 0;
  // Starts the system's handler for `url` and does not wait for it; the failure to start it.
  virtual base::Status OpenURL(std::string_view url) = 0;
  // The monitors' areas (main thread only); empty when the shell cannot tell.
  virtual std::vector<Rect> Monitors() = 0;
  // The tray icon (main thread only); it lives as long as the application.
  virtual Tray* NewTray(TrayOptions options) = 0;
  // Puts `text` on the system clipboard; does not wait.
  virtual void SetClipboardText(std::string text) = 0;
};

// Desktop notifications. Safe from any thread.
class Notifications {
 public:
  virtual ~Notifications() = default;
  // False when nothing can show notifications (no notification server).
  virtual bool Available() = 0;
  virtual base::Result<bool> Authorized() = 0;
  // Whether permission was given; the request's own failure as an error.
  virtual base::Result<bool> RequestAuthorization() = 0;
  virtual base::Status Send(std::string_view id, std::string_view title, std::string_view body) = 0;
};

}  // namespace rezaza::desktop::shell

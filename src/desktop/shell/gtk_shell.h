// The window shell on GTK 3 and WebKitGTK, with libnotify for notifications.
//
// The shell's own origin is the URI scheme kShellScheme (secure, CORS-enabled), answered by
// the asset-and-runtime handler; its "/" is StartURL(). Page calls of that origin run on the
// blocking executor, at most kMaxShellRequests at a time (more answer 503). Raw messages reach
// on_raw_message through the script message handler "external"; the injected script runs at
// document start in every frame. Ctrl+Q, SIGINT and SIGTERM ask should_quit like Quit().
// One copy per user through SingleInstance: a second copy hands its arguments over.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "desktop/shell/shell.h"

namespace rezaza::desktop::shell {

inline constexpr std::string_view kShellScheme = "rezaza-shell";
inline constexpr std::size_t kMaxShellRequests = 32;

// Opens the display and takes the single-instance lock. Null (and no error) when a running
// copy took `options.args` over. Errors: "cannot open the display", the lock's.
base::Result<std::unique_ptr<App>> NewGtkApp(AppOptions options);

// Notifications through the session's notification server; `app_name` names the sender.
std::unique_ptr<Notifications> NewGtkNotifications(std::string app_name);

// Test seam: while set, every dialog the GTK shell shows is answered by `answer` (called on
// the main thread with the dialog's title) instead of a person: accept or cancel, and for a
// folder picker the folder to choose.
struct DialogAnswer {
  bool accept = true;
  std::string folder;
};
void AnswerDialogsForTesting(std::function<DialogAnswer(std::string_view title)> answer);

// Test seams over a GTK application while its main loop runs, called from another thread;
// each waits for the main loop.
struct TrayEntryForTesting {
  std::string label;  // "-" for a separator
  bool enabled = true;
  bool checked = false;
};
// The menu the tray's indicator holds, in order.
std::vector<TrayEntryForTesting> TrayMenuForTesting(App& app);
// Activates the enabled tray item whose label starts with `label`, as a click does; false
// when there is none.
bool ActivateTrayItemForTesting(App& app, std::string_view label);
// The system clipboard's text.
std::string ClipboardTextForTesting();
// The first window: shown; not yet destroyed; closed as its close button does.
bool WindowVisibleForTesting(App& app);
bool WindowAliveForTesting(App& app);
void CloseWindowForTesting(App& app);
// True once the main loop ran a function handed to it.
bool MainLoopAnswersForTesting();

}  // namespace rezaza::desktop::shell

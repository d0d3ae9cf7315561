// The desktop service: what the page in the desktop window asks of the native side, bound to
// the page under the name kDesktopServiceName: UpdateState, CheckForUpdates, InstallUpdate,
// SelectFolder, OpenExternal and Notify.
//
// Threads: every method is safe from any thread except the shell's main loop (the dialogs wait
// for it); calls may run at the same time. The service keeps no state of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "desktop/shell/shell.h"
#include "updater/updater.h"

namespace rezaza::desktop {

inline constexpr std::string_view kDesktopServiceName = "DesktopService";
inline constexpr std::string_view kNotificationServiceName = "NotificationService";
inline constexpr std::chrono::seconds kUpdateCheckLimit{30};
inline constexpr std::size_t kNotifyTitleBytes = 256;
inline constexpr std::size_t kNotifyBodyBytes = 2048;

// `text` cut to at most `max` bytes without splitting a UTF-8 character.
std::string_view CutUTF8(std::string_view text, std::size_t max);

class DesktopService {
 public:
  // Either pointer may be null (no notifications, updates disabled); both outlive the service.
  DesktopService(shell::Notifications* notifications, updater::Updater* updater)
      : notifications_(notifications), updater_(updater) {}

  // Set once the application exists; until then dialogs and installs have no shell.
  void SetApp(shell::App* app) { app_.store(app); }

  // The updater's state; without one, phase "idle" and nothing else.
  updater::UpdateInfo UpdateState() const;
  // The updater's check under kUpdateCheckLimit; without one, the idle state and "updates are
  // disabled".
  std::pair<updater::UpdateInfo, base::Status> CheckForUpdates() const;
  // Installs the update found, then quits the application; "updates are disabled" without an
  // updater. Returns once the bundle is swapped (or the installation failed).
  base::Status InstallUpdate() const;
  // The folder chosen in the picker, or "" when it was cancelled.
  base::Result<std::string> SelectFolder() const;
  // Opens an http(s) URL with a host, or a mailto URL, with the system's handler. Errors:
  // "invalid URL: %w", "invalid URL: missing host", "refusing to open %q URLs", or the
  // failure to start the handler.
  base::Status OpenExternal(std::string_view url) const;
  // Shows a notification "rezaza-<ns>", the title cut to kNotifyTitleBytes and the body to
  // kNotifyBodyBytes at whole characters. Errors: "notifications unavailable",
  // "notifications not authorized: %v", or the notification service's.
  base::Status Notify(std::string_view title, std::string_view body) const;

  // The six methods for the page, under kDesktopServiceName.
  shell::BoundService Bound() const;

 private:
  shell::Notifications* const notifications_;
  updater::Updater* const updater_;
  std::atomic<shell::App*> app_{nullptr};
};

// The notification service itself bound to the page, under kNotificationServiceName:
// IsAvailable, IsAuthorized, RequestAuthorization and Send(id, title, body).
shell::BoundService BoundNotifications(shell::Notifications* notifications);

// The tray's "Check for Updates…": the check's outcome in native dialogs ("Update check
// failed", "Update available", "You're up to date"), or, when an update is available, the
// window brought forward and the event "rezaza:update-show" sent to the page. Blocks the
// calling task (never the main loop) until the dialog was shown.
void CheckForUpdatesInteractive(shell::App& app, shell::Window* window, updater::Updater& updater);

}  // namespace rezaza::desktop

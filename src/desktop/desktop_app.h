// The desktop application with its window: the in-process server on a loopback port, one
// window that shows the splash page while a start-up task sets the server up, serves and
// probes it, then moves the window to the server through the bridge; page requests (deep
// links, a second launch) routed into the window; quit and shutdown.
//
// Threads: RunWindowed runs on the main thread and returns when the shell's main loop ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "desktop/shell/shell.h"

namespace rezaza::updater {
class Updater;
}

namespace rezaza::desktop {

inline constexpr std::string_view kDeepLinkScheme = "rezaza";

struct WindowedRunOptions {
  // The program's arguments without its name.
  std::vector<std::string> args;
  bool verbose = false;
  // Makes the shell's application; a null application means a running copy took the
  // arguments over, and the run ends at once without error.
  std::function<base::Result<std::unique_ptr<shell::App>>(shell::AppOptions)> new_app;
  std::function<std::unique_ptr<shell::Notifications>()> new_notifications;
  // The updater; absent: updater::NewUpdater unless REZAZA_DISABLE_UPDATES is "1".
  std::function<std::unique_ptr<updater::Updater>()> new_updater;
};

// The whole run. Errors: no home folder, the loopback listener's, the bridge token's, the
// shell's and the main loop's; a failure after the window exists is shown on the splash page
// instead and the run goes on until the user quits.
base::Status RunWindowed(WindowedRunOptions options);

// The UI page a "rezaza:" deep link opens: "/" + host + path (percent-decoded) + "?" + raw
// query when there is one, through SafeNext; nullopt for text that does not parse or another
// scheme.
std::optional<std::string> DeepLinkPath(std::string_view raw);

}  // namespace rezaza::desktop

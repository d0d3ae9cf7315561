// The splash page of the desktop window and the start-up state behind its status probe.
//
// Threads: StartupState and the handler are safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "desktop/shell/shell.h"

namespace rezaza::desktop {

// What the start-up reached: the first failure's text and whether the server is ready.
class StartupState {
 public:
  // Keeps the text of the first failure only; logs "startup failed: %v" every time.
  void Fail(const base::Error& error);
  void SetReady();
  // The ready flag and the first failure's text ("" while none), read together.
  std::pair<bool, std::string> Snapshot() const;

 private:
  mutable std::mutex mu_;  // Guards everything below.
  std::string err_;
  bool ready_ = false;
};

// The shell's asset handler: "/status" (any method) answers {"error":...,"ready":...} and a
// line feed as "application/json" with "Cache-Control: no-store"; every other path is a file
// of the embedded folder "splash" ("/" is its index.html), or 404.
shell::AssetHandler SplashHandler(std::shared_ptr<const StartupState> state);

}  // namespace rezaza::desktop

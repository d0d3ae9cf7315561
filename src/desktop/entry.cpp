#include "desktop/entry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/files.h"
#include "base/go_format.h"
#include "base/result.h"
#include "base/stop_signals.h"
#include "base/task.h"
#include "buildinfo/version.h"
#include "cli/command.h"
#include "cli/tree.h"
#include "desktop/desktop_app.h"
#include "desktop/desktop_log.h"
#include "desktop/health.h"
#include "desktop/listen.h"
#include "desktop/shell/gtk_shell.h"
#include "desktop/switches.h"
#include "platform/http/listener.h"
#include "server/assembly/server.h"
#include "shellenv/shell_env.h"
#include "updater/updater.h"

namespace rezaza::desktop {

namespace {

// The login shell's environment, before any thread that reads the environment starts.
void ImportLoginShellEnvironment() {
  if (SwitchOn("REZAZA_SKIP_SHELL_ENV")) return;
  auto imported = shellenv::Import();
  if (imported) {
    Logf("imported {} variables from the login shell", *imported);
  } else {
    Logf("login shell environment not imported: {}", imported.error().message());
  }
}

// A window needs an X11 or Wayland display; without one the desktop runs windowless.
bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

bool VerboseRequested(std::span<const std::string_view> args) {
  if (SwitchOn("REZAZA_VERBOSE")) return true;
  for (std::string_view a : args) {
    if (a == "-v" || a == "--verbose") return true;
  }
  return false;
}

// The desktop run without its window: the server set up in desktop mode on the loopback
// port, serving until SIGINT or SIGTERM, then shut down.
int RunDesktop(bool verbose) {
  auto listener = ListenLoopback();
  if (!listener) {
    fmt::print(stderr, "{}\n", listener.error().message());
    return 1;
  }
  // The agent CLIs and the tool servers they start inherit these.
  ::setenv("REZAZA_PORT", std::to_string(listener->port()).c_str(), 1);
  ::setenv("REZAZA_NO_BROWSER", "1", 1);

  // A write past the file-size limit (ulimit -f) would end the program by SIGXFSZ; ignored,
  // the write fails with EFBIG and reaches its caller as a failed write, like a full disk.
  // Children start with every signal at its default again (base::Spawn, the terminals).
  ::signal(SIGXFSZ, SIG_IGN);

  // Signals are taken by sigwait below; block them before set-up starts any thread.
  const sigset_t stop_signals = base::BlockStopSignals();

  const char* home = std::getenv("HOME");
  const std::string claude_dir = base::JoinPath(home != nullptr ? home : "", ".claude");
  auto server = server::NewServerWithOptions(claude_dir, listener->port(), /*quiet=*/false, verbose);
  // The desktop shell's bridge routes are handed over here once the shell exists.
  server->EnableDesktopMode({});
  if (auto st = server->Setup(); !st) {
    fmt::print(stderr, "Error: {}\n", st.error().message());
    return 1;
  }

  const std::string address = listener->addr();
  base::Status served = base::OkStatus();
  base::Task serving([&server, &served, l = std::move(*listener)]() mutable {
    served = server->Serve(std::move(l));
    // A server that stops by itself ends the wait below as a signal would.
    if (!served) ::kill(::getpid(), SIGTERM);
  });
  fmt::print("{} {}\nServing on http://{}\n", buildinfo::kName, buildinfo::kVersion, address);
  std::fflush(stdout);

  std::unique_ptr<updater::Updater> updates;
  if (!SwitchOn("REZAZA_DISABLE_UPDATES")) updates = updater::NewUpdater(Log);
  // Once the server answers, this run has proved it starts: the bundle an update kept for
  // going back goes, and the periodic update check begins.
  base::Task after_start(base::Background(), [&updates, origin = "http://" + address](const base::ContextPtr& ctx) {
    if (auto healthy = WaitHealthy(ctx, origin, kHealthLimit); !healthy) {
      if (!ctx->Done()) Logf("startup failed: {}", healthy.error().message());
      return;
    }
    updater::RemovePreviousBundle(Log);
    if (updates) updates->RunPeriodic(ctx);
  });

  int sig = 0;
  sigwait(&stop_signals, &sig);
  after_start.Close();
  (void)server->Shutdown();
  serving.Join();
  if (!served) {
    fmt::print(stderr, "Error: {}\n", served.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

int RunMain(std::span<const std::string_view> args) {
  const std::vector<std::string> words(args.begin(), args.end());
  const std::unique_ptr<cli::Command> root = cli::NewRootCommand();
  if (cli::HasSubcommand(*root, words)) {
    // The parser has written its own "Error:" line and the usage already.
    if (base::Status st = cli::Execute(*root, words, stdout, stderr); !st.ok()) {
      fmt::print(stderr, "Error: {}\n", st.error().message());
      return 1;
    }
    return 0;
  }
  // Everything else starts the desktop, except --version, which prints the version.
  for (const std::string& word : words) {
    if (word == "--") break;
    if (word == "--version") {
      fmt::print("{}\n", buildinfo::kVersion);
      return 0;
    }
  }
  ImportLoginShellEnvironment();
  const bool verbose = VerboseRequested(args);
  if (!HasDisplay()) return RunDesktop(verbose);
  // As in the windowless run: a write past the file-size limit fails instead of ending the
  // program.
  ::signal(SIGXFSZ, SIG_IGN);
  base::Status ran =
      RunWindowed({.args = words, .verbose = verbose, .new_app = shell::NewGtkApp, .new_notifications = [] {
                     return shell::NewGtkNotifications("Rezaza");
                   }});
  if (!ran) {
    Log(ran.error().message());
    return 1;
  }
  return 0;
}

}  // namespace rezaza::desktop

#include "desktop/entry.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "assets/assets.h"
#include "base/go_format.h"
#include "base/result.h"
#include "buildinfo/version.h"
#include "platform/http/server.h"
#include "platform/http/static_files.h"

namespace rezaza::desktop {

namespace {

constexpr int kDefaultDesktopPort = 3335;
constexpr auto kShutdownTimeout = std::chrono::seconds(5);
constexpr std::string_view kUiRoot = "frontend/.output/public";
constexpr std::string_view kSplashRoot = "splash";

base::Result<int> DesktopPort() {
  const char* value = std::getenv("REZAZA_DESKTOP_PORT");
  if (value == nullptr || *value == '\0') return kDefaultDesktopPort;
  std::string_view text(value);
  int port = 0;
  bool digits = text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    if (digits) port = port * 10 + (c - '0');
  }
  if (!digits || port < 1 || port > 65535) {
    return base::Errorf("invalid REZAZA_DESKTOP_PORT {}", base::Quote(text));
  }
  return port;
}

// Serves the embedded UI and the health route on the loopback port until SIGINT or
// SIGTERM. A stand-in for the desktop application until the server assembly exists.
int ServeDesktop() {
  auto port = DesktopPort();
  if (!port) {
    fmt::print(stderr, "{}\n", port.error().message());
    return 1;
  }
  auto listener = platform::http::Listener::Bind(fmt::format("127.0.0.1:{}", *port));
  if (!listener) {
    fmt::print(stderr, "port {} unavailable ({}), using a random port\n", *port, listener.error().message());
    listener = platform::http::Listener::Bind("127.0.0.1:0");
    if (!listener) {
      fmt::print(stderr, "Error: {}\n", listener.error().message());
      return 1;
    }
  }
  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  platform::http::Server server({.body_limit = 50 << 20,
                                 .header_limit = 16 << 10,
                                 .proxy = {.header = "X-Forwarded-For", .trusted = {"127.0.0.1", "::1"}}});
  auto& router = server.router();
  router.Get("/api/health", [](platform::http::Ctx& c) { return c.JSON(nlohmann::json{{"status", "ok"}}); });
  // The UI tree when it was built into the program, else the splash page.
  std::string root(assets::Lookup(std::string(kUiRoot) + "/index.html") ? kUiRoot : kSplashRoot);
  auto skip = [](std::string_view p) { return p.starts_with("/api") || p.starts_with("/ws"); };
  router.Use(platform::http::StaticFiles({.root = root, .skip = skip}));
  router.Use(platform::http::SpaFallback({.root = root, .skip = skip}));

  std::string address = listener->addr();
  if (auto st = server.Start(std::move(*listener)); !st) {
    fmt::print(stderr, "Error: {}\n", st.error().message());
    return 1;
  }
  fmt::print("{} {}\nServing on http://{}\n", buildinfo::kName, buildinfo::kVersion, address);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  (void)server.Shutdown(kShutdownTimeout);
  return 0;
}

}  // namespace

int RunMain(std::span<const std::string_view> args) {
  if (!args.empty()) {
    std::string_view first = args.front();
    if (first == "--version") {
      fmt::print("{}\n", buildinfo::kVersion);
      return 0;
    }
    // The subcommands come with the command-line tool; until then every word is unknown.
    fmt::print(stderr, "Error: unknown command \"{}\" for \"{}\"\n", first, buildinfo::kName);
    return 1;
  }
  return ServeDesktop();
}

}  // namespace rezaza::desktop

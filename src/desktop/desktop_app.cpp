#include "desktop/desktop_app.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/files.h"
#include "base/go_format.h"
#include "base/task.h"
#include "base/text.h"
#include "base/try.h"
#include "buildinfo/version.h"
#include "desktop/bridge.h"
#include "desktop/desktop_log.h"
#include "desktop/desktop_service.h"
#include "desktop/diag_script.h"
#include "desktop/health.h"
#include "desktop/listen.h"
#include "desktop/main_window.h"
#include "desktop/remote_tray.h"
#include "desktop/splash.h"
#include "desktop/switches.h"
#include "desktop/tray.h"
#include "desktop/window_state.h"
#include "platform/http/url.h"
#include "server/assembly/server.h"
#include "updater/updater.h"

namespace rezaza::desktop {

namespace {

// One desktop run: everything the callbacks of the shell and the tasks share. Members are
// declared in the order they are made; the tasks come last so that they are joined before
// anything they touch goes.
class DesktopRun {
 public:
  base::Status Run(WindowedRunOptions options);

 private:
  void OpenPath(std::string_view path);
  void Notify(std::string_view title, std::string_view body);
  void SecondLaunch(const std::vector<std::string>& args);
  void Startup(const base::ContextPtr& ctx);
  void Shutdown();

  std::optional<platform::http::Listener> listener_;
  BridgeTransport transport_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<server::Server> server_;
  std::shared_ptr<StartupState> state_ = std::make_shared<StartupState>();
  std::unique_ptr<shell::Notifications> notifications_;
  std::unique_ptr<updater::Updater> updater_;
  std::unique_ptr<DesktopService> service_;

  std::atomic<bool> quitting_{false};
  std::atomic<shell::Window*> window_{nullptr};
  // Guards pending_ and the ready flag's change, so that a page asked for while the start-up
  // task turns ready is either opened by that task or navigated to directly, never dropped.
  std::mutex pending_mu_;
  std::string pending_ = "/";
  std::atomic<bool> ready_{false};

  std::unique_ptr<shell::App> app_;
  std::unique_ptr<WindowStateSaver> geometry_;
  std::unique_ptr<DesktopTray> tray_;
  std::once_flag shutdown_once_;
  // Written by the start-up task only; read after it was joined.
  base::Task serving_;
  base::Task updates_;
  base::Task startup_;  // Last: joined first.
};

void DesktopRun::OpenPath(std::string_view path) {
  const std::string safe = SafeNext(path);
  {
    std::lock_guard lock(pending_mu_);
    if (!ready_.load()) {
      pending_ = safe;
      return;
    }
  }
  if (shell::Window* w = window_.load()) {
    w->Navigate(bridge_->origin() + safe);
    w->Show();
    w->Focus();
  }
}

void DesktopRun::Notify(std::string_view title, std::string_view body) {
  if (auto st = service_->Notify(title, body); !st)
    Logf("notification {} not shown: {}", base::Quote(title), st.error().message());
}

void DesktopRun::SecondLaunch(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (auto path = DeepLinkPath(arg)) {
      OpenPath(*path);
      return;
    }
  }
  if (shell::Window* w = window_.load()) {
    w->Show();
    w->Restore();
    w->Focus();
  }
}

void DesktopRun::Startup(const base::ContextPtr& ctx) {
  if (auto st = server_->Setup(); !st) {
    state_->Fail(base::Wrap(st.error(), "server setup"));
    return;
  }
  // Without a manager the switch stays disabled.
  if (tray_) {
    remoteaccess::Manager* manager = server_->RemoteAccess();
    tray_->remote().Attach(manager != nullptr ? WrapManager(*manager) : nullptr);
  }
  if (ctx->Done()) return;
  serving_ = base::Task([this, listener = std::move(*listener_)]() mutable {
    base::Status served = server_->Serve(std::move(listener));
    if (!served && !quitting_.load()) state_->Fail(base::Wrap(served.error(), "server"));
  });
  if (auto healthy = WaitHealthy(ctx, bridge_->origin(), kHealthLimit); !healthy) {
    if (!ctx->Done()) state_->Fail(healthy.error());
    return;
  }
  state_->SetReady();
  std::string pending;
  {
    std::lock_guard lock(pending_mu_);
    ready_.store(true);
    pending = pending_;
  }
  Logf("server ready on {}", bridge_->origin());
  if (shell::Window* w = window_.load()) w->Navigate(bridge_->BootstrapURL(pending));
  // This run has proved that it starts: the bundle kept for going back goes.
  updater::RemovePreviousBundle(Log);
  if (updater_) {
    updates_ = base::Task(base::Background(), [this](const base::ContextPtr& c) { updater_->RunPeriodic(c); });
  }
}

void DesktopRun::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    // Set-up cannot be interrupted; the start-up task is waited for so that the server is not
    // shut down while it is being assembled.
    startup_.Close();
    updates_.Close();
    // The tray lets go of the remote-access manager before the server stops it.
    if (tray_) tray_->Close();
    if (auto st = server_->Shutdown(); !st) Logf("server shutdown: {}", st.error().message());
    serving_.Join();
  });
}

base::Status DesktopRun::Run(WindowedRunOptions options) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Error("$HOME is not defined");
  const std::string claude_dir = base::JoinPath(home, ".claude");

  listener_ = RZ_TRY(ListenLoopback());
  const int port = listener_->port();
  ::setenv("REZAZA_PORT", std::to_string(port).c_str(), 1);
  ::setenv("REZAZA_NO_BROWSER", "1", 1);

  bridge_ = RZ_TRY(Bridge::New(port, &transport_));
  server_ = server::NewServerWithOptions(claude_dir, port, /*quiet=*/false, options.verbose);
  server_->EnableDesktopMode({.Routes = [this](platform::http::Router& r) { bridge_->Routes(r); }});

  notifications_ = options.new_notifications ? options.new_notifications() : nullptr;
  if (!SwitchOn("REZAZA_DISABLE_UPDATES")) {
    updater_ = options.new_updater ? options.new_updater() : updater::NewUpdater(Log);
  }
  service_ = std::make_unique<DesktopService>(notifications_.get(), updater_.get());

  const bool diag = SwitchOn("REZAZA_DESKTOP_DIAG");
  shell::AppOptions app_options{
      .name = "Rezaza",
      .description = "Rezaza — AI Agent Control Center",
      .id = std::string(buildinfo::kAppID),  // also what the updater expects of a bundle
      .args = options.args,
      .services = {service_->Bound(), BoundNotifications(notifications_.get())},
      .assets = SplashHandler(state_),
      .transport = &transport_,
      .on_second_launch = [this](std::vector<std::string> args) { SecondLaunch(args); },
      .should_quit =
          [this] {
            quitting_.store(true);
            return true;
          },
      .on_shutdown = [this] { Shutdown(); },
  };
  if (diag) {
    app_options.on_raw_message = [](std::string_view message) { Logf("webview: {}", MaskToken(message)); };
  }
  app_ = RZ_TRY(options.new_app(std::move(app_options)));
  if (!app_) return base::OkStatus();  // a running copy took the arguments over
  service_->SetApp(app_.get());

  if (updater_) {
    updater_->SetOnChange([this](const updater::UpdateInfo& info) {
      base::json::Value j;
      to_json(j, info);
      app_->EmitEvent("rezaza:update", j.dump());
    });
  }

  const std::string geometry_path = base::JoinPath(base::JoinPath(claude_dir, "rezaza"), kWindowStateFile);
  shell::WindowOptions window_options = MainWindowOptions(LoadWindowState(geometry_path), app_->Monitors());
  window_options.menu = AppMenu([this](std::string_view path) { OpenPath(path); });
  window_options.injected_script = diag ? DiagnosticScript() : std::string();
  // Closing hides the window; only once quitting has begun does it really close.
  window_options.on_close = [this] {
    if (quitting_.load()) return true;
    if (shell::Window* w = window_.load()) w->Hide();
    return false;
  };
  geometry_ = std::make_unique<WindowStateSaver>(geometry_path);
  window_options.on_geometry = [this](const shell::WindowGeometry& g) {
    geometry_->Changed({.x = g.bounds.x,
                        .y = g.bounds.y,
                        .width = g.bounds.width,
                        .height = g.bounds.height,
                        .maximised = g.maximised});
  };
  shell::Window* window = app_->NewWindow(std::move(window_options));
  window_.store(window);
  window->Navigate(app_->StartURL());

  tray_ = SetupTray({
      .app = app_.get(),
      .window = window,
      .open_path = [this](std::string_view path) { OpenPath(path); },
      .updater = updater_.get(),
      .notify = [this](std::string_view title, std::string_view body) { Notify(title, body); },
  });

  // A deep link the program was started with opens like one a second copy hands over.
  for (const std::string& arg : options.args) {
    if (auto path = DeepLinkPath(arg)) {
      OpenPath(*path);
      break;
    }
  }

  startup_ = base::Task(base::Background(), [this](const base::ContextPtr& ctx) { Startup(ctx); });
  base::Status ran = app_->Run();
  Shutdown();
  return ran;
}

}  // namespace

std::optional<std::string> DeepLinkPath(std::string_view raw) {
  auto url = platform::http::ParseURL(raw);
  if (!url || base::AsciiLower(url->scheme) != kDeepLinkScheme) return std::nullopt;
  std::string path = "/" + url->host + url->path;
  if (!url->raw_query.empty()) path += "?" + url->raw_query;
  return SafeNext(path);
}

base::Status RunWindowed(WindowedRunOptions options) {
  DesktopRun run;
  return run.Run(std::move(options));
}

}  // namespace rezaza::desktop

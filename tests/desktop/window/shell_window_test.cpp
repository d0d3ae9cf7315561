// The GTK shell in this process, its main loop on the test's main thread: the folder chooser,
// opening addresses through xdg-open, notifications through a real notification server, and
// the tray's interactive update check against a loopback release server.
#include "desktop/shell/gtk_shell.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/run_capture.h"
#include "base/utf8.h"
#include "desktop/desktop_service.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"
#include "updater/release_fixture.h"
#include "updater/updater.h"
#include "updater/updater_internal.h"

namespace rezaza::desktop {
namespace {

using namespace std::chrono_literals;

// The standard output of a short command; nullopt when it failed.
std::optional<std::string> Output(std::string path, std::vector<std::string> args) {
  // The limit of ten seconds keeps a command that hangs from holding up the whole test.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  auto run = base::RunCapture(ctx, {.path = std::move(path), .args = std::move(args)});
  cancel();
  // A command that could not be run and one that ended with a failure status both give nullopt, so
  // callers that poll can simply try again.
  if (!run.ok() || !run->status.success()) return std::nullopt;
  return run->stdout_text;
}

// Gives each test its own runtime folder and records the titles of the dialogs it answers. A test
// makes an app with NewApp, sets the answers with AnswerDialogs and does its blocking work inside
// WithMainLoop.
class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
    ::chmod(runtime_.str().c_str(), 0700);
  }
  // The answering function captures the fixture, so it must be removed before the fixture is gone.
  void TearDown() override { shell::AnswerDialogsForTesting(nullptr); }

  // Name and id are the same for all tests and replace whatever the options held. On failure this
  // records the error and returns null, so callers check the pointer before using it.
  std::unique_ptr<shell::App> NewApp(shell::AppOptions options = {}) {
    options.name = "Rezaza";
    options.id = "dev.rezaza.WindowTest";
    auto app = shell::NewGtkApp(std::move(options));
    EXPECT_TRUE(app.ok()) << app.error().message();
    EXPECT_NE(app.ok() ? app->get() : nullptr, nullptr);
    return app.ok() ? std::move(*app) : nullptr;
  }
  // Runs the main loop while `work` runs on a task of its own, then quits.
  static void WithMainLoop(shell::App& app, const std::function<void()>& work) {
    // The main loop keeps the calling thread, so the work goes to a second one. Calls that wait
    // for a dialog need the loop running meanwhile, and would hang if they were made on the loop's
    // own thread.
    std::thread worker([&] {
      work();
      // A failed ASSERT inside the work returns only from the work's own lambda, so this line is
      // still reached and Run still ends.
      app.Quit();
    });
    RZ_EXPECT_OK(app.Run());
    worker.join();
  }
  // Answers every dialog, recording its title.
  void AnswerDialogs(shell::DialogAnswer answer) {
    // Each call replaces the previous answer, but the recorded titles add up over the whole test.
    // The lock is there because the titles are recorded and read from different threads.
    shell::AnswerDialogsForTesting([this, answer](std::string_view title) {
      std::lock_guard lock(mu_);
      dialogs_.emplace_back(title);
      return answer;
    });
  }
  std::vector<std::string> Dialogs() {
    std::lock_guard lock(mu_);
    return dialogs_;
  }

  rezaza::testing::TempDir runtime_;
  // Declared after runtime_ because its initialiser uses that folder's path.
  rezaza::testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.str()};
  std::mutex mu_;
  std::vector<std::string> dialogs_;
};

TEST_F(ShellWindowTest, SelectFolderGivesTheChosenFolderOrNothing) {
  rezaza::testing::TempDir project;
  auto app = NewApp();
  ASSERT_NE(app, nullptr);
  DesktopService service(nullptr, nullptr);
  service.SetApp(app.get());
  // Both results start with a value that neither outcome gives, so a call that never ran cannot
  // pass for a cancelled dialog, whose result is the empty string.
  base::Result<std::string> accepted = std::string("unset");
  base::Result<std::string> cancelled = std::string("unset");
  WithMainLoop(*app, [&] {
    AnswerDialogs({.accept = true, .folder = project.str()});
    accepted = service.SelectFolder();
    AnswerDialogs({.accept = false});
    cancelled = service.SelectFolder();
  });
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(*accepted, project.str());
  ASSERT_TRUE(cancelled.ok());
  // Cancelling is not an error: the result is ok and holds an empty string.
  EXPECT_EQ(*cancelled, "");
  EXPECT_EQ(Dialogs(), (std::vector<std::string>{"Select Project Folder", "Select Project Folder"}));
}

TEST_F(ShellWindowTest, OpenExternalHandsTheAddressToXdgOpenAsOneArgument) {
  rezaza::testing::TempDir bin;
  const auto record = bin.path() / "opened";
  const auto tool =
      bin.Write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + record.string() + ".tmp\"\nmv \"" +
                                record.string() + ".tmp\" \"" + record.string() + "\"\n");
  ::chmod(tool.c_str(), 0755);
  const char* path = std::getenv("PATH");
  // The test's folder comes first, so its xdg-open is found before an installed one. The rest of
  // PATH stays because the script itself needs mv.
  rezaza::testing::ScopedEnv path_env("PATH", bin.str() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  auto app = NewApp();
  ASSERT_NE(app, nullptr);
  DesktopService service(nullptr, nullptr);
  service.SetApp(app.get());

  // A shell would run the $(...) part, end the command at the semicolon and split at the space.
  // The address must arrive whole, as a single argument.
  const std::string url = "https://example.com/a?q=$(touch pwned);x&y=1 2";
  // The added spaces and newline are trimmed: the recorded argument is compared with the bare
  // address.
  RZ_ASSERT_OK(service.OpenExternal("  " + url + "\n"));
  // The tool runs as a separate process and may finish after OpenExternal has returned, so this
  // waits for its record, up to 200 times 25 ms, or five seconds.
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(25ms);
  std::ifstream in(record);
  std::string count, arg;
  std::getline(in, count);
  std::getline(in, arg);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, url);
  // The script could have been run in either folder, so both the tool's folder and the working
  // directory are checked.
  EXPECT_FALSE(std::filesystem::exists(bin.path() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  EXPECT_EQ(service.OpenExternal("file:///etc/passwd").error().message(), "refusing to open \"file\" URLs");
}

// A real notification server on this test's session bus.
class Dunst {
 public:
  Dunst() {
    auto child = base::Spawn({.path = "dunst", .stdout_mode = base::Stdio::kNull, .stderr_mode = base::Stdio::kNull});
    EXPECT_TRUE(child.ok()) << child.error().message();
    if (child.ok()) process_ = std::move(*child);
  }
  // True once the server owns its bus name (asked of the bus itself, which starts nothing).
  bool WaitReady() {
    // Up to 200 tries with 50 ms between them, which is ten seconds plus the time the commands
    // take.
    for (int i = 0; i < 200; ++i) {
      auto out =
          Output("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"});
      // A command that succeeds is not enough, since the bus also answers normally with "boolean
      // false" while the name has no owner.
      if (out && out->find("boolean true") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  base::Process& process() { return process_; }

 private:
  base::Process process_;  // ended by its pid when the test ends
};

TEST_F(ShellWindowTest, NotifyReachesTheServerAsWholeCharacters) {
  Dunst dunst;
  // The server must own its name before the notifications object is made and asked whether it is
  // available.
  ASSERT_TRUE(dunst.WaitReady());
  auto notifications = shell::NewGtkNotifications("Rezaza");
  ASSERT_TRUE(notifications->Available());
  DesktopService service(notifications.get(), nullptr);
  // 300 bytes of two-byte characters after one ASCII letter, so that byte 256 falls inside one.
  std::string title = "T";
  while (title.size() + 2 <= 300) title += "é";
  // The same pattern with a longer text: one ASCII byte and then two-byte characters up to 4999
  // bytes, so each of them starts at an even byte, counting from one.
  std::string body = "B";
  while (body.size() + 2 <= 5000) body += "ü";
  RZ_ASSERT_OK(service.Notify(title, body));

  nlohmann::json history;
  for (int i = 0; i < 100; ++i) {
    // The history holds closed notifications only; a shown one moves there when it closes
    // (on its own after its time-out, which a quick machine does not wait for).
    (void)Output("dunstctl", {"close-all"});
    auto out = Output("dunstctl", {"history"});
    // Parsing without exceptions gives a discarded value for broken output. The is_object test in
    // the next line must therefore come first, before anything is indexed.
    if (out) history = nlohmann::json::parse(*out, nullptr, false);
    if (history.is_object() && !history["data"][0].empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(history.is_object() && !history["data"][0].empty()) << history.dump();
  // The history is a list of lists, and each field of an entry wraps its value in an object under
  // "data".
  const nlohmann::json& shown = history["data"][0][0];
  const std::string summary = shown["summary"]["data"].get<std::string>();
  const std::string text = shown["body"]["data"].get<std::string>();
  EXPECT_TRUE(base::ValidUTF8(summary));
  // 255 bytes are the "T" and 127 two-byte characters. A cut at 256 would keep only the first half
  // of the next character.
  EXPECT_EQ(summary, title.substr(0, 255));
  EXPECT_TRUE(base::ValidUTF8(text));
  EXPECT_LE(text.size(), 2048u);
  EXPECT_TRUE(body.starts_with(text)) << text.size();
  // With the limit at 2048 bytes, the last whole character ends at byte 2047 (1 + 1023 × 2). The
  // two bounds together show that the text is cut no further than it has to be.
  EXPECT_GE(text.size(), 2047u);
  EXPECT_EQ(shown["appname"]["data"], "Rezaza");
}

TEST_F(ShellWindowTest, TrayUpdateCheckShowsItsOutcome) {
  updater::testing::ReleaseServer releases;
  // Each updater believes it is version 2.3.1 and reports this machine's own system and
  // architecture, so only the manifest decides the outcome of a check.
  auto make_updater = [&](std::string manifest_url) {
    return std::make_unique<updater::Updater>(updater::UpdaterSettings{
        .manifest_url = std::move(manifest_url),
        .current_version = "2.3.1",
        .os_version = updater::platformOSVersion,
        .app_bundle = [] { return base::Result<std::string>("/opt/Rezaza"); },
        .log = [](std::string_view) {},
        .os = std::string(updater::platformOS()),
        .arch = std::string(updater::platformArch()),
    });
  };

  // These three are declared before the app because its message callback captures them by
  // reference and must not outlive them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  auto app = NewApp({.assets =
                         [](const platform::http::Request&, platform::http::Response& res) {
                           res.headers.Set("Content-Type", "text/html");
                           res.body = "<!DOCTYPE html><title>t</title><p>page</p>";
                         },
                     .on_raw_message =
                         [&](std::string_view m) {
                           std::lock_guard lock(mu);
                           messages.emplace_back(m);
                           cv.notify_all();
                         }});
  ASSERT_NE(app, nullptr);
  // The script passes page events back to the test as raw messages: "loaded" once the document is
  // parsed, and "update-show " followed by the event's detail as JSON. The window is a raw pointer
  // that the test does not free.
  shell::Window* window = app->NewWindow({.injected_script = R"js(
    window.addEventListener("rezaza:update-show", (e) =>
        window.webkit.messageHandlers.external.postMessage("update-show " + JSON.stringify(e.detail)));
    document.addEventListener("DOMContentLoaded", () => window.webkit.messageHandlers.external.postMessage("loaded"));
  )js"});
  window->Navigate(app->StartURL());
  // Looks through all messages so far, so one that came before the call is found too. Messages are
  // never removed, and the last match wins; after 90 seconds without a match the result is empty.
  auto wait_message = [&](std::string_view prefix) {
    std::unique_lock lock(mu);
    std::string found;
    cv.wait_for(lock, 90s, [&] {
      for (const std::string& m : messages) {
        if (m.starts_with(prefix)) found = m;
      }
      return !found.empty();
    });
    return found;
  };

  WithMainLoop(*app, [&] {
    // The page has to be there first, because an event sent before its listener exists would be
    // lost.
    ASSERT_EQ(wait_message("loaded"), "loaded");
    // Set before the first check, so that no dialog is left waiting for a person.
    AnswerDialogs({.accept = true});

    // Nothing answers at the manifest's address.
    auto unreachable = make_updater("http://127.0.0.1:9/latest.json");
    CheckForUpdatesInteractive(*app, window, *unreachable);
    // Read straight after the call, so the check has to finish its dialog before it returns.
    EXPECT_EQ(Dialogs(), (std::vector<std::string>{"Update check failed"}));
    EXPECT_FALSE(unreachable->State().check_error.empty());

    auto updates = make_updater(releases.url("/latest.json"));
    // The offered version equals the current 2.3.1, so there is nothing to install.
    releases.SetManifest(
        updater::testing::ManifestFor("2.3.1", releases.url("/release.zip"), std::string(64, 'a'), 10));
    CheckForUpdatesInteractive(*app, window, *updates);
    EXPECT_EQ(Dialogs(), (std::vector<std::string>{"Update check failed", "You're up to date"}));

    // Newer, but it needs a newer system than this one.
    releases.SetManifest(
        updater::testing::ManifestFor("9.0.0", releases.url("/release.zip"), std::string(64, 'a'), 10, "999.0"));
    CheckForUpdatesInteractive(*app, window, *updates);
    // The manifest asks for system version 999.0, so the update is marked as blocked and announced
    // in a dialog, without the page's update event being waited for.
    EXPECT_FALSE(updates->State().blocked.empty());
    EXPECT_EQ(Dialogs(), (std::vector<std::string>{"Update check failed", "You're up to date", "Update available"}));

    releases.SetManifest(
        updater::testing::ManifestFor("9.0.0", releases.url("/release.zip"), std::string(64, 'a'), 10));
    // The same updater checks again without that demand. This time the outcome goes to the page as
    // an event.
    CheckForUpdatesInteractive(*app, window, *updates);
    const std::string shown = wait_message("update-show ");
    // Stops before the substr below, which would throw on an empty string because its start lies
    // past the end.
    ASSERT_FALSE(shown.empty());
    const nlohmann::json detail = nlohmann::json::parse(shown.substr(std::string_view("update-show ").size()));
    EXPECT_EQ(detail["latest_version"], "9.0.0");
    EXPECT_EQ(detail["update_available"], true);
    // The count still stands at the three titles of the earlier checks.
    EXPECT_EQ(Dialogs().size(), 3u);  // no dialog for an update
  });
}

}  // namespace
}  // namespace rezaza::desktop

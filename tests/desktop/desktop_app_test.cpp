// The desktop run with its window, over the in-memory shell: the real server in desktop mode
// on loopback, reached through the bridge as the window reaches it.
#include "desktop/desktop_app.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "database/database.h"
#include "desktop/diag_script.h"
#include "desktop/shell/fake_shell.h"
#include "logging/logger.h"
#include "logging/plain_log.h"
#include "platform/http/listener.h"
#include "platform/httpclient/client.h"
#include "server/principal/principal.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::desktop {
namespace {

using namespace std::chrono_literals;
namespace httpclient = platform::httpclient;

// Checks deep-link mapping and token masking on plain strings, then runs the whole desktop start
// on a second thread with a fake shell in place of a real window. Start launches that run, picks
// up the fake application through app_ and waits until it is running. The tests then act as the
// user and the page: they follow navigations, call the bridge over HTTP, click tray items and
// quit. The run's result in ran_ may be read only after runner_ has been joined.
TEST(DeepLinkPathTest, MapsLinksToSafePages) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"rezaza://settings", "/settings"},
      {"REZAZA://settings", "/settings"},
      {"rezaza://agents/abc?tab=log", "/agents/abc?tab=log"},
      {"rezaza://agents/a%20b#frag", "/agents/a b"},
      {"rezaza://api/health", "/"},
      {"rezaza:///agents", "/"},
      {"rezaza://agent/ws", "/"},
      {"https://settings", std::nullopt},
      {"settings", std::nullopt},
      {"--verbose", std::nullopt},
      {"rezaza://set\x01tings", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DeepLinkPath(c.in), c.want) << c.in;
}

TEST(DiagScriptTest, TheTokenNeverReachesTheLog) {
  EXPECT_EQ(MaskToken("at http://127.0.0.1:5/__desktop/bootstrap?t=0af9&next=%2F"),
            "at http://127.0.0.1:5/__desktop/bootstrap?t=***&next=%2F");
  // Masking covers hex digits after "t=", so "abc" is hidden and "xyz" stays. It does not look for
  // a word boundary, so "at=1f" is masked as well.
  EXPECT_EQ(MaskToken("t=abc t=xyz at=1f"), "t=*** t=xyz at=***");
  rezaza::testing::TempDir dir;
  const auto extra = dir.Write("extra.js", "window.extra = 1;");
  {
    rezaza::testing::ScopedEnv env("REZAZA_DESKTOP_DIAG_SCRIPT", extra.string());
    const std::string script = DiagnosticScript();
    EXPECT_NE(script.find("__rezazaDiag"), std::string::npos);
    EXPECT_NE(script.find("t=***"), std::string::npos);
    // The extra script is appended after the built-in one, on a new line.
    EXPECT_TRUE(script.ends_with("\nwindow.extra = 1;"));
  }
  // A file that cannot be found is no error: the result is the built-in script alone.
  rezaza::testing::ScopedEnv missing("REZAZA_DESKTOP_DIAG_SCRIPT", (dir.path() / "none.js").string());
  EXPECT_TRUE(DiagnosticScript().ends_with("})();\n"));
}

class WindowedRunTest : public ::testing::Test {
 protected:
  // A test that stops early at a failed assertion leaves the run going, and destroying a joinable
  // thread would end the whole process. Quit lets the run return, and the join comes before the
  // resets because the run uses the same process-wide database and logging state.
  void TearDown() override {
    if (runner_.joinable()) {
      if (shell::FakeApp* app = app_.load()) app->Quit();
      runner_.join();
    }
    database::ResetInstanceForTesting();
    logging::ResetForTesting();
    logging::SetPlainOutput(nullptr);
    server::principal::SetEnforced(false);
  }

  // Starts the run on a task; the configured port is taken, so it falls back to a free one.
  void Start(std::vector<std::string> args) {
    // The listener in busy_ stays open for the whole test, which is what keeps the configured port
    // taken.
    ASSERT_TRUE(busy_.ok());
    runner_ = std::thread([this, args = std::move(args)] {
      ran_ = RunWindowed({.args = args,
                          .new_app = [this](shell::AppOptions o) -> base::Result<std::unique_ptr<shell::App>> {
                            auto app = std::make_unique<shell::FakeApp>(std::move(o));
                            // The pointer is kept before ownership passes to the run, so the test
                            // thread can still reach the application. It is atomic because the two
                            // threads share it.
                            app_ = app.get();
                            return std::unique_ptr<shell::App>(std::move(app));
                          },
                          .new_notifications = [] { return std::make_unique<shell::FakeNotifications>(); }});
    });
    // This waits about ten seconds (2000 times 5 ms) for the run to ask for its application, and
    // the next wait allows a minute for it to be running.
    for (int i = 0; i < 2000 && app_ == nullptr; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_NE(app_.load(), nullptr);
    ASSERT_TRUE(app_.load()->WaitRunning(60s));
  }
  // Usable only after Start has succeeded, as app_ is null until then.
  shell::FakeWindow& Window() { return *app_.load()->window(); }

  // Redirects are not followed, so a test can look at the 302 itself. A failed request is recorded
  // and gives an empty response, so the caller's own checks fail without reading a missing value.
  httpclient::Response Get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {},
                           std::string method = "GET", std::string body = {}) {
    httpclient::Request req{.method = std::move(method), .url = url};
    req.redirects = httpclient::Redirects::kNone;
    req.timeout = 30s;
    req.body = std::move(body);
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto res = client_.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << url;
    return res.ok() ? *res : httpclient::Response{};
  }
  // Calls the shell's handler directly and not over HTTP, so it also answers while the server is
  // still starting or has failed to start.
  nlohmann::json SplashStatus() {
    platform::http::Request req;
    req.method = "GET";
    req.SetTarget("/status");
    platform::http::Response res;
    app_.load()->handler()(req, res);
    return nlohmann::json::parse(res.body);
  }

  rezaza::testing::TempHome home_;
  base::Result<platform::http::Listener> busy_ = platform::http::Listener::Bind("127.0.0.1:0");
  // Reads busy_, so it must be declared after it. If the bind failed, the "1" is only a filler,
  // because Start stops at its first assertion.
  rezaza::testing::ScopedEnv port_{"REZAZA_DESKTOP_PORT", busy_.ok() ? std::to_string(busy_->port()) : "1"};
  rezaza::testing::ScopedEnv updates_{"REZAZA_DISABLE_UPDATES", "1"};
  rezaza::testing::ScopedEnv diag_{"REZAZA_DESKTOP_DIAG", std::nullopt};
  // A loopback address keeps the run from fetching the registry over the network.
  rezaza::testing::ScopedEnv registry_{"REZAZA_AGENT_MODEL_REGISTRY_URL", "http://127.0.0.1:9/none.json"};
  httpclient::Client client_;
  std::atomic<shell::FakeApp*> app_{nullptr};
  // Written by the runner thread without a lock; joining runner_ is what makes reading it valid.
  base::Status ran_;
  std::thread runner_;
};

TEST_F(WindowedRunTest, OpensThePageAskedForBeforeReadyThroughTheBridge) {
  // The link arrives before the server is ready, so it has to be held and then passed on as the
  // bootstrap's next page.
  Start({"rezaza://settings"});
  shell::FakeWindow& window = Window();
  const std::string boot = window.WaitForNavigation("http://127.0.0.1:", 60s);
  ASSERT_FALSE(boot.empty()) << SplashStatus().dump();
  EXPECT_EQ(window.Log().front(), "navigate shell://fake/");  // the splash page first

  // The run publishes the port it really got in the environment; the check below shows that it is
  // not the taken one.
  const std::string port = std::getenv("REZAZA_PORT");
  EXPECT_NE(port, std::to_string(busy_->port()));
  EXPECT_STREQ(std::getenv("REZAZA_NO_BROWSER"), "1");
  const std::string origin = "http://127.0.0.1:" + port;
  const std::string prefix = origin + "/__desktop/bootstrap?t=";
  ASSERT_TRUE(boot.starts_with(prefix)) << boot;
  // The token is the 64 characters after "t=", and what follows must be exactly the next page.
  const std::string token = boot.substr(prefix.size(), 64);
  EXPECT_EQ(boot.substr(prefix.size() + 64), "&next=%2Fsettings");
  EXPECT_EQ(SplashStatus(), (nlohmann::json{{"error", ""}, {"ready", true}}));

  httpclient::Response redirect = Get(boot);
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers.Get("Location"), "/settings");

  // The page's runtime calls through the bridge, as the window makes them.
  const std::pair<std::string, std::string> cookie{"Cookie", "rezaza_desktop_bridge=" + token};
  const std::pair<std::string, std::string> from{"Origin", origin};
  // Sends what the window would send: the bridge cookie, the server's own origin and a JSON body.
  auto call = [&](std::string body) {
    return Get(origin + "/__shell/call", {cookie, from, {"Content-Type", "application/json"}}, "POST", std::move(body));
  };
  httpclient::Response state = call(R"({"service":"DesktopService","method":"UpdateState","args":[]})");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(nlohmann::json::parse(state.body)["phase"], "idle");
  httpclient::Response unknown = call(R"({"service":"DesktopService","method":"Reboot","args":[]})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "unknown method DesktopService.Reboot");
  EXPECT_EQ(call("{not json").status, 400);
  // The body is 1,048,577 bytes, one more than 1 MiB. Blanks are not valid JSON either, so a 413
  // instead of a 400 shows that size is judged before the content.
  EXPECT_EQ(call(std::string((1 << 20) + 1, ' ')).status, 413);
  EXPECT_EQ(Get(origin + "/__shell/runtime.js", {cookie}).status, 200);
  EXPECT_EQ(Get(origin + "/__shell/runtime.js").status, 403);

  // Once ready, a second launch's deep link is navigated to directly.
  app_.load()->SecondLaunch({"--verbose", "rezaza://agents/abc?tab=log", "rezaza://settings"});
  // No bootstrap address is needed this time. Of the arguments, "--verbose" is passed over and the
  // first link wins over the second.
  EXPECT_EQ(window.WaitForNavigation(origin + "/agents", 10s), origin + "/agents/abc?tab=log");
  std::vector<std::string> log = window.Log();
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()), (std::vector<std::string>{"show", "focus"}));
  app_.load()->SecondLaunch({"--verbose"});
  log = window.Log();
  // Without a link there is nothing to navigate to, and the window is also restored between show
  // and focus.
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()), (std::vector<std::string>{"show", "restore", "focus"}));

  // Closing the window hides it until the application quits.
  EXPECT_FALSE(window.options().on_close());
  app_.load()->Quit();
  runner_.join();
  RZ_EXPECT_OK(ran_);
  EXPECT_TRUE(window.options().on_close());
  // Calls the client directly because Get would count the expected connection failure as a test
  // failure.
  auto after = client_.Do(base::Background(), {.url = origin + "/api/health", .timeout = 5s});
  EXPECT_FALSE(after.ok()) << "still serving after quit";
}

TEST_F(WindowedRunTest, AFailedSetUpStaysOnTheSplashPage) {
  // A file where the configuration folder belongs.
  std::filesystem::create_directories(home_.path() / ".claude");
  // A plain file at this path means the folder cannot be created, so the server's set-up fails.
  std::ofstream(home_.path() / ".claude" / "rezaza") << "not a folder";
  Start({});
  nlohmann::json status;
  // Polls for up to 30 seconds (600 times 50 ms), since the set-up fails in the background after
  // the window is already up.
  for (int i = 0; i < 600; ++i) {
    status = SplashStatus();
    if (!status["error"].get<std::string>().empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("server setup: ")) << status.dump();
  EXPECT_EQ(status["ready"], false);
  // The splash page is the only navigation: a failed set-up must not send the window to the
  // server.
  EXPECT_EQ(Window().Log(), (std::vector<std::string>{"navigate shell://fake/"}));
  app_.load()->Quit();
  runner_.join();
  // The run itself still ends well, as the failure was reported on the splash page and the user
  // then quit.
  RZ_EXPECT_OK(ran_);
}

TEST_F(WindowedRunTest, WindowGeometryAndTrayAreWired) {
  const auto geometry = home_.path() / ".claude" / "rezaza" / "desktop-window-state.json";
  std::filesystem::create_directories(geometry.parent_path());
  // Written before Start because the window's options are filled from it. The unknown "extra" key
  // must not spoil the rest.
  std::ofstream(geometry) << R"({"x":40,"y":30,"width":1000,"height":700,"maximised":true,"extra":1})";
  Start({});
  shell::FakeWindow& window = Window();
  const shell::WindowOptions& o = window.options();
  EXPECT_EQ(o.name, "main");
  EXPECT_EQ(o.title, "Rezaza — AI Agent Control Center");
  EXPECT_EQ(o.width, 1000);
  EXPECT_EQ(o.height, 700);
  EXPECT_EQ(o.x, 40);
  EXPECT_EQ(o.y, 30);
  EXPECT_TRUE(o.maximised);
  ASSERT_EQ(o.menu.size(), 4u);

  // Updates are off: no update item and no separator for it.
  shell::FakeTray* tray = app_.load()->tray();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->Labels(),
            (std::vector<std::string>{"Show Rezaza", "-", "Agents", "Skills Manager", "-", "Remote access: Off",
                                      "Copy public URL", "Remote access settings…", "-", "Quit Rezaza"}));
  // A navigation to the server means it is ready, and the tray checks below depend on that.
  ASSERT_FALSE(window.WaitForNavigation("http://127.0.0.1:", 60s).empty()) << SplashStatus().dump();
  // The start-up task attached the switch to the server's remote-access manager.
  shell::FakeTrayItem* toggle = tray->Find("Remote access:");
  // The switch is enabled a little later by another task, so this polls for about five seconds.
  for (int i = 0; i < 1000 && !toggle->enabled(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(toggle->enabled());
  EXPECT_EQ(toggle->label(), "Remote access: Off");
  // With remote access off there is no public URL to copy.
  EXPECT_FALSE(tray->Find("Copy public URL")->enabled());

  // A tray item once ready navigates the window directly.
  tray->Find("Agents")->Click();
  EXPECT_TRUE(window.WaitForNavigation(std::string("http://127.0.0.1:") + std::getenv("REZAZA_PORT") + "/agents", 10s)
                  .ends_with("/agents"));

  // A move is written half a second later.
  o.on_geometry({.bounds = {.x = 7, .y = 8, .width = 1100, .height = 750}, .maximised = false});
  std::string saved;
  // The old file has width 1000, so "1100" can only come from the new one. The loop allows about
  // four seconds for the delayed write.
  for (int i = 0; i < 400 && saved.find("1100") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(geometry);
    saved.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The file is written afresh from the new geometry, so the "extra" key is gone.
  EXPECT_EQ(saved, R"({"x":7,"y":8,"width":1100,"height":750,"maximised":false})");

  tray->Find("Quit Rezaza")->Click();
  runner_.join();
  RZ_EXPECT_OK(ran_);
}

}  // namespace
}  // namespace rezaza::desktop

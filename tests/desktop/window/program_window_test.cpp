// The built program with its window, under the virtual display this test runs in: start-up
// behind the splash page, the page's runtime call through the bridge, a second launch with a
// deep link, a failed set-up on the splash page, and SIGTERM.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/http/listener.h"
#include "testing/temp_dir.h"

namespace rezaza::desktop {
namespace {

using namespace std::chrono_literals;

// Program starts under a loaded machine take seconds; WebKit's first page more.
constexpr auto kLineWait = 90s;

// Calls DesktopService.UpdateState once on the UI's page and posts the answer; on the splash
// page posts the page's text every second.
constexpr std::string_view kPageScript = R"js(
if (location.protocol === "http:" && !window.__testCalled) {
  window.__testCalled = true;
  import(location.origin + "/__shell/runtime.js")
    .then((rt) => rt.call("DesktopService", "UpdateState"))
    .then((a) => window.webkit.messageHandlers.external.postMessage("answer " + JSON.stringify(a)),
          (e) => window.webkit.messageHandlers.external.postMessage("answer-error " + e.message));
}
if (location.protocol !== "http:") {
  setInterval(() => window.webkit.messageHandlers.external.postMessage(
      "splash-text " + document.body.innerText.replace(/\s+/g, " ")), 1000);
}
)js";

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// One started program, its standard error collected line by line.
class Program {
 public:
  Program(const std::vector<std::string>& env, std::vector<std::string> args = {}) {
    auto child = base::Spawn({.path = (rezaza::testing::BuildDir() / "rezaza").string(),
                              .args = std::move(args),
                              .env = env,
                              .stdout_mode = base::Stdio::kNull,
                              .stderr_mode = base::Stdio::kPipe});
    EXPECT_TRUE(child.ok()) << child.error().message();
    if (!child.ok()) return;
    child_ = std::move(*child);
    reader_ = std::thread([this, fd = child_.stderr_fd()] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~Program() {
    if (child_.valid() && !child_.exit_status()) (void)child_.Kill();
    if (reader_.joinable()) reader_.join();
  }

  // The first line holding `part`, waiting up to `timeout`; "" when none came.
  std::string WaitForLine(std::string_view part, std::chrono::seconds timeout = kLineWait) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
      const auto at = err_.find(part);
      if (at == std::string::npos) return false;
      const auto start = err_.rfind('\n', at);
      const auto end = err_.find('\n', at);
      if (end == std::string::npos) return false;
      found =
          err_.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
      return true;
    });
    return found;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  base::Process& child() { return child_; }

 private:
  base::Process child_;
  std::mutex mu_;  // Guards everything below.
  std::condition_variable cv_;
  std::string err_;
  std::thread reader_;  // Last.
};

class ProgramWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
    ::chmod(runtime_.str().c_str(), 0700);
    script_ = dir_.Write("page.js", std::string(kPageScript));
  }
  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"HOME=" + home_.str(),
                                    "XDG_RUNTIME_DIR=" + runtime_.str(),
                                    "REZAZA_SKIP_SHELL_ENV=1",
                                    "REZAZA_DISABLE_UPDATES=1",
                                    "REZAZA_DESKTOP_DIAG=1",
                                    "REZAZA_DESKTOP_DIAG_SCRIPT=" + script_.string(),
                                    "REZAZA_DESKTOP_PORT=" + std::to_string(busy_->port()),
                                    "REZAZA_AGENT_MODEL_REGISTRY_URL=http://127.0.0.1:9/none.json"};
    for (const char* name : {"PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
  }

  rezaza::testing::TempDir home_;
  rezaza::testing::TempDir runtime_;
  rezaza::testing::TempDir dir_;
  std::filesystem::path script_;
  // The configured port is taken: the program falls back to a free one.
  base::Result<platform::http::Listener> busy_ = platform::http::Listener::Bind("127.0.0.1:0");
};

TEST_F(ProgramWindowTest, StartsBehindTheSplashTakesASecondLaunchAndEndsOnSigterm) {
  Program app(Env());
  const std::string ready = app.WaitForLine("server ready on http://127.0.0.1:");
  ASSERT_FALSE(ready.empty()) << app.Err();
  const std::string origin = ready.substr(ready.find("http://"));
  EXPECT_NE(origin, "http://127.0.0.1:" + std::to_string(busy_->port()));

  EXPECT_FALSE(app.WaitForLine("webview: rezaza-diag:page \"diag installed at " + origin + "/").empty()) << app.Err();
  // The UI's page carries the desktop marker cookie the bootstrap set.
  const std::string page = app.WaitForLine(" | shell=gtk\"");
  EXPECT_NE(page.find("webview: rezaza-diag:page \"/ | "), std::string::npos) << app.Err();
  const std::string answer = app.WaitForLine("webview: answer");
  EXPECT_NE(answer.find("webview: answer {\"current_version\":\"\""), std::string::npos) << app.Err();
  EXPECT_NE(answer.find("\"phase\":\"idle\""), std::string::npos) << answer;

  // A second copy hands its deep link over and ends at once.
  const auto started = std::chrono::steady_clock::now();
  Program second(Env(), {"rezaza://settings"});
  auto second_exit = second.child().WaitFor(30s);
  ASSERT_TRUE(second_exit.ok());
  EXPECT_TRUE(second_exit->success()) << second_exit->ToString() << second.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(second.Err().find("server ready"), std::string::npos) << second.Err();
  EXPECT_FALSE(app.WaitForLine("webview: rezaza-diag:page \"/settings | ").empty()) << app.Err();

  const std::vector<pid_t> helpers = ChildrenOf(app.child().pid());
  EXPECT_FALSE(helpers.empty()) << "WebKit runs its pages in processes of its own";
  ASSERT_TRUE(app.child().Signal(SIGTERM).ok());
  auto exit = app.child().WaitFor(60s);
  ASSERT_TRUE(exit.ok()) << app.Err();
  EXPECT_TRUE(exit->success()) << exit->ToString() << app.Err();
  for (int i = 0; i < 100; ++i) {
    bool any = false;
    for (pid_t pid : helpers) any = any || Alive(pid);
    if (!any) break;
    std::this_thread::sleep_for(100ms);
  }
  for (pid_t pid : helpers) EXPECT_FALSE(Alive(pid)) << "child " << pid << " left after exit";

  // The bridge token never reached the log.
  EXPECT_FALSE(std::regex_search(app.Err(), std::regex("t=[0-9a-f]{64}"))) << app.Err();
}

TEST_F(ProgramWindowTest, AFailedSetUpShowsTheFirstFailureOnTheSplash) {
  // A file where the configuration folder belongs.
  std::filesystem::create_directories(home_.path() / ".claude");
  std::ofstream(home_.path() / ".claude" / "rezaza") << "not a folder";
  Program app(Env());
  // The page's text: the heading, the status line and the first failure.
  const std::string failed = app.WaitForLine("webview: splash-text REZAZA STARTUP FAILED server setup: ");
  ASSERT_FALSE(failed.empty()) << app.Err();
  EXPECT_NE(failed.find("rezaza: not a directory"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("STARTING SERVER"), std::string::npos) << failed;
  EXPECT_FALSE(app.WaitForLine("startup failed: server setup: ").empty());
  EXPECT_EQ(app.Err().find("server ready"), std::string::npos);

  ASSERT_TRUE(app.child().Signal(SIGTERM).ok());
  auto exit = app.child().WaitFor(60s);
  ASSERT_TRUE(exit.ok());
  EXPECT_TRUE(exit->success()) << exit->ToString() << app.Err();
}

}  // namespace
}  // namespace rezaza::desktop

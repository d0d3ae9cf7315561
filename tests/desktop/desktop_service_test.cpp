// The desktop service over the in-memory shell.
#include "desktop/desktop_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/utf8.h"
#include "desktop/shell/fake_shell.h"
#include "testing/status_matchers.h"

namespace rezaza::desktop {
namespace {

using shell::FakeApp;
using shell::FakeNotifications;

std::string ErrorOf(const base::Status& st) { return st ? std::string("ok") : st.error().message(); }

TEST(DesktopServiceTest, UpdatesDisabled) {
  DesktopService service(nullptr, nullptr);
  updater::UpdateInfo state = service.UpdateState();
  EXPECT_EQ(state.phase, "idle");
  EXPECT_EQ(state.current_version, "");
  auto [checked, error] = service.CheckForUpdates();
  EXPECT_EQ(checked.phase, "idle");
  EXPECT_EQ(ErrorOf(error), "updates are disabled");
  EXPECT_EQ(ErrorOf(service.InstallUpdate()), "updates are disabled");

  // The same through the page's call by name.
  shell::BoundService bound = service.Bound();
  EXPECT_EQ(bound.name, "DesktopService");
  std::vector<std::string> names;
  for (const auto& [name, fn] : bound.methods) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"UpdateState", "CheckForUpdates", "InstallUpdate", "SelectFolder",
                                             "OpenExternal", "Notify"}));
  auto update_state = bound.methods[0].second(nlohmann::json::array());
  ASSERT_TRUE(update_state.ok());
  EXPECT_EQ(nlohmann::json::parse(*update_state)["phase"], "idle");
  auto check = bound.methods[1].second(nlohmann::json::array());
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().message(), "updates are disabled");
}

TEST(DesktopServiceTest, OpenExternalOpensWebAndMailAddressesOnly) {
  FakeApp app({});
  DesktopService service(nullptr, nullptr);
  service.SetApp(&app);
  struct Case {
    std::string in, want;  // the address opened, or the error
    bool opens = false;
  };
  const std::vector<Case> cases = {
      {"  https://example.com/a?b=1  ", "https://example.com/a?b=1", true},
      {"HTTPS://Example.com/x", "https://Example.com/x", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/", true},
      {"mailto:someone@example.com", "mailto:someone@example.com", true},
      {"http:///path", "invalid URL: missing host"},
      {"https:relative", "invalid URL: missing host"},
      {"javascript:alert(1)", "refusing to open \"javascript\" URLs"},
      {"file:///etc/passwd", "refusing to open \"file\" URLs"},
      {"", "invalid URL: parse \"\": missing protocol scheme"},
      {"http://a b\x01", "invalid URL: parse \"http://a b\\x01\": net/url: invalid control character in URL"},
  };
  std::vector<std::string> want_opened;
  for (const Case& c : cases) {
    base::Status st = service.OpenExternal(c.in);
    if (c.opens) {
      EXPECT_TRUE(st.ok()) << c.in << ": " << ErrorOf(st);
      want_opened.push_back(c.want);
    } else {
      EXPECT_EQ(ErrorOf(st), c.want) << c.in;
    }
  }
  EXPECT_EQ(app.Opened(), want_opened);
  app.FailNextOpen("exec: \"xdg-open\": executable file not found in $PATH");
  EXPECT_EQ(ErrorOf(service.OpenExternal("https://example.com")),
            "exec: \"xdg-open\": executable file not found in $PATH");
}

TEST(DesktopServiceTest, SelectFolderAsksTheShell) {
  FakeApp app({});
  DesktopService service(nullptr, nullptr);
  EXPECT_FALSE(service.SelectFolder().ok());  // no window yet
  service.SetApp(&app);
  app.QueueFolderAnswer(std::string("/home/u/project"));
  app.QueueFolderAnswer(std::string());
  auto chosen = service.SelectFolder();
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(*chosen, "/home/u/project");
  auto cancelled = service.Bound().methods[3].second(nlohmann::json::array());
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, "\"\"");
  ASSERT_EQ(app.Dialogs().size(), 2u);
  EXPECT_EQ(app.Dialogs()[0].title, "Select Project Folder");
}

TEST(DesktopServiceTest, NotifyCutsAtWholeCharacters) {
  FakeNotifications notifications;
  DesktopService service(&notifications, nullptr);
  std::string title;
  while (title.size() < 300) title += "é";  // two bytes each
  std::string body(4999, 'b');
  body += "€";  // three bytes across the limit's far side
  RZ_ASSERT_OK(service.Notify(title, std::string(5000, 'x')));
  RZ_ASSERT_OK(service.Notify("short", "ok"));
  const auto sent = notifications.SentNotifications();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].title.size(), 256u);
  EXPECT_TRUE(base::ValidUTF8(sent[0].title));
  EXPECT_EQ(sent[0].body.size(), 2048u);
  EXPECT_TRUE(sent[0].id.starts_with("rezaza-"));
  EXPECT_EQ(sent[1].title, "short");

  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  for (const Case& c : {Case{"abc", 3, "abc"}, Case{"abcd", 3, "abc"}, Case{"aé", 2, "a"}, Case{"a€b", 3, "a"},
                        Case{"a€b", 4, "a€"}, Case{"😀", 3, ""}, Case{"", 0, ""}}) {
    EXPECT_EQ(CutUTF8(c.in, c.max), c.want) << c.in << " " << c.max;
  }
}

TEST(DesktopServiceTest, NotifyWithoutPermissionOrServer) {
  EXPECT_EQ(ErrorOf(DesktopService(nullptr, nullptr).Notify("t", "b")), "notifications unavailable");
  FakeNotifications notifications;
  DesktopService service(&notifications, nullptr);
  notifications.SetAuthorized(false);
  notifications.SetRequestAnswer(false);
  EXPECT_EQ(ErrorOf(service.Notify("t", "b")), "notifications not authorized: <nil>");
  notifications.SetRequestAnswer(base::Error("the user said no"));
  EXPECT_EQ(ErrorOf(service.Notify("t", "b")), "notifications not authorized: the user said no");
  EXPECT_TRUE(notifications.SentNotifications().empty());
  notifications.SetRequestAnswer(true);
  RZ_EXPECT_OK(service.Notify("t", "b"));
  EXPECT_EQ(notifications.SentNotifications().size(), 1u);
}

}  // namespace
}  // namespace rezaza::desktop

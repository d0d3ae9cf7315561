// The tray's remote-access part over a scripted manager (where a sequence of statuses must be
// forced) and over the real remote-access manager.
#include "desktop/remote_tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/scripted_remote_access.h"
#include "remoteaccess/manager.h"
#include "testing/eventually.h"
#include "testing/status_matchers.h"

namespace rezaza::desktop {
namespace {

namespace ra = remoteaccess;
using rezaza::testing::Eventually;
using testing_desktop::Of;
using testing_desktop::ScriptedAccess;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Note = std::pair<std::string, std::string>;

// The items as the shell would draw them.
class RecordingItems final : public RemoteTrayItems {
 public:
  struct Toggle {
    std::string label;
    bool checked = false;
    bool enabled = false;
  };
  void SetToggle(std::string_view label, bool checked, bool enabled) override {
    std::lock_guard lock(mu_);
    toggle_ = {std::string(label), checked, enabled};
    ++draws_;
  }
  void SetCopyEnabled(bool enabled) override {
    std::lock_guard lock(mu_);
    copy_ = enabled;
  }
  Toggle toggle() {
    std::lock_guard lock(mu_);
    return toggle_;
  }
  bool copy() {
    std::lock_guard lock(mu_);
    return copy_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    toggle_ = {};
    copy_ = false;
    draws_ = 0;
  }
  // Draws of the switch: one at creation, then one per status shown.
  int draws() {
    std::lock_guard lock(mu_);
    return draws_;
  }

 private:
  std::mutex mu_;
  Toggle toggle_;
  bool copy_ = false;
  int draws_ = 0;
};

class RemoteTrayTest : public ::testing::Test {
 protected:
  RemoteTrayOptions Options() {
    return {
        .items = &items_,
        .open_path =
            [this](std::string_view p) {
              std::lock_guard lock(mu_);
              opened_.emplace_back(p);
            },
        .notify =
            [this](std::string_view title, std::string_view body) {
              std::unique_lock lock(mu_);
              notes_.emplace_back(title, body);
              held_.wait(lock, [&] { return !hold_notify_; });
            },
        .copy_text =
            [this](std::string_view text) {
              std::lock_guard lock(mu_);
              copied_.emplace_back(text);
            },
    };
  }
  void Make() { tray_ = std::make_unique<RemoteTray>(Options()); }
  void AttachScripted() {
    Make();
    tray_->Attach(access_);
    ASSERT_TRUE(Eventually([&] { return items_.draws() == 2; }));
  }
  // Pushes `statuses` through the subscription and waits until each was shown.
  void Show(const std::vector<ra::Status>& statuses) {
    const int before = items_.draws();
    for (const auto& s : statuses) access_->Push(s);
    ASSERT_TRUE(Eventually([&] { return items_.draws() == before + static_cast<int>(statuses.size()); }));
  }
  std::vector<Note> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> Copied() {
    std::lock_guard lock(mu_);
    return copied_;
  }
  void HoldNotify(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_notify_ = hold;
    }
    held_.notify_all();
  }
  void TearDown() override {
    HoldNotify(false);
    access_->HoldStop(false);
    tray_.reset();
  }

  RecordingItems items_;
  std::shared_ptr<ScriptedAccess> access_ = std::make_shared<ScriptedAccess>();
  std::mutex mu_;
  std::condition_variable held_;
  bool hold_notify_ = false;
  std::vector<Note> notes_;
  std::vector<std::string> opened_;
  std::vector<std::string> copied_;
  std::unique_ptr<RemoteTray> tray_;
};

TEST_F(RemoteTrayTest, StatusesGiveLabelsTicksCopyAndDistinctNotifications) {
  const std::string u = "https://calm-heron.example";
  const std::string v = "https://bold-lynx.example";
  struct Case {
    std::string name;
    std::vector<ra::Status> statuses;
    std::vector<Note> notes;
    RecordingItems::Toggle toggle;
    bool copy;
  };
  const std::vector<Case> cases = {
      {"same error twice notifies once",
       {Of("error", "", "x"), Of("error", "", "x")},
       {{"Remote access failed", "x"}},
       {std::string(kRemoteLabelFailed), false, true},
       false},
      {"connecting between equal errors notifies again",
       {Of("error", "", "x"), Of("connecting"), Of("error", "", "x")},
       {{"Remote access failed", "x"}, {"Remote access failed", "x"}},
       {std::string(kRemoteLabelFailed), false, true},
       false},
      {"a different error notifies again",
       {Of("error", "", "x"), Of("error", "", "y")},
       {{"Remote access failed", "x"}, {"Remote access failed", "y"}},
       {std::string(kRemoteLabelFailed), false, true},
       false},
      {"a failure while running stays ticked",
       {Of("error", "", "x", /*running=*/true)},
       {{"Remote access failed", "x"}},
       {std::string(kRemoteLabelFailed), true, true},
       false},
      {"connected without an address", {Of("connected")}, {}, {std::string(kRemoteLabelOn), true, true}, false},
      {"address kept across connecting",
       {Of("connected", u), Of("connecting", u), Of("connected", u)},
       {{"Remote access is on", u}},
       {std::string(kRemoteLabelOn), true, true},
       true},
      {"a new address",
       {Of("connected", u), Of("connected", v)},
       {{"Remote access is on", u}, {"Remote access is on", v}},
       {std::string(kRemoteLabelOn), true, true},
       true},
      {"after a status without an address",
       {Of("connected", u), Of("connecting"), Of("connected", u)},
       {{"Remote access is on", u}, {"Remote access is on", u}},
       {std::string(kRemoteLabelOn), true, true},
       true},
      {"connecting", {Of("connecting")}, {}, {std::string(kRemoteLabelConnecting), true, true}, false},
      {"back off",
       {Of("connected", u), Of("disconnected")},
       {{"Remote access is on", u}},
       {std::string(kRemoteLabelOff), false, true},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    items_.Reset();
    notes_.clear();
    access_ = std::make_shared<ScriptedAccess>();
    AttachScripted();
    Show(c.statuses);
    EXPECT_EQ(Notes(), c.notes);
    const auto t = items_.toggle();
    EXPECT_EQ(t.label, c.toggle.label);
    EXPECT_EQ(t.checked, c.toggle.checked);
    EXPECT_EQ(t.enabled, c.toggle.enabled);
    EXPECT_EQ(items_.copy(), c.copy);
    tray_.reset();
    EXPECT_EQ(access_->subscribers(), 0) << "the subscription outlived the tray part";
  }
}

TEST_F(RemoteTrayTest, WithoutAManagerTheSwitchStaysDisabled) {
  Make();
  tray_->Attach(nullptr);
  tray_->OnToggle();
  tray_->OnCopy();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(items_.toggle().label, kRemoteLabelOff);
  EXPECT_FALSE(items_.toggle().enabled);
  EXPECT_FALSE(items_.toggle().checked);
  EXPECT_FALSE(items_.copy());
  EXPECT_EQ(items_.draws(), 1);
  EXPECT_EQ(tray_->manager(), nullptr);
  EXPECT_THAT(Notes(), IsEmpty());
  EXPECT_THAT(Copied(), IsEmpty());
}

TEST_F(RemoteTrayTest, AFailedStartNotifiesAndOpensTheSettings) {
  struct Case {
    std::string name;
    base::Error error;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"guard refusal",
            base::Wrap(ra::NewGuardError("setup_required", "Create an administrator account first."), "start"),
            "Create an administrator account first."},
           {"another failure", base::Error("remote access is not available in this build"),
            "remote access is not available in this build"},
       }) {
    SCOPED_TRACE(c.name);
    items_.Reset();
    notes_.clear();
    opened_.clear();
    access_ = std::make_shared<ScriptedAccess>();
    AttachScripted();
    access_->SetStartResult(c.error);
    access_->SetStatus(Of("error", "", "refused"));
    tray_->OnToggle();
    ASSERT_TRUE(Eventually([&] { return Opened().size() == 1; }));
    EXPECT_EQ(Opened()[0], kRemoteSettingsPath);
    EXPECT_EQ(access_->starts(), 1);
    EXPECT_EQ(access_->stops(), 0);
    // The fresh status was shown (its failure notified), then the refusal.
    ASSERT_TRUE(Eventually([&] { return items_.draws() == 3; }));
    EXPECT_THAT(Notes(), ::testing::Contains(Note{"Remote access needs setup", c.message}));
    EXPECT_EQ(items_.toggle().label, kRemoteLabelFailed);
    tray_.reset();
  }
}

TEST_F(RemoteTrayTest, ASlowStopNeverBlocksTheClick) {
  AttachScripted();
  Show({Of("connected", "https://calm-heron.example", "", /*running=*/true)});
  access_->HoldStop(true);  // as a tunnel task that takes its 10 s to end
  const auto before = std::chrono::steady_clock::now();
  tray_->OnToggle();
  tray_->OnToggle();
  tray_->OnCopy();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  ASSERT_TRUE(access_->WaitStopEntered());
  // The loop keeps showing statuses meanwhile.
  Show({Of("connecting", "https://calm-heron.example", "", true)});
  EXPECT_EQ(items_.toggle().label, kRemoteLabelConnecting);
  access_->SetStatus(Of("disconnected"));
  access_->HoldStop(false);
  // The queued clicks follow in order: the second toggle finds the tunnel stopped and starts
  // it, then the copy finds no address.
  ASSERT_TRUE(Eventually([&] { return access_->starts() == 1; }));
  EXPECT_EQ(access_->stops(), 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_THAT(Copied(), IsEmpty());
}

TEST_F(RemoteTrayTest, CopyPutsThePublicAddressOnTheClipboard) {
  AttachScripted();
  tray_->OnCopy();  // nothing to copy yet
  ASSERT_TRUE(Eventually([&] { return access_->url_reads() == 1; }));
  Show({Of("connected", "https://calm-heron.example")});
  tray_->OnCopy();
  ASSERT_TRUE(Eventually([&] { return Copied().size() == 1; }));
  EXPECT_THAT(Copied(), ElementsAre("https://calm-heron.example"));
}

TEST_F(RemoteTrayTest, AHeldLoopNeverBlocksTheManagersCallback) {
  AttachScripted();
  HoldNotify(true);
  access_->Push(Of("error", "", "held"));  // the loop stops in its notification
  ASSERT_TRUE(Eventually([&] { return Notes().size() == 1; }));
  for (int i = 0; i < 100; ++i) access_->Push(Of("connected", "https://u" + std::to_string(i) + ".example"));
  HoldNotify(false);
  // The queue held 16 of them; the rest were dropped, and the items show the last one kept.
  ASSERT_TRUE(Eventually([&] { return Notes().size() == 1 + kRemoteStatusQueue; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Notes().size(), 1 + kRemoteStatusQueue);
  EXPECT_EQ(Notes().back(), (Note{"Remote access is on", "https://u15.example"}));
  EXPECT_EQ(items_.toggle().label, kRemoteLabelOn);
  EXPECT_TRUE(items_.copy());
}

TEST_F(RemoteTrayTest, AFloodLeavesTheSubscriberUnblocked) {
  AttachScripted();
  std::thread flood([&] {
    for (int i = 0; i < 10000; ++i) access_->Push(Of(i % 2 == 0 ? "connecting" : "error", "", std::to_string(i)));
  });
  flood.join();
  // Once the flood is over, the next change is shown.
  ASSERT_TRUE(Eventually([&] {
    access_->Push(Of("connected", "https://after.example"));
    return items_.toggle().label == kRemoteLabelOn;
  }));
  EXPECT_TRUE(items_.copy());
}

// ---- over the real manager ----

// A tunnel endpoint that accepts nothing until it is closed.
class QuietListener final : public ra::Listener {
 public:
  base::Result<std::shared_ptr<ra::Conn>> Accept() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return base::Error("use of closed network connection");
  }
  ra::NetAddr Addr() const override { return {.Network = "tcp", .IP = "127.0.0.1", .Port = 1}; }
  base::Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return base::OkStatus();
  }
  std::string Region() const override { return "eu"; }
  std::string URL() const override { return "https://quiet-otter.example"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class QuietProvider final : public ra::Provider {
 public:
  std::string Name() const override { return "ngrok"; }
  base::Result<std::unique_ptr<ra::Listener>> Open(const base::ContextPtr&, const ra::OpenConfig&) override {
    return std::unique_ptr<ra::Listener>(new QuietListener());
  }
};

std::unique_ptr<ra::Manager> RealManager(std::function<base::Status()> guard) {
  ra::Config cfg;
  cfg.Provider = std::make_shared<QuietProvider>();
  cfg.Serve = [](const std::shared_ptr<ra::Listener>& ln) -> base::Status {
    while (true) {
      auto conn = ln->Accept();
      if (!conn.ok()) return conn.error();
    }
  };
  cfg.Env = {.AuthToken = "tok_desktop_tray", .Domain = ""};
  cfg.Guard = std::move(guard);
  return ra::NewManager(std::move(cfg));
}

TEST_F(RemoteTrayTest, RealManagerSwitchesOnCopiesAndSwitchesOff) {
  auto manager = RealManager([] { return base::OkStatus(); });
  Make();
  tray_->Attach(WrapManager(*manager));
  ASSERT_TRUE(Eventually([&] { return items_.toggle().enabled; }));
  EXPECT_EQ(items_.toggle().label, kRemoteLabelOff);

  tray_->OnToggle();
  ASSERT_TRUE(Eventually([&] { return items_.copy(); }));
  EXPECT_EQ(items_.toggle().label, kRemoteLabelOn);
  EXPECT_TRUE(items_.toggle().checked);
  EXPECT_THAT(Notes(), ElementsAre(Note{"Remote access is on", "https://quiet-otter.example"}));
  tray_->OnCopy();
  ASSERT_TRUE(Eventually([&] { return Copied().size() == 1; }));
  EXPECT_EQ(Copied()[0], "https://quiet-otter.example");

  tray_->OnToggle();
  ASSERT_TRUE(Eventually([&] { return items_.toggle().label == kRemoteLabelOff; }));
  EXPECT_FALSE(items_.toggle().checked);
  EXPECT_FALSE(items_.copy());
  EXPECT_EQ(Notes().size(), 1u);
  tray_.reset();  // before the manager goes
}

TEST_F(RemoteTrayTest, RealManagerGuardRefusal) {
  auto manager = RealManager([] {
    return ra::NewGuardError("setup_required", "Create the first user account before turning on remote access.");
  });
  Make();
  tray_->Attach(WrapManager(*manager));
  tray_->OnToggle();
  ASSERT_TRUE(Eventually([&] { return Opened().size() == 1; }));
  EXPECT_EQ(Opened()[0], kRemoteSettingsPath);
  EXPECT_THAT(Notes(), ElementsAre(Note{"Remote access needs setup",
                                        "Create the first user account before turning on remote access."}));
  EXPECT_EQ(items_.toggle().label, kRemoteLabelOff);
  EXPECT_FALSE(items_.copy());
  tray_.reset();
}

}  // namespace
}  // namespace rezaza::desktop

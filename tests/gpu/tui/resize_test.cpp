// The resize screen over a fake control plane: typing, the checks, the restart question and
// the request it makes.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/tui/model.h"
#include "gpu/tui/styles.h"
#include "screen_test.h"

namespace rezaza::gpu::tui {
namespace {

using rezaza::tui::Attr;
using rezaza::tui::Block;
using testing::ExpectScreen;
using testing::FullSession;
using ::testing::HasSubstr;
using ::testing::Not;

class ResizeTest : public testing::ScreenTest {
 protected:
  // The dashboard's running session (volume 50 GB, container disk 20 GB), then "Resize Disk".
  void Open() {
    cp_->sessions = {FullSession()};
    Start();
    Press({"down", "down", "down", "down", "enter"});
    ASSERT_EQ(m_->activeScreen, screenResize);
    ASSERT_FALSE(m_->sidebarFocus);
  }
  std::string Content() { return m_->viewResize().TrimmedText(); }
};

TEST_F(ResizeTest, ApplyChecksAsksAndSends) {
  struct Case {
    std::string name;
    std::vector<std::string_view> keys;
    std::string error;  // shown under the button
    bool confirm;       // the restart question open at the end
    std::vector<std::string> requests;
  };
  for (const Case& c : {
           Case{"volume below the current size",
                {"4", "0", "down", "down", "enter"},
                "Volume must be ≥ 50 GB",
                false,
                {}},
           Case{"disk below the current size", {"down", "1", "0", "down", "enter"}, "Disk must be ≥ 20 GB", false, {}},
           Case{"nothing typed", {"down", "down", "enter"}, "No changes to apply", false, {}},
           Case{"only a zero typed", {"0", "down", "down", "enter"}, "No changes to apply", false, {}},
           Case{
               "volume only: sent at once", {"8", "0", "down", "down", "enter"}, "", false, {"resize 7 vol=80 disk=0"}},
           Case{"equal sizes are accepted", {"5", "0", "down", "down", "enter"}, "", false, {"resize 7 vol=50 disk=0"}},
           Case{"an unchanged disk needs no question",
                {"6", "0", "down", "2", "0", "down", "enter"},
                "",
                false,
                {"resize 7 vol=60 disk=20"}},
           Case{"a new disk asks first", {"down", "3", "0", "down", "enter"}, "", true, {}},
           Case{"esc closes the question and keeps the targets",
                {"down", "3", "0", "down", "enter", "esc"},
                "",
                false,
                {}},
           Case{"enter in the question sends",
                {"down", "3", "0", "down", "enter", "esc", "enter", "x", "q", "enter"},
                "",
                false,
                {"resize 7 vol=0 disk=30"}},
           Case{"enter off the button does nothing", {"9", "9", "enter", "down", "enter"}, "", false, {}},
           Case{"digits on the button do nothing", {"down", "down", "7", "enter"}, "No changes to apply", false, {}},
       }) {
    SCOPED_TRACE(c.name);
    cp_ = std::make_shared<testing::FakeControlPlane>();
    Open();
    for (std::string_view k : c.keys) sim_->Press(k);
    EXPECT_EQ(cp_->requests, c.requests);
    EXPECT_EQ(m_->resizeConfirm, c.confirm);
    if (c.requests.empty()) {
      EXPECT_EQ(m_->resizeError, c.error);
      EXPECT_EQ(m_->activeScreen, screenResize);
      if (!c.error.empty()) {
        EXPECT_THAT(Content(), HasSubstr("  ✗ " + c.error));
      }
    } else {
      EXPECT_EQ(m_->activeScreen, screenDashboard);  // a resize that worked
      EXPECT_TRUE(m_->sidebarFocus);
    }
  }
  // The question keeps the typed targets and shows them.
  Open();
  Press({"down", "3", "0", "down", "enter", "esc"});
  EXPECT_EQ(m_->resizeDiskGB, 30);
  Press({"enter"});
  ExpectScreen("resize_confirm", sim_->View());
}

TEST_F(ResizeTest, TypingIsCappedAndZeroIsShownButUnset) {
  struct Step {
    std::string_view key;
    std::int64_t target;
    std::string input;
  };
  Open();
  for (const Step& s : {Step{"5", 5, "5"}, Step{"0", 50, "50"}, Step{"0", 500, "500"}, Step{"0", 5000, "5000"},
                        Step{"0", 10000, "10000"}, Step{"0", 10000, "10000"}, Step{"9", 10000, "10000"},
                        Step{"backspace", 1000, "1000"}, Step{"x", 1000, "1000"}, Step{"j", 1000, "1000"}}) {
    sim_->Press(s.key);
    EXPECT_EQ(m_->resizeVolGB, s.target) << s.key;
    EXPECT_EQ(m_->resizeInput, s.input) << s.key;
  }
  for (int i = 0; i < 50; ++i) sim_->Press("7");
  EXPECT_EQ(m_->resizeVolGB, 10000);
  EXPECT_EQ(m_->resizeInput, "10000");
  for (int i = 0; i < 6; ++i) sim_->Press("backspace");
  EXPECT_EQ(m_->resizeVolGB, 0);
  EXPECT_THAT(Content(), HasSubstr("Current: 50 GB → __ GB ← type number"));

  // "0": the target stays 0, but what was typed is shown, bold, underlined, in 220.
  Press({"0"});
  EXPECT_EQ(m_->resizeVolGB, 0);
  Block view = m_->viewResize();
  EXPECT_THAT(view.TrimmedText(), HasSubstr("Current: 50 GB → 0 GB ← type number"));
  bool found = false;
  for (const auto& line : view.lines()) {
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      if (line[i].text == "→") {
        EXPECT_EQ(line[i].attr, (Attr{.fg = kColorHighlight, .bold = true, .underline = true}));
        found = true;
      }
    }
  }
  EXPECT_TRUE(found);
  // Away and back: the typed target is kept and shown dim until a new digit replaces it.
  Press({"4", "0", "0", "down", "up"});
  EXPECT_EQ(m_->resizeVolGB, 400);
  EXPECT_THAT(Content(), HasSubstr("Current: 50 GB → 400 GB ← type number"));
  ExpectScreen("resize_kept_target", sim_->View());
  Press({"6"});
  EXPECT_EQ(m_->resizeVolGB, 6);
}

TEST_F(ResizeTest, QDoesNothingAndEscClearsEverything) {
  Open();
  Press({"7", "0", "q", "k"});
  EXPECT_FALSE(sim_->quit());
  EXPECT_EQ(m_->resizeVolGB, 70);
  EXPECT_EQ(m_->resizeCursor, 0);
  Press({"down", "down", "enter"});
  EXPECT_EQ(cp_->requests, std::vector<std::string>({"resize 7 vol=70 disk=0"}));
  Open();
  Press({"4", "down", "down", "enter"});
  ASSERT_EQ(m_->resizeError, "Volume must be ≥ 50 GB");
  Press({"esc"});
  EXPECT_EQ(m_->activeScreen, screenDashboard);
  EXPECT_EQ(m_->resizeVolGB, 0);
  EXPECT_EQ(m_->resizeCursor, 0);
  EXPECT_EQ(m_->resizeError, "");
  Press({"ctrl+c"});
  EXPECT_TRUE(sim_->quit());
}

TEST_F(ResizeTest, AFailedResizeStaysWithItsMessage) {
  cp_->action_error = base::Error("failed to resize pod: API returned status 400: volume too large");
  Open();
  Press({"down", "4", "0", "down", "enter", "enter"});
  EXPECT_EQ(cp_->requests, std::vector<std::string>({"resize 7 vol=0 disk=40"}));
  EXPECT_FALSE(m_->resizeConfirm);
  EXPECT_EQ(m_->activeScreen, screenResize);
  EXPECT_EQ(m_->resizeDiskGB, 40);
  ExpectScreen("resize_failed", sim_->View());
  // The targets stay: the user can apply again.
  cp_->action_error.reset();
  Press({"enter", "enter"});
  EXPECT_EQ(cp_->requests.size(), 2u);
  EXPECT_EQ(m_->activeScreen, screenDashboard);
}

TEST_F(ResizeTest, ASessionWithoutSizesCountsThemAsZero) {
  GPUSession bare = testing::Session(3, "running");
  cp_->sessions = {bare};
  Start();
  Press({"down", "down", "down", "down", "enter"});
  ASSERT_EQ(m_->activeScreen, screenResize);
  EXPECT_THAT(Content(), HasSubstr("Current: 0 GB"));
  Press({"1", "down", "down", "enter"});
  EXPECT_EQ(cp_->requests, std::vector<std::string>({"resize 3 vol=1 disk=0"}));
}

}  // namespace
}  // namespace rezaza::gpu::tui

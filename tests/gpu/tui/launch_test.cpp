// The launch wizard over a fake control plane: its keys, its four panels and what it asks
// the control plane for.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/tui/model.h"
#include "screen_test.h"

namespace rezaza::gpu::tui {
namespace {

using rezaza::tui::KeyMsg;
using testing::ExpectScreen;
using ::testing::HasSubstr;
using ::testing::Not;

class LaunchTest : public testing::ScreenTest {
 protected:
  void SetUp() override {
    cp_->templates = {Template{.ID = "tpl-1", .Name = "PyTorch 2.4", .ImageName = "runpod/pytorch:2.4"},
                      Template{.ID = "tpl-2", .Name = "Bare"}};
  }
  std::string Panel() { return m_->viewLaunchPanel().TrimmedText(); }
};

TEST_F(LaunchTest, TierCursorStaysWithinTheTiers) {
  struct Case {
    std::vector<std::string_view> keys;
    int cursor;
  };
  for (const Case& c :
       {Case{{"down", "down", "down"}, 2}, Case{{"up"}, 0}, Case{{"j", "j", "k"}, 1}, Case{{"down", "x", "5"}, 1}}) {
    Start();
    OpenWizard();
    for (std::string_view k : c.keys) sim_->Press(k);
    EXPECT_EQ(m_->tierCursor, c.cursor) << ::testing::PrintToString(c.keys);
    EXPECT_EQ(m_->launchStep, 0);
  }
  ExpectScreen("launch_tiers_pro", sim_->View());
  EXPECT_EQ(cp_->template_calls, 0);
}

TEST_F(LaunchTest, EnterOnATierShowsTheLaunchingPanelUntilTheTemplatesArrive) {
  Start();
  OpenWizard();
  Press({"down", "down"});
  // The key alone, its command held back: the panel the user sees while the list loads.
  rezaza::tui::Cmd load = m_->Update(KeyMsg{"enter"});
  ASSERT_TRUE(load);
  EXPECT_EQ(m_->launchStep, 3);
  EXPECT_EQ(m_->selectedTier.Name, "beast");
  ExpectScreen("launch_loading_templates", sim_->View());
  Press({"esc", "up", "enter"});  // nothing moves while the command runs
  EXPECT_EQ(m_->launchStep, 3);
  EXPECT_EQ(m_->activeScreen, screenLaunch);

  sim_->Send(RunCmd(std::move(load)));
  EXPECT_EQ(cp_->template_calls, 1);
  EXPECT_EQ(m_->launchStep, 1);
  EXPECT_EQ(m_->templateCursor, 0);
  EXPECT_THAT(Panel(), HasSubstr("▸  PyTorch 2.4"));
  Press({"down", "down"});
  EXPECT_EQ(m_->templateCursor, 1);
  Press({"esc"});
  EXPECT_EQ(m_->launchStep, 0);
  EXPECT_EQ(m_->tierCursor, 0);
  Press({"esc"});
  EXPECT_EQ(m_->activeScreen, screenDashboard);
}

TEST_F(LaunchTest, NoTemplates) {
  cp_->templates.clear();
  Start();
  OpenWizard();
  Press({"down", "down", "enter"});
  EXPECT_EQ(m_->launchStep, 1);
  ExpectScreen("launch_no_templates", sim_->View());
  Press({"enter", "down"});
  EXPECT_EQ(m_->launchStep, 1);
  Press({"esc"});
  EXPECT_EQ(m_->launchStep, 0);
  EXPECT_EQ(m_->tierCursor, 0);
}

TEST_F(LaunchTest, LongImageNamesAreCutAtACharacterBoundary) {
  const std::string ascii45 = "registry.example.com/team/pytorch-cuda:12.4";  // 43 bytes
  struct Case {
    std::string image;
    std::string shown;
  };
  for (const Case& c : {
           Case{std::string(40, 'a'), std::string(40, 'a')},
           Case{std::string(45, 'b'), std::string(37, 'b') + "..."},
           Case{ascii45, ascii45.substr(0, 37) + "..."},
           // A 3-byte character across byte 37 is left out whole.
           Case{std::string(35, 'c') + "日本語", std::string(35, 'c') + "..."},
       }) {
    cp_->templates = {Template{.ID = "t", .Name = "T", .ImageName = c.image}};
    Start();
    OpenWizard();
    Press({"enter"});
    EXPECT_THAT(Panel(), HasSubstr("  " + c.shown + "\n")) << c.image;
  }
  cp_->templates = {Template{.ID = "t1", .Name = "PyTorch 2.4", .ImageName = std::string(45, 'x')},
                    Template{.ID = "t2", .Name = "No image"}};
  Start();
  OpenWizard();
  Press({"down", "enter"});
  ExpectScreen("launch_templates", sim_->View());
}

TEST_F(LaunchTest, StorageDigitsBackspaceAndTheCap) {
  struct Step {
    std::string_view key;
    std::int64_t volume, disk;
    std::string shown;  // on the panel afterwards
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  std::vector<Step> long_run = {{"2", 2, 0, "2 GB"},       {"0", 20, 0, "20 GB"},       {"0", 200, 0, "200 GB"},
                                {"0", 2000, 0, "2000 GB"}, {"0", 10000, 0, "10000 GB"}, {"1", 10000, 0, "10000 GB"}};
  for (int i = 0; i < 45; ++i) long_run.push_back({"9", 10000, 0, "10000 GB"});
  long_run.push_back({"backspace", 10000, 0, "10000 GB"});
  for (const Case& c : {
           Case{"type and erase",
                {{"5", 5, 0, "5 GB"},
                 {"0", 50, 0, "50 GB"},
                 {"backspace", 5, 0, "5 GB"},
                 {"backspace", 0, 0, "20 GB (default)"},
                 {"backspace", 0, 0, "20 GB (default)"}}},
           Case{"fifty digits", long_run},
           Case{"moving keeps the sizes and starts a new number",
                {{"down", 0, 0, ""}, {"7", 0, 7, "7 GB"}, {"up", 0, 7, ""}, {"3", 3, 7, "3 GB"}, {"1", 31, 7, ""}}},
           Case{"enter on a size row does nothing", {{"4", 4, 0, ""}, {"enter", 4, 0, "4 GB"}}},
           Case{"letters do nothing", {{"a", 0, 0, "20 GB (default)"}, {"-", 0, 0, ""}}},
           Case{"digits on the launch row set nothing",
                {{"down", 0, 0, ""}, {"down", 0, 0, ""}, {"9", 0, 0, ""}, {"down", 0, 0, ""}}},
       }) {
    SCOPED_TRACE(c.name);
    Start();
    OpenStorage(0);
    for (const Step& s : c.steps) {
      sim_->Press(s.key);
      EXPECT_EQ(m_->volumeGB, s.volume) << s.key;
      EXPECT_EQ(m_->containerDiskGB, s.disk) << s.key;
      if (!s.shown.empty()) {
        EXPECT_THAT(Panel(), HasSubstr("  " + s.shown)) << s.key;
      }
    }
    EXPECT_EQ(m_->launchStep, 2);
    EXPECT_TRUE(cp_->requests.empty());
  }
  EXPECT_EQ(m_->storageCursor, 2);
}

TEST_F(LaunchTest, StorageScreens) {
  Start();
  OpenStorage(0);
  ExpectScreen("launch_storage_starter", sim_->View());
  Press({"esc"});
  EXPECT_EQ(m_->launchStep, 1);
  Press({"enter", "q"});
  EXPECT_TRUE(sim_->quit());
}

TEST_F(LaunchTest, AMountedVolumeLocksTheDataCentreAndDropsTheVolumeRow) {
  Start();
  m_->mountVolume = NetworkVolume{.ID = "vol-9", .Name = "datasets", .SizeGB = 75, .DataCenterID = "EU-RO-1"};
  OpenWizard();
  ExpectScreen("launch_tiers_locked", sim_->View());
  Press({"down", "enter", "enter"});
  ExpectScreen("launch_storage_mounted", sim_->View());
  Press({"8"});  // the first row is now the container disk
  EXPECT_EQ(m_->containerDiskGB, 8);
  EXPECT_EQ(m_->volumeGB, 0);
  Press({"down", "down", "enter"});
  EXPECT_EQ(cp_->requests,
            std::vector<std::string>({"launch pro tpl-1 key=ssh-ed25519 AAAA vol=0 disk=8 netvol=vol-9"}));
  // Launched: back on the dashboard; the next pass of the wizard still has the volume.
  EXPECT_EQ(m_->activeScreen, screenDashboard);
  Press({"down", "down", "enter"});
  EXPECT_THAT(Panel(), HasSubstr("🔒 Data center locked: EU-RO-1  (volume: datasets)"));
}

TEST_F(LaunchTest, LaunchRequestsAndFailures) {
  struct Case {
    std::string name;
    int tier;
    std::vector<std::string_view> keys;  // at the storage step, before "enter" on the launch row
    std::optional<base::Error> key_error, launch_error;
    std::vector<std::string> requests;
    std::string error;  // of the error view; empty for a launch that worked
  };
  for (const Case& c : {
           Case{"nothing typed",
                0,
                {"down", "down"},
                {},
                {},
                {"launch starter tpl-1 key=ssh-ed25519 AAAA vol=0 disk=0 netvol="},
                ""},
           Case{"both typed",
                2,
                {"1", "2", "0", "down", "6", "0", "down"},
                {},
                {},
                {"launch beast tpl-1 key=ssh-ed25519 AAAA vol=120 disk=60 netvol="},
                ""},
           Case{"no key",
                1,
                {"down", "down"},
                base::Error("failed to write private key: disk full"),
                {},
                {},
                "SSH key error: failed to write private key: disk full"},
           Case{"refused",
                1,
                {"down", "down"},
                {},
                base::Error("failed to launch GPU session: API returned status 409: no capacity"),
                {"launch pro tpl-1 key=ssh-ed25519 AAAA vol=0 disk=0 netvol="},
                "failed to launch GPU session: API returned status 409: no capacity"},
       }) {
    SCOPED_TRACE(c.name);
    cp_ = std::make_shared<testing::FakeControlPlane>();
    SetUp();
    cp_->key_error = c.key_error;
    cp_->launch_error = c.launch_error;
    Start();
    OpenStorage(c.tier);
    for (std::string_view k : c.keys) sim_->Press(k);
    Press({"enter"});
    EXPECT_EQ(cp_->requests, c.requests);
    if (c.error.empty()) {
      EXPECT_EQ(m_->activeScreen, screenDashboard);
      EXPECT_EQ(m_->launchStep, 0);
      EXPECT_TRUE(m_->sidebarFocus);
      continue;
    }
    ASSERT_TRUE(m_->err);
    EXPECT_EQ(m_->err->message(), c.error);
    EXPECT_THAT(Screen(), HasSubstr("✗ Error"));
    // "esc" goes back to the storage step with what was typed, for another try.
    const std::int64_t volume = m_->volumeGB;
    Press({"up", "enter"});
    EXPECT_TRUE(m_->err);
    Press({"esc"});
    EXPECT_FALSE(m_->err);
    EXPECT_EQ(m_->launchStep, 2);
    EXPECT_EQ(m_->volumeGB, volume);
    EXPECT_THAT(Screen(), HasSubstr("Storage Configuration"));
  }
}

TEST_F(LaunchTest, AFailedTemplateListingGoesBackToTheTierStep) {
  cp_->templates_error = base::Error("failed to list GPU templates: API returned status 500: boom");
  Start();
  OpenWizard();
  Press({"down", "enter"});
  ExpectScreen("launch_templates_failed", sim_->View());
  Press({"enter", "down"});
  EXPECT_EQ(cp_->template_calls, 1);
  Press({"esc"});
  EXPECT_FALSE(m_->err);
  EXPECT_EQ(m_->launchStep, 0);
  EXPECT_EQ(m_->tierCursor, 1);
  cp_->templates_error.reset();
  Press({"enter"});
  EXPECT_EQ(m_->launchStep, 1);
  // A later opening starts at the tier step, not at the old error.
  cp_->templates_error = base::Error("failed to list GPU templates: down");
  Press({"esc", "enter"});
  ASSERT_TRUE(m_->err);
  Press({"tab", "enter"});  // "Launch New" from the sidebar
  EXPECT_FALSE(m_->err);
  EXPECT_EQ(m_->launchStep, 0);
  EXPECT_THAT(Screen(), HasSubstr("Select GPU Tier"));
}

TEST_F(LaunchTest, QuitKeysInEveryStep) {
  struct Case {
    int steps_in;  // 0 tiers, 1 templates, 2 storage
    std::string_view key;
  };
  for (const Case& c : {Case{0, "q"}, Case{1, "q"}, Case{2, "q"}, Case{2, "ctrl+c"}}) {
    Start();
    OpenWizard();
    for (int i = 0; i < c.steps_in; ++i) Press({"enter"});
    ASSERT_EQ(m_->launchStep, c.steps_in);
    sim_->Press(c.key);
    EXPECT_TRUE(sim_->quit()) << c.steps_in << " " << c.key;
  }
  // With the sidebar focused at the storage step "q" is text for nobody.
  Start();
  OpenStorage(0);
  Press({"tab", "q"});
  EXPECT_FALSE(sim_->quit());
  EXPECT_THAT(Screen(), Not(HasSubstr("Launching GPU Pod...")));
}

}  // namespace
}  // namespace rezaza::gpu::tui

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/tui/model.h"
#include "gpu/tui/styles.h"
#include "tui/simulator.h"
#include "tui_test_util.h"

namespace rezaza::gpu::tui {
namespace {

using rezaza::tui::Block;
using rezaza::tui::Cell;
using rezaza::tui::Simulator;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ExpectScreen;
using testing::FakeControlPlane;
using testing::FullSession;
using testing::Session;

class ModelTest : public ::testing::Test {
 protected:
  // The start state of RunTUI, with the spinner's clock fixed.
  void Make() {
    m_ = NewModel(cp_);
    m_->nowMillis = [] { return std::int64_t{0}; };
    sim_ = std::make_unique<Simulator>(*m_);
  }
  void Start() {
    Make();
    sim_->Start();
  }
  std::string Screen() { return sim_->View().TrimmedText(); }
  std::vector<std::string> Labels() {
    std::vector<std::string> out;
    for (const sidebarItem& i : m_->sidebarItems) out.push_back(i.isSep ? "---" : i.label);
    return out;
  }
  void Press(std::initializer_list<const char*> keys) {
    for (const char* k : keys) sim_->Press(k);
  }

  std::shared_ptr<FakeControlPlane> cp_ = std::make_shared<FakeControlPlane>();
  std::unique_ptr<model> m_;
  std::unique_ptr<Simulator> sim_;
};

// The first cell of the view whose glyph is `text`.
const Cell* findCell(const Block& b, std::string_view text) {
  for (const auto& line : b.lines()) {
    for (const Cell& c : line) {
      if (c.text == text) return &c;
    }
  }
  return nullptr;
}

// The first cell of `text` after the run of cells that spell `after_blanks` (blanks first,
// then the word), e.g. the status word after the pod id's four blanks.
const Cell* findText(const Block& b, const std::string& after_blanks) {
  const std::size_t blanks = after_blanks.find_first_not_of(' ');
  for (const auto& line : b.lines()) {
    for (std::size_t i = 0; i + after_blanks.size() <= line.size(); ++i) {
      bool match = true;
      for (std::size_t k = 0; k < after_blanks.size() && match; ++k) match = line[i + k].text == std::string(1, after_blanks[k]);
      if (match && (i + after_blanks.size() == line.size() || line[i + after_blanks.size()].text == " ")) {
        return &line[i + blanks];
      }
    }
  }
  return nullptr;
}

TEST_F(ModelTest, StartsOnTheDashboardWithTheLoadingLine) {
  Make();
  EXPECT_EQ(Labels(), std::vector<std::string>({"Dashboard", "Volumes", "Launch New"}));
  EXPECT_EQ(m_->sidebarCursor, 0);
  EXPECT_TRUE(m_->sidebarFocus);
  ExpectScreen("dashboard_loading", sim_->View());
  m_->nowMillis = [] { return std::int64_t{120 * 8 * 1000 + 120 * 3}; };
  EXPECT_THAT(Screen(), HasSubstr("⢿ Loading pod status..."));
  sim_->Start();
  EXPECT_EQ(cp_->list_calls, 1);
}

TEST_F(ModelTest, DashboardShowsTheBestSession) {
  GPUSession disk_only = Session(4, "stopped");
  disk_only.ContainerDiskGB = 30;
  GPUSession failed = Session(5, "error");
  failed.ErrorMessage = "no capacity in US-TX-3";
  struct Case {
    std::string screen;
    std::vector<GPUSession> sessions;
    std::optional<base::Error> list_error;
    std::string dot;   // the glyph and colours of the status dot and word
    int dot_color = 0;
    int status_color = 0;
  };
  for (const Case& c : {
           Case{"dashboard_empty", {}, std::nullopt, "", 0, 0},
           Case{"dashboard_running_and_stopped", {Session(2, "stopped"), FullSession()}, std::nullopt, "●", 42, 42},
           Case{"dashboard_three",
                {Session(1, "exited"), Session(2, "stopped"), Session(3, "creating")},
                std::nullopt,
                "●",
                220,
                220},
           Case{"dashboard_equal_rank",
                {Session(1, "stopped", "pod-first"), Session(2, "stopped", "pod-second")},
                std::nullopt,
                "●",
                196,
                196},
           Case{"dashboard_unknown_status", {Session(1, "paused"), Session(2, "")}, std::nullopt, "●", 240, 240},
           Case{"dashboard_disk_only", {disk_only}, std::nullopt, "●", 196, 196},
           Case{"dashboard_error_session", {failed}, std::nullopt, "✕", 196, 196},
           Case{"dashboard_list_error",
                {},
                base::Error("request to GET /api/gpu/sessions/?sandbox_id=sb-7 failed: Couldn't connect to server"),
                "",
                0,
                0},
       }) {
    SCOPED_TRACE(c.screen);
    cp_ = std::make_shared<FakeControlPlane>();
    cp_->sessions = c.sessions;
    cp_->list_error = c.list_error;
    Start();
    Block view = sim_->View();
    ExpectScreen(c.screen, view);
    if (!c.dot.empty()) {
      const Cell* dot = findCell(view, c.dot);
      ASSERT_NE(dot, nullptr);
      EXPECT_EQ(dot->attr.fg, c.dot_color);
      const Cell* word = findText(view, "    " + m_->dashSession->Status);
      ASSERT_NE(word, nullptr);
      EXPECT_EQ(word->attr, (rezaza::tui::Attr{.fg = c.status_color, .bold = true}));
    }
  }
}

TEST_F(ModelTest, PicksByRankAndCountsTheOthers) {
  std::vector<GPUSession> many;
  for (int i = 0; i < 10000; ++i) many.push_back(Session(i, i == 6543 ? "running" : "exited"));
  statusRefreshMsg picked = pickDashboardSession(many);
  ASSERT_TRUE(picked.session);
  EXPECT_EQ(picked.session->ID, 6543);
  EXPECT_EQ(picked.otherCount, 9999);
  cp_->sessions = many;
  Start();
  EXPECT_THAT(Screen(), HasSubstr("+9999 other sessions"));
  EXPECT_EQ(pickDashboardSession(std::vector<GPUSession>{}).session, std::nullopt);
  EXPECT_EQ(pickDashboardSession(base::Error("down")).err->message(), "down");
}

TEST_F(ModelTest, SidebarCursorRestsOnAHeaderAfterAShrink) {
  cp_->sessions = {FullSession()};
  Start();
  EXPECT_EQ(Labels(), std::vector<std::string>({"Dashboard", "Volumes", "Launch New", "---", "Pod Actions", "Stop",
                                                "Resize Disk", "Kill"}));
  Press({"down", "down", "down", "down", "down"});
  EXPECT_EQ(m_->sidebarCursor, 7);  // Kill
  cp_->sessions = {Session(1, "paused")};
  sim_->Advance(kRefreshInterval);
  EXPECT_EQ(Labels(), std::vector<std::string>({"Dashboard", "Volumes", "Launch New", "---", "Pod Actions"}));
  EXPECT_EQ(m_->sidebarCursor, 4);  // the header: nothing selectable follows
  EXPECT_THAT(Screen(), Not(HasSubstr("▸")));
  Press({"up"});
  EXPECT_EQ(m_->sidebarCursor, 2);
  EXPECT_THAT(Screen(), HasSubstr("▸ Launch New"));
}

TEST_F(ModelTest, SidebarNavigationSkipsHeadersAndSeparators) {
  cp_->sessions = {Session(1, "stopped")};
  Start();
  struct Step {
    const char* key;
    int cursor;
  };
  for (auto [key, cursor] : {Step{"j", 1}, Step{"down", 2}, Step{"j", 5}, Step{"down", 6}, Step{"down", 6},
                             Step{"k", 5}, Step{"up", 2}, Step{"k", 1}, Step{"k", 0}, Step{"up", 0}, Step{"x", 0}}) {
    sim_->Press(key);
    EXPECT_EQ(m_->sidebarCursor, cursor) << key;
  }
  EXPECT_TRUE(cp_->actions.empty());
}

TEST_F(ModelTest, SidebarDrawsTheCursorOnlyWhileFocused) {
  Start();
  EXPECT_THAT(Screen(), HasSubstr("▸ Dashboard"));
  Block focused = renderSidebar(*m_);
  EXPECT_EQ(findCell(focused, "│")->attr.fg, kColorTitle);
  const Cell* cursor = findCell(focused, "▸");
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->attr.bg, kColorSelectedBg);

  Press({"tab"});
  EXPECT_FALSE(m_->sidebarFocus);
  Block unfocused = renderSidebar(*m_);
  EXPECT_EQ(findCell(unfocused, "▸"), nullptr);
  EXPECT_EQ(findCell(unfocused, "│")->attr.fg, kColorDim);
  const Cell* active = findCell(unfocused, "D");  // "Dashboard", the active screen's entry
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->attr, (rezaza::tui::Attr{.fg = kColorTitle, .bold = true}));
  const Cell* other = findCell(unfocused, "V");
  EXPECT_EQ(other->attr, (rezaza::tui::Attr{.fg = kColorValue}));
}

TEST_F(ModelTest, DashboardKeysActOnTheSessionShown) {
  struct Case {
    std::string name;
    std::vector<GPUSession> sessions;
    std::vector<const char*> keys;
    std::vector<std::string> actions;
  };
  for (const Case& c : {
           // An exited session listed before a stopped one: the stopped one is shown and resumed.
           Case{"r resumes the shown session", {Session(1, "exited"), Session(2, "stopped")}, {"r"}, {"resume 2"}},
           Case{"r on a running pod", {Session(1, "running")}, {"r"}, {}},
           Case{"s stops the running pod", {Session(1, "stopped"), Session(3, "running")}, {"s"}, {"stop 3"}},
           Case{"s on a stopped pod", {Session(1, "stopped")}, {"s"}, {}},
           Case{"n, s and r with the content focused", {Session(1, "stopped")}, {"tab", "n", "s", "r"}, {}},
           Case{"Stop from the sidebar", {Session(4, "running")}, {"down", "down", "down", "enter"}, {"stop 4"}},
           Case{"Resume from the sidebar", {Session(5, "exited")}, {"down", "down", "down", "enter"}, {"resume 5"}},
           // Kill offered for a session in error acts on it, running or not.
           Case{"Kill on a session in error", {Session(6, "error")}, {"down", "down", "down", "enter", "y"}, {"kill 6"}},
       }) {
    SCOPED_TRACE(c.name);
    cp_ = std::make_shared<FakeControlPlane>();
    cp_->sessions = c.sessions;
    Start();
    for (const char* k : c.keys) sim_->Press(k);
    EXPECT_EQ(cp_->actions, c.actions);
    EXPECT_EQ(m_->activeScreen, screenDashboard);
  }
}

TEST_F(ModelTest, NOpensTheWizardKeepingTheMountedVolume) {
  Start();
  m_->mountVolume = NetworkVolume{.ID = "vol-1"};
  Press({"n"});
  EXPECT_EQ(m_->activeScreen, screenLaunch);
  EXPECT_FALSE(m_->sidebarFocus);
  ASSERT_TRUE(m_->mountVolume);
  EXPECT_EQ(m_->mountVolume->ID, "vol-1");
}

TEST_F(ModelTest, KillAsksFirst) {
  cp_->sessions = {FullSession()};
  Start();
  Press({"down", "down", "down", "down", "down", "enter"});  // Kill
  EXPECT_TRUE(m_->killConfirm);
  ExpectScreen("kill_confirm", sim_->View());
  Press({"x", "tab", "down"});  // only the answer counts
  EXPECT_TRUE(m_->killConfirm);
  EXPECT_EQ(m_->sidebarCursor, 7);
  Press({"n"});
  EXPECT_FALSE(m_->killConfirm);
  EXPECT_TRUE(cp_->actions.empty());
  Press({"enter", "esc"});
  EXPECT_FALSE(m_->killConfirm);
  // The session shown when the question was asked is the one killed, even if the next
  // refresh shows another.
  Press({"enter"});
  cp_->sessions = {Session(9, "running")};
  sim_->Advance(kRefreshInterval);
  Press({"Y"});
  EXPECT_EQ(cp_->actions, std::vector<std::string>({"kill 7"}));
  EXPECT_TRUE(m_->dashSession && m_->dashSession->ID == 9);
}

TEST_F(ModelTest, AFailedActionStaysOnScreenUntilTheNextKey) {
  cp_->sessions = {Session(2, "stopped")};
  cp_->action_error = base::Error("API returned status 409: {\"error\":\"pod is busy\"}");
  Start();
  Press({"r"});
  EXPECT_EQ(cp_->list_calls, 2);  // the fetch that follows the action
  ExpectScreen("action_failed", sim_->View());
  sim_->Advance(kRefreshInterval);  // a periodic fetch keeps it
  EXPECT_THAT(Screen(), HasSubstr("✗ Resume failed"));
  Press({"down"});
  EXPECT_THAT(Screen(), Not(HasSubstr("Resume failed")));
}

TEST_F(ModelTest, QuitKeys) {
  struct Case {
    std::string name;
    std::function<void(model&)> state;
    const char* key;
    bool quits;
  };
  auto dashboard = [](model&) {};
  auto resize = [](model& m) { m.activeScreen = screenResize; };
  auto createForm = [](model& m) {
    m.activeScreen = screenVolumes;
    m.volumeCreateMode = true;
  };
  auto storageStep = [](model& m) {
    m.activeScreen = screenLaunch;
    m.launchStep = 2;
  };
  auto unfocusedResize = [](model& m) {
    m.activeScreen = screenResize;
    m.sidebarFocus = false;
  };
  auto killQuestion = [](model& m) { m.killConfirm = true; };
  for (const Case& c : {
           Case{"q on the dashboard", dashboard, "q", true},
           Case{"q on the resize screen", resize, "q", false},
           Case{"q on the resize screen, content focused", unfocusedResize, "q", false},
           Case{"q in the create-volume form", createForm, "q", false},
           Case{"q at the storage step with the sidebar focused", storageStep, "q", false},
           Case{"q during the kill question", killQuestion, "q", true},
           Case{"ctrl+c on the dashboard", dashboard, "ctrl+c", true},
           Case{"ctrl+c on the resize screen", resize, "ctrl+c", true},
           Case{"ctrl+c in the create-volume form", createForm, "ctrl+c", true},
           Case{"ctrl+c at the storage step", storageStep, "ctrl+c", true},
           Case{"Q is not q", dashboard, "Q", false},
       }) {
    Start();
    c.state(*m_);
    sim_->Press(c.key);
    EXPECT_EQ(sim_->quit(), c.quits) << c.name;
  }
}

TEST_F(ModelTest, ChoosingDashboardKeepsOneRefreshCycle) {
  cp_->sessions = {Session(1, "running")};
  Start();
  EXPECT_EQ(cp_->list_calls, 1);
  for (int i = 0; i < 5; ++i) Press({"enter"});  // "Dashboard"
  EXPECT_EQ(cp_->list_calls, 6);
  // From now on one fetch every 5 s, however many times it was chosen.
  for (int period = 1; period <= 4; ++period) {
    sim_->Advance(kRefreshInterval);
    EXPECT_EQ(cp_->list_calls, 6 + period) << "after period " << period;
  }
  EXPECT_EQ(sim_->timers(), 1u);
  // A tick that finds another screen ends the cycle; coming back starts one again.
  Press({"down", "enter"});  // Volumes
  sim_->Advance(kRefreshInterval);
  EXPECT_EQ(cp_->list_calls, 10);
  EXPECT_EQ(sim_->timers(), 0u);
  Press({"up", "enter"});
  EXPECT_EQ(cp_->list_calls, 11);
  sim_->Advance(kRefreshInterval * 3);
  EXPECT_EQ(cp_->list_calls, 14);
}

TEST_F(ModelTest, PeriodicFetchesDoNotShowTheLoadingLine) {
  cp_->sessions = {Session(1, "running")};
  Start();
  sim_->Advance(kRefreshInterval);
  EXPECT_FALSE(m_->dashLoading);
  EXPECT_EQ(cp_->list_calls, 2);
}

TEST_F(ModelTest, VolumesEntryLoadsVolumesAndDataCentres) {
  cp_->volumes = {NetworkVolume{.ID = "a", .DataCenterID = "US-TX-3"}, NetworkVolume{.ID = "b", .DataCenterID = "EU-RO-1"},
                  NetworkVolume{.ID = "c", .DataCenterID = "US-TX-3"}, NetworkVolume{.ID = "d", .MountedPodID = "p"}};
  Start();
  Press({"down", "enter"});
  EXPECT_EQ(m_->activeScreen, screenVolumes);
  EXPECT_EQ(cp_->volume_calls, 1);
  EXPECT_EQ(cp_->data_center_calls, 1);
  EXPECT_FALSE(m_->volumesLoading);
  EXPECT_EQ(Labels(), std::vector<std::string>({"Dashboard", "Volumes", "Launch New", "---", "Volume Actions",
                                                "Create New", "Mount to Pod", "Delete"}));
  // Display order: the groups in byte order, EU-RO-1 (b), US-TX-3 (a, c), Unknown (d).
  for (auto [cursor, id] : std::vector<std::pair<int, std::string>>{{0, "b"}, {1, "a"}, {2, "c"}, {3, "d"}}) {
    m_->volumeCursor = cursor;
    EXPECT_EQ(m_->volumeAtCursor()->ID, id);
  }
  m_->volumeCursor = 4;
  EXPECT_EQ(m_->volumeAtCursor(), std::nullopt);
  m_->volumeCursor = 2;
  Press({"down", "down", "down"});  // Mount to Pod
  EXPECT_EQ(m_->sidebarCursor, 6);
  Press({"enter"});
  EXPECT_EQ(m_->activeScreen, screenLaunch);
  ASSERT_TRUE(m_->mountVolume);
  EXPECT_EQ(m_->mountVolume->ID, "c");
}

TEST_F(ModelTest, MessagesChangeTheStateAsTheirTableSays) {
  Start();
  const int fetches = cp_->list_calls;
  sim_->Send(resizeDoneMsg{.err = base::Error("API returned status 400: too small")});
  EXPECT_EQ(m_->resizeError, "Resize failed: API returned status 400: too small");
  m_->activeScreen = screenResize;
  m_->sidebarFocus = false;
  sim_->Send(resizeDoneMsg{});
  EXPECT_EQ(m_->activeScreen, screenDashboard);
  EXPECT_TRUE(m_->sidebarFocus);
  EXPECT_EQ(cp_->list_calls, fetches + 1);

  m_->activeScreen = screenLaunch;
  sim_->Send(launchDoneMsg{.err = base::Error("failed to launch GPU session: no capacity")});
  EXPECT_EQ(m_->err->message(), "failed to launch GPU session: no capacity");
  sim_->Send(launchDoneMsg{.session = Session(3, "creating")});
  EXPECT_EQ(m_->activeScreen, screenDashboard);
  EXPECT_FALSE(m_->err);
  EXPECT_FALSE(m_->session);
  EXPECT_EQ(cp_->list_calls, fetches + 2);

  sim_->Send(templatesLoadedMsg{.templates = {Template{.ID = "t"}}});
  EXPECT_EQ(m_->launchStep, 1);
  EXPECT_EQ(m_->templates.size(), 1u);

  m_->volumesLoading = true;
  sim_->Send(volumeCreatedMsg{.err = base::Error("failed to create network volume: quota")});
  EXPECT_FALSE(m_->volumesLoading);
  EXPECT_EQ(m_->volumesError->message(), "failed to create network volume: quota");
  m_->volumeCreateMode = true;
  sim_->Send(volumeCreatedMsg{.volume = NetworkVolume{.ID = "new"}});
  EXPECT_FALSE(m_->volumeCreateMode);
  EXPECT_EQ(cp_->volume_calls, 1);
  m_->volumeDeleteConfirm = true;
  sim_->Send(volumeDeletedMsg{});
  EXPECT_FALSE(m_->volumeDeleteConfirm);
  EXPECT_EQ(cp_->volume_calls, 2);
  sim_->Send(dataCentersLoadedMsg{.err = base::Error("failed to list data centers: down")});
  EXPECT_EQ(m_->volumesError->message(), "failed to list data centers: down");
  sim_->Send(volumesLoadedMsg{.volumes = {NetworkVolume{.ID = "v"}}});
  EXPECT_FALSE(m_->volumesError);
}

TEST_F(ModelTest, LaunchErrorViewRefillsLongMessagesAt60Bytes) {
  struct Case {
    std::string message;
    std::string want;  // the message's lines in the view
  };
  const std::string sixty = "aaaaaaaaa bbbbbbbbb ccccccccc ddddddddd eeeeeeeee ffffffffff";
  ASSERT_EQ(sixty.size(), 60u);
  const std::string sixty_one = "aaaaaaaaa bbbbbbbbb ccccccccc ddddddddd eeeeeeeee fffffffff g";
  ASSERT_EQ(sixty_one.size(), 61u);
  const std::string runs = "aaaaaaaaa bbbbbbbbb  ccccccccc ddddddddd eeeeeeeee\tfffffffff g";
  for (const Case& c : {
           Case{sixty, sixty},
           Case{"short  with  runs", "short  with  runs"},
           Case{sixty_one, "aaaaaaaaa bbbbbbbbb ccccccccc ddddddddd eeeeeeeee fffffffff\n  g"},
           Case{runs, "aaaaaaaaa bbbbbbbbb ccccccccc ddddddddd eeeeeeeee fffffffff\n  g"},
           Case{std::string(70, 'x') + " y", std::string(70, 'x') + "\n  y"},
       }) {
    Start();
    m_->activeScreen = screenLaunch;
    m_->err = base::Error(c.message);
    EXPECT_EQ(m_->viewLaunchError().TrimmedText(), "✗ Error\n\n" + c.want + "\n\n\nesc back  q quit") << c.message;
  }
  m_->err = base::Error(sixty_one);
  ExpectScreen("launch_error_61", sim_->View());
}

TEST_F(ModelTest, HugeIdsAndMessagesStayBounded) {
  GPUSession s = Session(1, "error", std::string(10 * 1024, 'p'));
  s.ErrorMessage = std::string(10 * 1024, 'e');
  cp_->sessions = {s};
  Start();
  Block view = sim_->View();
  EXPECT_GE(view.Width(), 10 * 1024);
  sim_->Resize(20, 5);
  EXPECT_EQ(sim_->View().Height(), view.Height());  // too big to centre: left where it is

  std::string words;
  for (int i = 0; i < 1000; ++i) words += "word" + std::to_string(i) + " ";
  m_->activeScreen = screenLaunch;
  m_->err = base::Error(words);
  Block err = m_->viewLaunchError();
  for (std::size_t i = 2; i + 3 < err.lines().size(); ++i) {
    std::string line;
    for (const Cell& c : err.lines()[i]) line += c.text;
    EXPECT_LE(line.size(), 2 + kErrorLineBytes) << line;
  }
}

TEST_F(ModelTest, CentresOnlyOnceTheSizeIsKnown) {
  Start();
  Block plain = sim_->View();
  EXPECT_TRUE(plain.PlainText().starts_with("   ∧ ∧"));
  sim_->Resize(120, 40);
  Block placed = sim_->View();
  ASSERT_EQ(placed.Height(), 40);
  EXPECT_EQ(placed.Width(), 120);
  const int top = (40 - plain.Height()) / 2, left = (120 - plain.Width()) / 2;
  std::string row;
  for (const Cell& c : placed.lines()[static_cast<std::size_t>(top)]) row += c.text;
  EXPECT_TRUE(row.starts_with(std::string(static_cast<std::size_t>(left), ' ') + "   ∧ ∧")) << row;
}

}  // namespace
}  // namespace rezaza::gpu::tui

// The network-volume screens over a fake control plane: the grouped list and its cursor,
// the delete question, mounting, the create form and its checks.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/tui/model.h"
#include "screen_test.h"

namespace rezaza::gpu::tui {
namespace {

using testing::ExpectScreen;
using ::testing::HasSubstr;
using ::testing::Not;

// The id also serves as the name, so it is copied twice rather than moved. An empty `dc` stands
// for a volume without a data centre, an empty `mounted` for a free one.
NetworkVolume Volume(std::string id, std::string dc, std::string mounted = "", std::int64_t gb = 50) {
  return NetworkVolume{
      .ID = id, .Name = id, .SizeGB = gb, .DataCenterID = std::move(dc), .MountedPodID = std::move(mounted)};
}

// Centres(3) gives DC-0 to DC-2, named "Centre 0" to "Centre 2". The names differ from the ids
// because the form leaves out a name equal to its id.
std::vector<DataCenter> Centres(int n) {
  std::vector<DataCenter> out;
  for (int i = 0; i < n; ++i) out.push_back({.ID = "DC-" + std::to_string(i), .Name = "Centre " + std::to_string(i)});
  return out;
}

// Tests change the fake's lists either before Start() or before a key that lists again, such as
// "r"; an edit in between is not on the screen yet.
class VolumesTest : public testing::ScreenTest {
 protected:
  // Also called by hand in DeleteQuestionAnswers, to fill a fake that has just replaced the old
  // one.
  void SetUp() override {
    // A (US-TX-3), B (EU-RO-1), C (US-TX-3), D (none); display order B, A, C, D: the groups
    // in byte order, where "US-TX-3" comes before "Unknown".
    cp_->volumes = {Volume("A", "US-TX-3"), Volume("B", "EU-RO-1"), Volume("C", "US-TX-3"), Volume("D", "")};
    cp_->data_centers = {{.ID = "US-TX-3", .Name = "Texas"}, {.ID = "EU-RO-1", .Name = "EU-RO-1"}};
  }
  std::string Content() { return m_->viewVolumes().TrimmedText(); }
  // The list row of every volume, top to bottom, as the cursor counts them.
  std::vector<std::string> Order() {
    // Moves the cursor down until no volume answers, so the number of rows need not be known. It
    // therefore relies on volumeAtCursor() giving nothing past the last row. Calling it loses the
    // cursor position: it ends on row 0.
    std::vector<std::string> ids;
    for (int row = 0;; ++row) {
      m_->volumeCursor = row;
      auto v = m_->volumeAtCursor();
      if (!v) break;
      ids.push_back(v->ID);
    }
    m_->volumeCursor = 0;
    return ids;
  }
};

TEST_F(VolumesTest, ListedByDataCentreInByteOrder) {
  Start();
  OpenVolumes();
  EXPECT_EQ(Order(), std::vector<std::string>({"B", "A", "C", "D"}));
  ExpectScreen("volumes_list", sim_->View());
  // "Unknown" is only a group name: a data centre of that name joins it, lower case sorts
  // after upper case, and the list's own order holds inside a group.
  cp_->volumes = {Volume("x1", "eu-west"), Volume("x2", ""), Volume("x3", "Unknown"), Volume("x4", "EU-RO-1"),
                  Volume("x5", "")};
  // "r" lists again, which brings the replaced volumes to the screen without a new Start().
  Press({"r"});
  EXPECT_EQ(Order(), std::vector<std::string>({"x4", "x2", "x3", "x5", "x1"}));  // EU-RO-1 Unknown eu-west
  // Rows are 0 to 4 here, so -1 and 5 are the nearest positions outside either end.
  m_->volumeCursor = -1;
  EXPECT_EQ(m_->volumeAtCursor(), std::nullopt);
  m_->volumeCursor = 5;
  EXPECT_EQ(m_->volumeAtCursor(), std::nullopt);
}

TEST_F(VolumesTest, CursorMovesWithinTheList) {
  Start();
  OpenVolumes();
  struct Step {
    std::string_view key;
    int cursor;
  };
  // The steps build on each other, so their order matters. "up" on row 0 and "down" on row 3 stay
  // where they are, "j" and "k" act like the arrows, and a key without a meaning leaves the cursor
  // alone. The walk ends on row 1, which is A in display order.
  for (auto [key, cursor] : {Step{"up", 0}, Step{"down", 1}, Step{"j", 2}, Step{"j", 3}, Step{"down", 3}, Step{"k", 2},
                             Step{"up", 1}, Step{"x", 1}}) {
    sim_->Press(key);
    EXPECT_EQ(m_->volumeCursor, cursor) << key;
  }
  EXPECT_THAT(Content(), HasSubstr("▸ A"));
  Press({"esc"});
  EXPECT_EQ(m_->activeScreen, screenDashboard);
}

TEST_F(VolumesTest, DeleteQuestionAnswers) {
  struct Case {
    std::vector<std::string_view> keys;  // after "d" on row 0 (B)
    bool open;
    std::vector<std::string> requests;
  };
  for (const Case& c : {Case{{"y"}, false, {"delete B"}}, Case{{"Y"}, false, {"delete B"}}, Case{{"n"}, false, {}},
                        Case{{"N"}, false, {}}, Case{{"esc"}, false, {}}, Case{{"x", "d", "enter"}, true, {}}}) {
    // A fresh fake for each case, so that `requests` and `volume_calls` hold nothing from the one
    // before. It has to be filled before Start() and OpenVolumes() list from it.
    cp_ = std::make_shared<testing::FakeControlPlane>();
    SetUp();
    Start();
    OpenVolumes();
    Press({"d"});
    ASSERT_TRUE(m_->volumeDeleteConfirm);
    for (std::string_view k : c.keys) sim_->Press(k);
    EXPECT_EQ(m_->volumeDeleteConfirm, c.open) << c.keys[0];
    EXPECT_EQ(cp_->requests, c.requests) << c.keys[0];
    EXPECT_EQ(m_->activeScreen, screenVolumes);
  }
  // Works on what the last case left behind: "x", "d" and "enter" do not answer the question, so
  // it is still open. Keep that case last. Its fake has been listed once, by opening the screen,
  // and the "y" below adds the second listing.
  ExpectScreen("volumes_delete_confirm", sim_->View());
  Press({"y"});
  EXPECT_EQ(cp_->volume_calls, 2);  // the list again after the deletion
}

TEST_F(VolumesTest, MountedVolumesAreNeitherDeletedNorMounted) {
  cp_->volumes = {Volume("busy", "US-TX-3", "pod-1"), Volume("free", "US-TX-3")};
  Start();
  OpenVolumes();
  // Both volumes are in one group, where the list's own order holds, so "busy" is row 0 and "free"
  // row 1.
  ASSERT_EQ(m_->volumeAtCursor()->ID, "busy");
  EXPECT_THAT(Content(), HasSubstr("● mounted"));
  Press({"d"});
  EXPECT_FALSE(m_->volumeDeleteConfirm);
  Press({"m"});
  EXPECT_EQ(m_->activeScreen, screenVolumes);
  EXPECT_FALSE(m_->mountVolume);

  // The sidebar's "Mount to Pod" and "Delete" follow the same rule.
  Press({"tab"});
  ASSERT_TRUE(m_->sidebarFocus);
  Press({"down", "down", "down", "enter"});  // Mount to Pod
  // Makes sure the key presses ended on the intended item. Without this check, the expectations
  // that nothing happened would also pass if "enter" had hit some other entry.
  ASSERT_EQ(m_->sidebarItems[static_cast<std::size_t>(m_->sidebarCursor)].label, "Mount to Pod");
  EXPECT_EQ(m_->activeScreen, screenVolumes);
  EXPECT_FALSE(m_->mountVolume);
  Press({"down", "enter"});  // Delete
  ASSERT_EQ(m_->sidebarItems[static_cast<std::size_t>(m_->sidebarCursor)].label, "Delete");
  EXPECT_FALSE(m_->volumeDeleteConfirm);
  EXPECT_TRUE(cp_->requests.empty());

  // On the free one both act.
  m_->volumeCursor = 1;
  // The sidebar still has the focus with its cursor on "Delete", so "enter" runs that item, now
  // for the volume on row 1.
  Press({"enter"});
  EXPECT_TRUE(m_->volumeDeleteConfirm);
  // "n" closes the question, "tab" goes back to the sidebar, and "up" moves from "Delete" to
  // "Mount to Pod", the item just above it.
  Press({"n", "tab", "up", "enter"});
  EXPECT_EQ(m_->activeScreen, screenLaunch);
  EXPECT_EQ(m_->mountVolume->ID, "free");
}

TEST_F(VolumesTest, MountOpensTheWizardAtTheTierStep) {
  cp_->templates_error = base::Error("failed to list GPU templates: down");
  cp_->templates = {};
  Start();
  OpenWizard();
  // Leaving the tier step asks for the templates, which fail. This leaves an error and a wizard
  // already used, both of which mounting has to reset.
  Press({"enter"});
  ASSERT_TRUE(m_->err);
  // Goes through the sidebar: "tab" enters it, "up" and "enter" open the volumes, and the second
  // "tab" gives the focus back to the list, where "m" is read.
  Press({"tab", "up", "enter", "tab"});  // Volumes, content focused
  ASSERT_EQ(m_->activeScreen, screenVolumes);
  Press({"m"});
  EXPECT_EQ(m_->activeScreen, screenLaunch);
  EXPECT_FALSE(m_->err);
  EXPECT_EQ(m_->launchStep, 0);
  EXPECT_FALSE(m_->sidebarFocus);
  EXPECT_EQ(m_->mountVolume->ID, "B");
  // The lock comes from the volume being mounted: row 0 is B, which is in EU-RO-1.
  EXPECT_THAT(Screen(), HasSubstr("🔒 Data center locked: EU-RO-1  (volume: B)"));
  EXPECT_TRUE(cp_->requests.empty());
}

TEST_F(VolumesTest, AStaleCursorSelectsNothing) {
  Start();
  OpenVolumes();
  Press({"down", "down", "down", "d", "y"});  // D, the last row
  EXPECT_EQ(cp_->requests, std::vector<std::string>({"delete D"}));
  // The fake still lists D: take it away as the control plane would have.
  cp_->volumes.pop_back();
  Press({"r"});
  // Listing again does not pull the cursor back. Three volumes are left on rows 0 to 2, so row 3
  // is now one past the end, and every use of the cursor has to cope with finding no volume there.
  ASSERT_EQ(m_->volumeCursor, 3);
  EXPECT_EQ(m_->volumeAtCursor(), std::nullopt);
  EXPECT_THAT(Content(), Not(HasSubstr("▸")));
  Press({"d", "m", "down"});
  EXPECT_FALSE(m_->volumeDeleteConfirm);
  EXPECT_EQ(m_->activeScreen, screenVolumes);
  EXPECT_EQ(m_->volumeCursor, 3);
  // The delete command made for a stale cursor says so.
  auto done = RunCmd(m_->deleteVolume());
  // Checked before it is dereferenced below, as the command could have produced another kind of
  // message.
  ASSERT_TRUE(done.As<volumeDeletedMsg>());
  EXPECT_EQ(done.As<volumeDeletedMsg>()->err->message(), "no volume selected");
  // One step up from the stale row 3 is row 2, a real volume again, so the user gets out of this
  // state with a single key.
  Press({"up"});
  EXPECT_EQ(m_->volumeAtCursor()->ID, "C");
  EXPECT_THAT(Content(), HasSubstr("▸ C"));
}

TEST_F(VolumesTest, ListPadsByDisplayWidthAndShowsOnlyPrintableText) {
  NetworkVolume wide = Volume("w", "US-TX-3");
  wide.Name = "日本語データ";  // 12 columns, 18 bytes
  NetworkVolume plain = Volume("p", "US-TX-3");
  plain.Name = "plain";
  NetworkVolume control = Volume("c", "US-TX-3");
  // Carries the terminal's clear-screen sequence. If its escape byte reached the output, a volume
  // name could wipe the screen.
  control.Name = "bad\x1b[2Jname";
  // A name far wider than its column and a five-digit size, to see what happens to a row that
  // cannot be lined up.
  NetworkVolume longer = Volume("l", "US-TX-3", "", 10000);
  longer.Name = std::string(300, 'n');
  cp_->volumes = {plain, wide, control, longer};
  Start();
  OpenVolumes();
  Press({"down", "down", "down"});  // the cursor on the long one; the others drawn plain
  const std::string text = Content();
  // The sizes line up by columns, not bytes: "plain" takes 5 columns and the Japanese name 12, so
  // the second row has seven blanks fewer before its size.
  EXPECT_THAT(text, HasSubstr("  plain                 50 GB   ○ free"));
  EXPECT_THAT(text, HasSubstr("  日本語データ          50 GB   ○ free"));
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  // A name that is too long is not cut; the size simply follows after one blank.
  EXPECT_THAT(text, HasSubstr("▸ " + std::string(300, 'n') + " 10000 GB   ○ free"));
}

TEST_F(VolumesTest, AThousandVolumes) {
  cp_->volumes.clear();
  // Even numbers go to group A and odd ones to B, 500 each. A fills rows 0 to 499 and B rows 500
  // to 999, so the last row is v0999. The zero padding keeps every name the same length.
  for (int i = 0; i < 1000; ++i) cp_->volumes.push_back(Volume(fmt::format("v{:04}", i), i % 2 ? "B" : "A"));
  Start();
  OpenVolumes();
  // 200 presses more than there are volumes, so the cursor must stop at row 999.
  for (int i = 0; i < 1200; ++i) sim_->Press("down");
  EXPECT_EQ(m_->volumeCursor, 999);
  EXPECT_EQ(m_->volumeAtCursor()->ID, "v0999");  // the last of group B
  EXPECT_THAT(Content(), HasSubstr("▸ v0999"));
}

TEST_F(VolumesTest, FormKeys) {
  // `step` is the field that has the focus: 0 the name, 1 the size, 2 the data centres, 3 the
  // button. `dc` is the expected data centre row, 0 unless given.
  struct Case {
    std::string name;
    std::vector<std::string_view> keys;
    std::string volume_name, size;
    int step, dc = 0;
  };
  cp_->data_centers = Centres(3);
  // With three data centres, five "down" presses go to the size, to rows 0, 1 and 2 of the
  // centres, then to the button: step 3 with row 2 kept. "j" differs from "down" in that it stops
  // at the last centre: three "j" end on row 2 and "k" goes back to 1. Likewise "up" leaves the
  // centres only from row 0, while "shift+tab" leaves from any row and keeps it, as in the case
  // ending at step 1 with row 1.
  for (const Case& c : {
           Case{"letters the screen uses are typed into the name",
                {"q", "j", "k", "c", "d", "m", " ", "é"},
                "qjkcdm é",
                "",
                0},
           Case{"control characters and named keys are not", {"a", "\x07", "\x7f", "left", "delete", "b"}, "ab", "", 0},
           Case{"backspace removes a whole character", {"x", "日", "backspace"}, "x", "", 0},
           Case{"letters are ignored in the size", {"down", "1", "a", "2", "x", "-", "0"}, "", "120", 1},
           Case{"j and k move in the data centres", {"enter", "enter", "j", "j", "j", "k"}, "", "", 2, 1},
           Case{"down past the last data centre reaches the button",
                {"down", "down", "down", "down", "down"},
                "",
                "",
                3,
                2},
           Case{"down on the button stays", {"down", "down", "down", "down", "down", "down"}, "", "", 3, 2},
           Case{"up on the first data centre goes to the size", {"down", "down", "up"}, "", "", 1},
           Case{"up from the button to the data centres", {"down", "down", "down", "down", "down", "up"}, "", "", 2, 2},
           Case{"shift+tab from a data centre goes to the size", {"down", "down", "down", "shift+tab"}, "", "", 1, 1},
           Case{"shift+tab on the name stays", {"shift+tab", "up"}, "", "", 0},
           Case{"typing on the button does nothing",
                {"down", "down", "down", "down", "down", "7", "backspace"},
                "",
                "",
                3,
                2},
       }) {
    SCOPED_TRACE(c.name);
    Start();
    OpenVolumes();
    Press({"c"});
    ASSERT_TRUE(m_->volumeCreateMode);
    for (std::string_view k : c.keys) sim_->Press(k);
    // On the list "q" quits the program, but in the form it must be an ordinary letter.
    EXPECT_FALSE(sim_->quit());
    EXPECT_TRUE(m_->volumeCreateMode);
    EXPECT_EQ(m_->newVolumeName, c.volume_name);
    EXPECT_EQ(m_->newVolumeSizeGB, c.size);
    EXPECT_EQ(m_->volumeCreateStep, c.step);
    EXPECT_EQ(m_->dcCursor, c.dc);
  }
  // esc closes the form; the texts stay until it opens again.
  Start();
  OpenVolumes();
  Press({"c", "a", "esc"});
  EXPECT_FALSE(m_->volumeCreateMode);
  EXPECT_EQ(m_->newVolumeName, "a");
  Press({"c"});
  EXPECT_EQ(m_->newVolumeName, "");
}

TEST_F(VolumesTest, FormChecksInOrder) {
  struct Case {
    std::string name, size;
    std::vector<DataCenter> centres;
    int dc;
    std::string error;  // empty: created
  };
  const std::vector<DataCenter> two = {{.ID = "US-TX-3"}, {.ID = "EU-RO-1"}};
  // Each case passes the checks before the one it is meant to fail. The first breaks the name,
  // size and centre rules together and must report the name. Fifty nines do not fit a 64-bit
  // integer and count as a bad size. An empty centre list is reported before the row is examined;
  // with two centres, 2 is one past the end and -1 one before the start.
  for (const Case& c : {
           Case{"", "", {}, 0, "volume name is required"},
           Case{"data", "", two, 0, "volume size must be a positive number"},
           Case{"data", "0", two, 0, "volume size must be a positive number"},
           Case{"data", "12a", two, 0, "volume size must be a positive number"},
           Case{"data", "-3", two, 0, "volume size must be a positive number"},
           Case{"data", std::string(50, '9'), two, 0, "volume size must be a positive number"},
           Case{"data", "50", {}, 0, "no data center selected"},
           Case{"data", "50", two, 2, "invalid data center selection"},
           Case{"data", "50", two, -1, "invalid data center selection"},
           Case{"data", "50", two, 1, ""},
       }) {
    SCOPED_TRACE(c.name + "/" + c.size);
    cp_ = std::make_shared<testing::FakeControlPlane>();
    // The new fake gets no volumes, since SetUp() is not called for it; these checks do not need
    // any.
    cp_->data_centers = c.centres;
    Start();
    OpenVolumes();
    Press({"c"});
    // The fields are set directly because the keys could not produce these values: the size field
    // ignores letters and "-", and the cursor cannot leave the list. Step 3 then puts the focus on
    // the button, so "enter" submits.
    m_->newVolumeName = c.name;
    m_->newVolumeSizeGB = c.size;
    m_->dcCursor = c.dc;
    m_->volumeCreateStep = 3;
    Press({"enter"});
    if (!c.error.empty()) {
      ASSERT_TRUE(m_->volumesError);
      EXPECT_EQ(m_->volumesError->message(), c.error);
      EXPECT_TRUE(m_->volumeCreateMode);  // under the error content
      EXPECT_THAT(Content(), HasSubstr("✗ Error loading volumes\n\n" + c.error));
      EXPECT_TRUE(cp_->requests.empty());
      continue;
    }
    // Row 1 of the two centres is EU-RO-1, which shows that the cursor picks the centre and not
    // just the first one.
    EXPECT_EQ(cp_->requests, std::vector<std::string>({"create data 50 EU-RO-1"}));
    EXPECT_FALSE(m_->volumeCreateMode);
    EXPECT_FALSE(m_->volumesError);
    EXPECT_EQ(m_->newVolumeName, "");
    EXPECT_EQ(cp_->volume_calls, 2);  // reloaded
  }
}

TEST_F(VolumesTest, CreateAndDeleteCommands) {
  Start();
  // RunCmd runs the command directly and returns its message, bypassing the form and its checks.
  // The command therefore parses the size itself and must refuse "12a" before anything is sent.
  auto bad = RunCmd(m_->createVolume("data", "12a", "US-TX-3"));
  ASSERT_TRUE(bad.As<volumeCreatedMsg>());
  EXPECT_EQ(bad.As<volumeCreatedMsg>()->err->message(), "invalid size: 12a");
  EXPECT_TRUE(cp_->requests.empty());
  auto made = RunCmd(m_->createVolume("data", "75", "US-TX-3"));
  EXPECT_EQ(made.As<volumeCreatedMsg>()->volume->ID, "vol-new");
  EXPECT_EQ(cp_->requests, std::vector<std::string>({"create data 75 US-TX-3"}));

  // A failed creation (the form closed when it started) shows the error and ends the
  // loading line; "r" lists again and clears it.
  cp_->volume_action_error = base::Error("failed to create network volume: API returned status 400: quota");
  OpenVolumes();
  // Fills in the name "v" and the size 5 and submits, so the request passes the form's checks and
  // fails in the control plane.
  Press({"c", "v", "enter", "5", "enter", "enter", "down", "enter"});
  EXPECT_FALSE(m_->volumesLoading);
  ExpectScreen("volumes_create_failed", sim_->View());
  EXPECT_FALSE(m_->volumeCreateMode);
  // volume_action_error is still set, but it does not affect listing, so the reload succeeds and
  // replaces the error with the list.
  Press({"r"});
  EXPECT_FALSE(m_->volumesError);
  EXPECT_THAT(Content(), HasSubstr("Network Volumes"));
}

TEST_F(VolumesTest, TheFormShowsAWindowOfEightDataCentres) {
  struct Case {
    int centres, cursor;
    std::string first, last, above, below;
  };
  // The expected rows fit a window starting four above the cursor, held between 0 and the count
  // minus eight. For 12 centres at row 6 it starts at 2 and shows DC-2 to DC-9, with two hidden on
  // each side. At row 11 the start would be 7 but is held at 4; at row 3 it would be -1 and is
  // held at 0. With exactly eight centres nothing is hidden and no marker appears.
  for (const Case& c : {
           Case{12, 6, "DC-2", "DC-9", "  ↑ 2 more", "  ↓ 2 more"},
           Case{12, 11, "DC-4", "DC-11", "  ↑ 4 more", ""},
           Case{12, 0, "DC-0", "DC-7", "", "  ↓ 4 more"},
           Case{12, 3, "DC-0", "DC-7", "", "  ↓ 4 more"},
           Case{8, 7, "DC-0", "DC-7", "", ""},
       }) {
    SCOPED_TRACE(fmt::format("{} at {}", c.centres, c.cursor));
    cp_->data_centers = Centres(c.centres);
    Start();
    OpenVolumes();
    // The first "down" reaches the size and the second the first data centre, so each press in the
    // loop below moves the cursor by one row.
    Press({"c", "down", "down"});
    for (int i = 0; i < c.cursor; ++i) Press({"down"});
    ASSERT_EQ(m_->dcCursor, c.cursor);
    const std::string text = Content();
    std::vector<std::string> shown;
    for (int i = 0; i < c.centres; ++i) {
      // The blank after the number matters: without it "DC-1" would also be found inside "DC-10"
      // and "DC-11".
      if (text.find(fmt::format("DC-{} ", i)) != std::string::npos) shown.push_back(fmt::format("DC-{}", i));
    }
    ASSERT_EQ(shown.size(), std::min(8, c.centres));
    EXPECT_EQ(shown.front(), c.first);
    EXPECT_EQ(shown.back(), c.last);
    const std::string indent(14, ' ');
    // The absence of a marker is checked here and in the next line. With an empty `above` or
    // `below`, the HasSubstr checks further down look for nothing but the indent.
    EXPECT_EQ(text.find("↑ ") != std::string::npos, !c.above.empty());
    EXPECT_EQ(text.find("  ↓ ") != std::string::npos, !c.below.empty());
    EXPECT_THAT(text, HasSubstr(indent + c.above));
    EXPECT_THAT(text, HasSubstr(indent + c.below));
  }
  cp_->data_centers = Centres(12);
  cp_->data_centers[7].Name = "DC-7";  // a name equal to the id is left out
  Start();
  OpenVolumes();
  // Eight "down" presses: one to the size, one to row 0, six more to row 6. The window is then
  // DC-2 to DC-9, which includes DC-7 with its repeated name.
  Press({"c", "down", "down", "down", "down", "down", "down", "down", "down"});
  ExpectScreen("volumes_form_window", sim_->View());
}

TEST_F(VolumesTest, TheFormWithoutDataCentres) {
  cp_->data_centers.clear();
  Start();
  OpenVolumes();
  Press({"c", "n", "a", "m", "e", "down", "4", "down"});
  EXPECT_EQ(cp_->data_center_calls, 2);  // the screen's list and the form's
  ExpectScreen("volumes_form_loading", sim_->View());
  // With no centre to move through, a single "down" goes on to the button. The name and the size
  // "4" are valid, so the submit gets as far as the check for a data centre.
  Press({"down", "enter"});
  EXPECT_EQ(m_->volumesError->message(), "no data center selected");
}

TEST_F(VolumesTest, NoVolumesAndListingFailures) {
  cp_->volumes.clear();
  Start();
  OpenVolumes();
  EXPECT_EQ(Content(), "Network Volumes\n\n\nNo network volumes yet\n\n\nc create  ·  esc back  ·  q quit");
  // There is no row to act on, so none of these keys may open the question or the wizard.
  Press({"d", "m", "down"});
  EXPECT_FALSE(m_->volumeDeleteConfirm);
  EXPECT_EQ(m_->activeScreen, screenVolumes);
  // Set by hand, since commands finish on the test's own thread and no key press would leave the
  // list loading. The loading line then replaces the whole content, title and key hints included.
  m_->volumesLoading = true;
  EXPECT_EQ(Content(), "⣾ Loading network volumes...");
}

}  // namespace
}  // namespace rezaza::gpu::tui

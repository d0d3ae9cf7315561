// The geometry file and its debounced save.
#include "desktop/window_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Masking with 0777 drops the file-type bits, leaving a value to compare with 0600 or 0700. If
// stat fails, the expectation reports it and the zeroed struct gives mode 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Each case goes through a real file, and nullopt in `want` means the loader must refuse the whole
// file, not mend single fields.
TEST(WindowStateTest, LoadTable) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<WindowState> want;
  };
  // The size rows sit on both sides of the limit: 900 by 600 loads, while 899 or 599 is refused.
  // Positions have no such floor, so x = -50 and y = -4 load unchanged.
  const std::vector<Case> cases = {
      {"valid", R"({"x":10,"y":20,"width":1300,"height":900,"maximised":false})",
       WindowState{10, 20, 1300, 900, false}},
      {"smallest", R"({"x":0,"y":0,"width":900,"height":600,"maximised":false})", WindowState{0, 0, 900, 600, false}},
      {"maximised", R"({"x":5,"y":6,"width":1000,"height":700,"maximised":true})", WindowState{5, 6, 1000, 700, true}},
      {"extra keys", R"({"screen":"DP-1","x":1,"y":2,"width":950,"height":650,"maximised":false,"z":[1]})",
       WindowState{1, 2, 950, 650, false}},
      {"negative position", R"({"x":-50,"y":-4,"width":950,"height":650,"maximised":false})",
       WindowState{-50, -4, 950, 650, false}},
      {"width 899", R"({"x":0,"y":0,"width":899,"height":600,"maximised":false})", std::nullopt},
      {"height 599", R"({"x":0,"y":0,"width":900,"height":599,"maximised":false})", std::nullopt},
      {"negative sizes", R"({"x":0,"y":0,"width":-1300,"height":-900,"maximised":false})", std::nullopt},
      {"missing size", R"({"x":0,"y":0})", std::nullopt},
      {"size as text", R"({"x":0,"y":0,"width":"1300","height":900})", std::nullopt},
      {"fractional size", R"({"x":0,"y":0,"width":1300.5,"height":900})", std::nullopt},
      {"size past int", R"({"x":0,"y":0,"width":99999999999,"height":900})", std::nullopt},
      {"not an object", R"([1300,900])", std::nullopt},
      {"garbage", "{\"x\":1,", std::nullopt},
      {"empty", "", std::nullopt},
      {"10 MB of text", std::string(10 << 20, 'a'), std::nullopt},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    // Since `c` refers into `cases`, subtracting the vector's start gives its index: the third
    // case is written to rezaza/2.json, so no case reads another's file.
    const fs::path path = dir.Write("rezaza/" + std::to_string(&c - cases.data()) + ".json", c.content);
    EXPECT_EQ(LoadWindowState(path.string()), c.want) << c.name;
  }
  // An absent file gives the same answer as an unreadable one.
  EXPECT_EQ(LoadWindowState((dir.path() / "missing.json").string()), std::nullopt);
}

// Neither folder exists at first, so the save has to create them.
TEST(WindowStateTest, SaveWritesTheKeysInOrderWithPrivateModes) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "claude" / "rezaza" / std::string(kWindowStateFile);
  RZ_ASSERT_OK(SaveWindowState(path.string(), {.x = -3, .y = 40, .width = 1280, .height = 800, .maximised = true}));
  RZ_ASSERT_OK_AND_ASSIGN(auto text, base::ReadFile(path.string()));
  // The whole text is compared, which pins the key order and the absence of blanks as well as the
  // values.
  EXPECT_EQ(text, R"({"x":-3,"y":40,"width":1280,"height":800,"maximised":true})");
  EXPECT_EQ(ModeOf(path.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  // Written whole over a longer, looser file.
  fs::permissions(path, fs::perms(0644));
  RZ_ASSERT_OK(SaveWindowState(path.string(), {.x = 1, .y = 2, .width = 900, .height = 600}));
  RZ_ASSERT_OK_AND_ASSIGN(text, base::ReadFile(path.string()));
  // The first text is two bytes longer than this one, so a write that did not truncate would leave
  // a tail and fail here. The omitted `maximised` is written as false.
  EXPECT_EQ(text, R"({"x":1,"y":2,"width":900,"height":600,"maximised":false})");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(LoadWindowState(path.string()), (WindowState{1, 2, 900, 600, false}));
}

// An undersized geometry is skipped silently: the save still returns OK.
TEST(WindowStateTest, InvalidGeometryWritesNothing) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "rezaza" / "state.json";
  for (WindowState s : {WindowState{0, 0, 899, 800, false}, WindowState{0, 0, 1280, 599, false},
                        WindowState{0, 0, -1280, -800, false}}) {
    RZ_EXPECT_OK(SaveWindowState(path.string(), s));
  }
  // Looking for the folder rather than the file shows that the size is checked before anything is
  // created.
  EXPECT_FALSE(fs::exists(path.parent_path()));
}

// The geometry is valid, so the silent skip cannot apply; the save fails because a regular file
// stands where its parent folder must be.
TEST(WindowStateTest, SaveFailureIsReported) {
  testing::TempDir dir;
  dir.Write("blocker", "a file where the folder should be");
  EXPECT_FALSE(SaveWindowState((dir.path() / "blocker" / "state.json").string(), {0, 0, 1280, 800, false}).ok());
}

TEST(WindowStateTest, ReachableOnScreen) {
  // The second screen starts where the first ends and covers x from 1920 to 3200. A window at 3500
  // is therefore beyond both, and the sliver case starts at 3160, leaving only 40 columns on
  // screen, too few to count. An empty monitor list counts as reachable.
  const std::vector<ScreenArea> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    std::string name;
    WindowState state;
    std::vector<ScreenArea> monitors;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"on the first", {100, 100, 1280, 800}, two, true},
           {"on the second", {2000, 50, 1000, 700}, two, true},
           {"across both", {1500, 100, 1280, 800}, two, true},
           {"screen unplugged", {3500, 100, 1280, 800}, two, false},
           {"far above", {100, -5000, 1280, 800}, two, false},
           {"a sliver left", {1920 + 1280 - 40, 100, 1280, 800}, two, false},
           {"no monitors known", {99999, 99999, 1280, 800}, {}, true},
       }) {
    EXPECT_EQ(ReachableOnScreen(c.state, c.monitors), c.want) << c.name;
  }
}

// Timers the test advances by hand.
class ManualTimers {
 public:
  // The timers keep a pointer to this object, so it must outlive the saver that owns them; the
  // tests declare it first for that reason.
  TimerFactory Factory() {
    return [this](std::function<void()> fire) { return std::make_unique<Timer>(this, std::move(fire)); };
  }
  // Moves time on by `d`, firing what falls due.
  void Advance(std::chrono::milliseconds d) {
    // Time jumps in one step, so a timer fires at most once per call, however large `d` is.
    now_ += d;
    for (Timer* t : timers_) {
      if (t->deadline && *t->deadline <= now_) {
        // Clearing the deadline before the callback lets the callback arm the timer again without
        // losing the new deadline. Callbacks must not create or destroy timers, as both change the
        // vector being walked.
        t->deadline.reset();
        t->fire();
      }
    }
  }

 private:
  struct Timer final : RearmTimer {
    Timer(ManualTimers* o, std::function<void()> f) : owner(o), fire(std::move(f)) { owner->timers_.push_back(this); }
    // Without this, Advance would go on to use a destroyed timer.
    ~Timer() override { std::erase(owner->timers_, this); }
    // Arming again replaces the earlier deadline, which is what lets a burst of changes push the
    // save back.
    void Arm(std::chrono::milliseconds delay) override { deadline = owner->now_ + delay; }
    void Stop() override { deadline.reset(); }
    ManualTimers* owner;
    std::function<void()> fire;
    // Empty while the timer is not armed.
    std::optional<std::chrono::milliseconds> deadline;
  };
  std::chrono::milliseconds now_{0};
  std::vector<Timer*> timers_;
};

// The resizes come at 0, 50, ... 450 ms, so the save is due at 950 ms. A timer left at its first
// deadline would fire at 500 ms and be caught by the loop's last check.
TEST(WindowStateSaverTest, TenResizesGiveOneWriteHalfASecondAfterTheLast) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "rezaza" / std::string(kWindowStateFile);
  ManualTimers timers;
  WindowStateSaver saver(path.string(), timers.Factory());
  for (int i = 0; i < 10; ++i) {
    saver.Changed({.x = 10, .y = 10, .width = 1000 + i, .height = 700});
    timers.Advance(50ms);
    ASSERT_FALSE(fs::exists(path)) << "written after resize " << i;
  }
  timers.Advance(449ms);  // 499 ms after the last resize
  EXPECT_FALSE(fs::exists(path));
  timers.Advance(1ms);
  // Width 1009 is the tenth resize (1000 + 9): the last geometry wins.
  EXPECT_EQ(LoadWindowState(path.string()), (WindowState{10, 10, 1009, 700, false}));

  // Exactly one write: a later burst starts anew.
  fs::remove(path);
  // With the file gone, a repeating timer would bring it back during these five seconds.
  timers.Advance(5s);
  EXPECT_FALSE(fs::exists(path));
  saver.Changed({.x = 0, .y = 0, .width = 1100, .height = 750, .maximised = true});
  timers.Advance(500ms);
  EXPECT_EQ(LoadWindowState(path.string()), (WindowState{0, 0, 1100, 750, true}));
}

TEST(WindowStateSaverTest, AnUndersizedWindowWritesNothing) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "rezaza" / std::string(kWindowStateFile);
  ManualTimers timers;
  WindowStateSaver saver(path.string(), timers.Factory());
  saver.Changed({.x = 0, .y = 0, .width = 899, .height = 700});
  timers.Advance(1s);
  EXPECT_FALSE(fs::exists(path.parent_path()));
}

// No factory is passed here, so the saver runs on its own default timer.
TEST(WindowStateSaverTest, RealTimerWritesOnceAndQuittingDropsAPendingSave) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "rezaza" / std::string(kWindowStateFile);
  {
    WindowStateSaver saver(path.string());
    saver.Changed({.x = 1, .y = 1, .width = 1200, .height = 800});
    saver.Changed({.x = 2, .y = 2, .width = 1200, .height = 800});
    // The five seconds only bound a slow machine; the loop ends as soon as the file appears.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!fs::exists(path) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(LoadWindowState(path.string()), (WindowState{2, 2, 1200, 800, false}));
    fs::remove(path);
    saver.Changed({.x = 3, .y = 3, .width = 1200, .height = 800});
  }  // quits before the 500 ms are up
  // Waiting longer than the 500 ms delay gives a timer that outlived its saver the time to write.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace rezaza::desktop

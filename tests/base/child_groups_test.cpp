// Children that outlive this program: the parent-death signal of every child, whichever
// thread started it, and the sweep that ends the groups a killed run left behind.
#include "base/child_groups.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace rezaza::base {
namespace {

namespace fs = std::filesystem;
using ::rezaza::testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kCrashedRunDirVar = "REZAZA_TEST_CRASHED_RUN_DIR";
// Reached only when the code under test is broken.
constexpr auto kGoneBound = 10s;

bool Running(pid_t pid) { return ProcessStartTicks(pid).ok(); }

bool GoneWithin(pid_t pid, Clock::duration bound) {
  const auto until = Clock::now() + bound;
  while (Running(pid)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string Slurp(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

bool WaitForFile(const fs::path& path) {
  const auto until = Clock::now() + kGoneBound;
  while (Slurp(path).empty()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The run that gets killed: runs only when a test below starts this program for it. A thread
// that then ends starts a shell in a group of its own, recorded in <dir>/records; the shell
// starts a second process in its group. The run then waits to be killed.
TEST(CrashedRunTest, Child) {
  const char* dir_text = std::getenv(kCrashedRunDirVar);
  if (dir_text == nullptr) GTEST_SKIP() << "the killed run of the tests below";
  const fs::path dir = dir_text;
  RZ_ASSERT_OK(RecordChildGroupsIn(dir / "records"));
  Process shell;
  std::thread([&] {
    auto spawned = Spawn({.path = "/bin/sh",
                          .args = {"-c", "sleep 300 & echo $! > grandchild.new && mv grandchild.new grandchild; wait"},
                          .dir = dir.string(),
                          .group = ProcessGroup::kNew});
    if (spawned) shell = std::move(*spawned);
  }).join();
  ASSERT_TRUE(shell.valid());
  ASSERT_TRUE(WaitForFile(dir / "grandchild"));
  // The thread that asked for the shell has ended; the shell must live on.
  std::this_thread::sleep_for(200ms);
  std::ofstream(dir / "shell") << (Running(shell.pid()) ? shell.pid() : -1);
  std::this_thread::sleep_for(300s);
}

class CrashedRun {
 public:
  // Starts the run and waits until its shell and the shell's own child run.
  void Start() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::string entry = kCrashedRunDirVar;
    entry += '=';
    entry += dir_.path().string();
    env.push_back(std::move(entry));
    auto run = Spawn({.path = fs::read_symlink("/proc/self/exe").string(),
                      .args = {"--gtest_filter=CrashedRunTest.Child"},
                      .env = env});
    ASSERT_TRUE(run.ok()) << run.error().message();
    run_ = std::move(*run);
    ASSERT_TRUE(WaitForFile(dir_.path() / "shell")) << "the run did not start its shell";
    shell_ = std::stoi(Slurp(dir_.path() / "shell"));
    grandchild_ = std::stoi(Slurp(dir_.path() / "grandchild"));
  }
  void Kill() {
    ASSERT_TRUE(run_.Signal(SIGKILL).ok());
    ASSERT_TRUE(run_.Wait().ok());
  }
  std::string records() const { return (dir_.path() / "records").string(); }
  pid_t shell() const { return shell_; }
  pid_t grandchild() const { return grandchild_; }

 private:
  TempDir dir_;
  Process run_;
  pid_t shell_ = -1;
  pid_t grandchild_ = -1;
};

TEST(ParentDeathTest, ChildOfAnEndedThreadDiesOnlyWithItsProcess) {
  CrashedRun run;
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_GT(run.shell(), 0) << "the child died with the thread that started it";
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Running(run.shell()));
  ASSERT_NO_FATAL_FAILURE(run.Kill());
  EXPECT_TRUE(GoneWithin(run.shell(), kGoneBound)) << "the child outlived its killed parent";
  // Only the direct child gets the signal: what it started is for the sweep.
  EXPECT_TRUE(Running(run.grandchild()));
  (void)EndLeftChildGroups(run.records());
}

TEST(ChildGroupsTest, SweepEndsWhatAKilledRunLeftInItsGroups) {
  CrashedRun run;
  ASSERT_NO_FATAL_FAILURE(run.Start());
  ASSERT_EQ(std::distance(fs::directory_iterator(run.records()), fs::directory_iterator()), 1);
  ASSERT_NO_FATAL_FAILURE(run.Kill());
  ASSERT_TRUE(GoneWithin(run.shell(), kGoneBound));
  ASSERT_TRUE(Running(run.grandchild()));

  RZ_ASSERT_OK_AND_ASSIGN(int ended, EndLeftChildGroups(run.records()));
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(GoneWithin(run.grandchild(), kGoneBound));
  EXPECT_TRUE(fs::is_empty(run.records()));
  // Nothing left: a second sweep has nothing to do.
  RZ_ASSERT_OK_AND_ASSIGN(int again, EndLeftChildGroups(run.records()));
  EXPECT_EQ(again, 0);
}

TEST(ChildGroupsTest, RecordsOfAGroupThatIsNotOursAreNotSignalled) {
  const pid_t self = ::getpid();
  RZ_ASSERT_OK_AND_ASSIGN(std::uint64_t self_start, ProcessStartTicks(self));
  struct Case {
    std::string_view name;
    std::int64_t leader_start_shift;  // against the real start of the group's leader
    std::uint64_t owner_start;        // of this process: its own start is a run still live
    pid_t session_shift;
    bool signalled;
    bool record_kept;
  };
  for (const Case& c : {
           Case{"left by a run that is gone", 0, self_start + 1, 0, true, false},
           Case{"leader id reused by another program", 1, self_start + 1, 0, false, false},
           Case{"member in another session", 0, self_start + 1, 1, false, false},
           Case{"recorded by a run still live", 0, self_start, 0, false, true},
       }) {
    TempDir dir;
    RZ_ASSERT_OK_AND_ASSIGN(Process group, Spawn({.path = "/bin/sleep", .args = {"300"},
                                                  .group = ProcessGroup::kNew}));
    RZ_ASSERT_OK_AND_ASSIGN(std::uint64_t leader_start, ProcessStartTicks(group.pid()));
    const fs::path record = dir.path() / std::to_string(group.pid());
    std::ofstream(record) << group.pid() << ' ' << leader_start + c.leader_start_shift << ' ' << self << ' '
                          << c.owner_start << ' ' << ::getsid(0) + c.session_shift << '\n';

    RZ_ASSERT_OK_AND_ASSIGN(int ended, EndLeftChildGroups(dir.path().string()));
    EXPECT_EQ(ended, c.signalled ? 1 : 0) << c.name;
    if (c.signalled) {
      auto st = group.WaitFor(kGoneBound);
      ASSERT_TRUE(st.ok()) << c.name;
      EXPECT_EQ(st->signal, SIGKILL) << c.name;
    } else {
      EXPECT_FALSE(group.WaitFor(100ms).ok()) << c.name << ": signalled";
    }
    EXPECT_EQ(fs::exists(record), c.record_kept) << c.name;
  }
}

}  // namespace
}  // namespace rezaza::base

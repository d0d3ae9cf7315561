/*
 * Exercises the process-wide logger through real files in a temporary folder: startup, levels,
 * subscribers, project logs, the plain log and standard error capture. LoggerTest resets the
 * shared logger around each test, Init starts it under logs_, and the file helpers read back what
 * reached disk. Startup itself writes four lines, so tests that count or index main-log lines
 * start at index 4. The capture test runs in a child process, and its parent inspects the files
 * left behind.
 */
#include "logging/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/files.h"
#include "base/process.h"
#include "logging/broadcaster.h"
#include "logging/plain_log.h"
#include "logging/project_logger.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// A file that can't be opened yields an empty vector, so a missing log shows up as a failed size
// or element check.
std::vector<std::string> FileLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

mode_t ModeOf(const std::filesystem::path& path) {
  // Zeroed up front, so a failed stat records the failure and then returns mode 0.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// "logger.cpp:NN: " in front of the rest.
std::string StripPosition(const std::string& line) {
  std::string rest;
  // FullMatch needs the position at the very start of the line. Project lines begin with their
  // "[p1] " prefix instead and are compared unstripped.
  EXPECT_TRUE(RE2::FullMatch(line, R"(logger\.cpp:\d+: (.*))", &rest)) << line;
  return rest;
}

std::vector<std::string> Stripped(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(StripPosition(line));
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  // The logger outlives a test object, so it is reset on both sides: a test neither inherits a
  // logger nor leaves one writing into a folder that is going away.
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }

  Logger* Init(bool verbose) {
    auto logger = Initialize(logs_.string(), verbose);
    EXPECT_TRUE(logger.ok());
    return logger.ok() ? *logger : nullptr;
  }
  std::vector<std::string> MainLines() const { return FileLines(logs_ / "rezaza.log"); }
  std::vector<std::string> ErrorLines() const { return FileLines(logs_ / "errors.log"); }

  testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it. Both levels are absent at first, which
  // makes Initialize create the nested folders.
  std::filesystem::path logs_ = dir_.path() / "cfg" / "logs";
};

TEST_F(LoggerTest, CallsBeforeInitializeDoNothing) {
  Debug("d {}", 1);
  Info("i");
  Warning("w");
  Error("e {}", "x");
  EXPECT_EQ(Get(), nullptr);
  EXPECT_EQ(GetLogFilePath(), "");
  EXPECT_FALSE(IsVerbose());
  EXPECT_EQ(StandardLogWriter(), nullptr);
  // Log calls without a logger are dropped silently, but redirecting reports an error the caller
  // can see.
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, RedirectStderr());
  EXPECT_EQ(err.message(), "logger not initialized");
  EXPECT_FALSE(std::filesystem::exists(logs_));
}

TEST_F(LoggerTest, InitializeWritesPrivateFilesAndAnnouncesThem) {
  Logger* logger = Init(false);
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(ModeOf(logs_ / "rezaza.log"), 0600u);
  EXPECT_EQ(ModeOf(logs_ / "errors.log"), 0600u);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value straight
  // back. With a umask of 022 the folder is expected to be 0755, with 077 it is 0700.
  EXPECT_EQ(ModeOf(logs_), 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  // The capture file's path is announced at startup, but the file must not exist until standard
  // error is redirected.
  EXPECT_FALSE(std::filesystem::exists(logs_ / "sdk_stderr.log"));
  EXPECT_THAT(Stripped(MainLines()),
              ElementsAre("[INFO] Logger initialized (verbose=false)", "[INFO] Log file: " + (logs_ / "rezaza.log").string(),
                          "[INFO] Error log file: " + (logs_ / "errors.log").string(),
                          "[INFO] SDK stderr file: " + (logs_ / "sdk_stderr.log").string()));
  EXPECT_EQ(GetStderrFilePath(), (logs_ / "sdk_stderr.log").string());
}

TEST_F(LoggerTest, SecondInitializeReturnsTheFirstLogger) {
  Logger* first = Init(false);
  testing::TempDir other;
  // The other folder and verbose=true are both ignored: the flag stays false and nothing is
  // created in the new folder.
  RZ_ASSERT_OK_AND_ASSIGN(Logger * second, Initialize(other.str(), true));
  EXPECT_EQ(second, first);
  EXPECT_FALSE(second->IsVerbose());
  EXPECT_TRUE(std::filesystem::is_empty(other.path()));
}

TEST_F(LoggerTest, FailedInitializeLeavesNoLogger) {
  // A regular file named "cfg" makes it impossible to create cfg/logs below it.
  dir_.Write("cfg", "a file where the folder should be");
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, Initialize(logs_.string(), false));
  EXPECT_THAT(err.message(), HasSubstr("failed to create log directory: mkdir "));
  EXPECT_EQ(Get(), nullptr);
  Info("dropped");
  // Only the first call works; later ones report the absent logger without an error.
  RZ_ASSERT_OK_AND_ASSIGN(Logger * again, Initialize(dir_.str(), false));
  EXPECT_EQ(again, nullptr);
}

TEST_F(LoggerTest, LevelsAndErrorCopy) {
  ASSERT_NE(Init(false), nullptr);
  // Subscribed after startup, so the four opening lines never enter this queue.
  auto queue = GetBroadcaster().Subscribe();
  Debug("hidden {}", 1);
  Info("info {}", 2);
  Warning("careful");
  Error("broke: {}", "disk full");
  // Unsubscribing closes the queue but keeps its entries, so the Receive loop below drains them
  // and then ends.
  GetBroadcaster().Unsubscribe(queue);

  std::vector<std::string> main = Stripped(MainLines());
  // Four startup lines plus info, warning and error; the debug line is dropped because verbose is
  // off.
  ASSERT_THAT(main, SizeIs(7));
  EXPECT_THAT(std::vector<std::string>(main.begin() + 4, main.end()),
              ElementsAre("[INFO] info 2", "[WARNING] careful", "[ERROR] broke: disk full"));
  EXPECT_THAT(Stripped(ErrorLines()), ElementsAre("[ERROR] broke: disk full"));

  std::vector<std::string> seen;
  while (auto entry = queue->Receive()) {
    EXPECT_EQ(entry->File, "");
    EXPECT_FALSE(entry->Timestamp.IsZero());
    seen.push_back(entry->Level + " " + entry->Message);
  }
  EXPECT_THAT(seen, ElementsAre("INFO info 2", "WARNING careful", "ERROR broke: disk full"));
}

TEST_F(LoggerTest, PositionIsTheLoggersOwnWriteStatement) {
  ASSERT_NE(Init(false), nullptr);
  Info("a");
  Warning("b");
  std::vector<std::string> main = MainLines();
  // Cuts at the first space, leaving "logger.cpp:NN:". Info and Warning must share it because the
  // position is that of the logger's writing statement, not of the caller.
  std::string pos_a = main[4].substr(0, main[4].find(' '));
  std::string pos_b = main[5].substr(0, main[5].find(' '));
  EXPECT_EQ(pos_a, pos_b);
  EXPECT_TRUE(RE2::FullMatch(pos_a, R"(logger\.cpp:\d+:)")) << pos_a;
}

TEST_F(LoggerTest, VerboseWritesDebug) {
  ASSERT_NE(Init(true), nullptr);
  Debug("detail {}", 42);
  EXPECT_EQ(StripPosition(MainLines().back()), "[DEBUG] detail 42");
  EXPECT_EQ(StripPosition(MainLines().front()), "[INFO] Logger initialized (verbose=true)");
}

TEST_F(LoggerTest, FullQueueMissesLinesWithoutBlockingTheWriter) {
  ASSERT_NE(Init(false), nullptr);
  LogBroadcaster& b = GetBroadcaster();
  auto slow = b.Subscribe();
  auto fast = b.Subscribe();
  int fast_seen = 0;
  // The count must be at least kMaxBuffer for the undrained queue to fill. The fast queue is
  // emptied after each line and so misses none of the 150.
  for (int i = 0; i < 150; ++i) {
    Info("line {}", i);
    while (fast->TryReceive()) ++fast_seen;
  }
  EXPECT_EQ(fast_seen, 150);
  ASSERT_EQ(slow->Len(), LogBroadcaster::kMaxBuffer);
  EXPECT_EQ(slow->TryReceive()->Message, "line 0");
  while (slow->TryReceive()) {
  }
  // Overflowing does not end a subscription: once there is room, new lines arrive again.
  Info("after draining");
  EXPECT_EQ(slow->TryReceive()->Message, "after draining");
  b.Unsubscribe(slow);
  b.Unsubscribe(slow);  // a second call is ignored
  EXPECT_TRUE(slow->Closed());
  b.Unsubscribe(fast);
  EXPECT_FALSE(b.HasSubscribers());
}

TEST_F(LoggerTest, ProjectLoggerWritesOwnAndMainFiles) {
  ASSERT_NE(Init(false), nullptr);
  const std::filesystem::path base = dir_.path() / "sites";
  RZ_ASSERT_OK_AND_ASSIGN(auto project, CreateProjectLogger("p1", "landingpage", base.string(), true));
  // The id alone selects the logger. A different type, folder and verbosity still give back the
  // one already open.
  RZ_ASSERT_OK_AND_ASSIGN(auto same, CreateProjectLogger("p1", "other", dir_.str(), false));
  EXPECT_EQ(same, project);
  EXPECT_EQ(GetProjectLogger("p1"), project);
  EXPECT_EQ(GetProjectLogger("p2"), nullptr);

  project->Info("built {}", "index");
  project->Error("failed step");
  RZ_ASSERT_OK(CloseProjectLogger("p1"));
  RZ_ASSERT_OK(CloseProjectLogger("p1"));  // unknown now: no error
  EXPECT_EQ(GetProjectLogger("p1"), nullptr);
  Info("main still open");

  const std::filesystem::path own = base / "landingpage" / "p1.log";
  EXPECT_EQ(ModeOf(own), 0600u);
  std::vector<std::string> own_lines = FileLines(own);
  // Three opening lines, the info line, the error line and the shutdown line written on close.
  ASSERT_THAT(own_lines, SizeIs(6));
  for (const auto& line : own_lines) EXPECT_TRUE(line.starts_with("[p1] logger.cpp:")) << line;
  EXPECT_THAT(own_lines[0], HasSubstr("[INFO] Project logger initialized for p1 (type=landingpage, verbose=true)"));
  EXPECT_THAT(own_lines[3], HasSubstr("[INFO] built index"));
  EXPECT_THAT(own_lines[5], HasSubstr("[INFO] Logger shutting down"));
  EXPECT_THAT(FileLines(base / "landingpage" / "p1_errors.log"), ElementsAre(HasSubstr("[p1] logger.cpp:")));

  std::vector<std::string> main = MainLines();
  // Four startup lines (0 to 3), six copied from the project (4 to 9), then the line logged after
  // the project closed (10).
  ASSERT_THAT(main, SizeIs(4 + 6 + 1));
  EXPECT_EQ(main[4], own_lines[0]);
  EXPECT_EQ(main[9], own_lines[5]);
  EXPECT_EQ(StripPosition(main[10]), "[INFO] main still open");
  // The project's error lands in four files: the project's log and error log, and the main pair.
  EXPECT_THAT(ErrorLines(), ElementsAre(HasSubstr("[p1] logger.cpp:")));
}

TEST_F(LoggerTest, ProjectLoggerWithoutProcessLogger) {
  RZ_ASSERT_OK_AND_ASSIGN(auto project, CreateProjectLogger("solo", "kind", dir_.str(), false));
  project->Debug("not verbose");
  project->Info("only here");
  // Three opening lines and the info line; the debug line is left out. Without a main logger the
  // project log works on its own.
  EXPECT_THAT(FileLines(dir_.path() / "kind" / "solo.log"), SizeIs(4));
  EXPECT_EQ(project->GetStderrFilePath(), "");
}

TEST_F(LoggerTest, ProjectLoggerFailures) {
  dir_.Write("kind", "file");
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, CreateProjectLogger("x", "kind", dir_.str(), false));
  EXPECT_THAT(err.message(), HasSubstr("failed to create project log directory: "));
  // A directory occupying the log file's own name lets the folder step succeed and makes the open
  // fail.
  std::filesystem::create_directories(dir_.path() / "k2" / "y.log");
  RZ_ASSERT_ERROR_AND_ASSIGN(err, CreateProjectLogger("y", "k2", dir_.str(), false));
  EXPECT_THAT(err.message(), HasSubstr("failed to create project log file: open "));
  EXPECT_EQ(GetProjectLogger("y"), nullptr);
}

TEST_F(LoggerTest, PlainLoggerFollowsVerboseAndQuiet) {
  ASSERT_NE(Init(false), nullptr);
  struct Case {
    bool verbose, quiet, to_file;
  };
  // Plain output leaves the log file only when verbose is on and quiet is off; with both on, quiet
  // wins.
  for (const Case& c : {Case{false, false, true}, Case{true, true, true}, Case{true, false, false}}) {
    ConnectPlainLogger(c.verbose, c.quiet);
    EXPECT_EQ(PlainLogger().OutputWriter() == StandardLogWriter(), c.to_file) << c.verbose << c.quiet;
  }
  // The last case pointed the plain log away from the file, so it is connected again before
  // writing.
  ConnectPlainLogger(false, false);
  PlainLog("AUDIT: admin bob deleted user carol");
  // The plain logger's output is global, so it is detached here before the fixture resets the
  // logger behind it.
  SetPlainOutput(nullptr);
  EXPECT_TRUE(RE2::FullMatch(MainLines().back(), R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d AUDIT: admin bob deleted user carol)"))
      << MainLines().back();
}

TEST(LogEntryTest, JsonLeavesOutEmptyFile) {
  LogEntry entry{"INFO", "hello", "", base::Time()};
  nlohmann::ordered_json j = entry;
  // Level, message and timestamp remain. A default Time is the zero time, printed as year 1.
  EXPECT_EQ(j.size(), 3u);
  EXPECT_FALSE(j.contains("file"));
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["timestamp"], "0001-01-01T00:00:00Z");
}

// The capture replaces this process's standard error for good, so it runs in a child.
TEST(RedirectStderrTest, CopiesOwnAndChildOutput) {
  testing::TempDir dir;
  const std::string logs = dir.str() + "/logs";
  // Exit codes 2, 3 and 4 tell setup, child process and copy timeout apart. The "own line" pattern
  // is matched against the child's original standard error, so captured text must also still be
  // passed through.
  EXPECT_EXIT(
      {
        if (!Initialize(logs, true).ok() || !RedirectStderr().ok()) std::_Exit(2);
        std::fputs("own line\n", stderr);
        auto child = base::Spawn({.path = "/bin/sh", .args = {"-c", "echo child line >&2"},
                                  .stderr_mode = base::Stdio::kInherit});
        if (!child.ok() || !child->Wait().ok()) std::_Exit(3);
        // The copy task runs on; wait (boundedly) until it has caught up.
        for (int i = 0; i < 500; ++i) {
          auto text = base::ReadFile(logs + "/sdk_stderr.log");
          if (text.ok() && text->find("child line") != std::string::npos) std::_Exit(0);
          ::usleep(10000);
        }
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "own line");
  RZ_ASSERT_OK_AND_ASSIGN(std::string captured, base::ReadFile(logs + "/sdk_stderr.log"));
  // The exact match also rules out duplicated or extra output, and shows that an inherited
  // standard error goes through the capture too.
  EXPECT_EQ(captured, "own line\nchild line\n");
  EXPECT_THAT(FileLines(logs + "/rezaza.log").back(), HasSubstr("[INFO] Stderr redirected to: " + logs + "/sdk_stderr.log"));
  struct stat st {};
  ASSERT_EQ(::stat((logs + "/sdk_stderr.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace rezaza::logging

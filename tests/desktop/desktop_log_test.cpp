// The desktop log's line form, its fatal line, and the login-shell import's two lines as the
// program itself writes them at start-up.
#include "desktop/desktop_log.h"

#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "desktop/log_sink.h"
#include "logging/writer.h"
#include "testing/temp_dir.h"

namespace rezaza::desktop {
namespace {

using testing_desktop::LogSink;

// Checks the form of a desktop log line inside the test process, the fatal exit in a child
// process, and the login-shell import by starting the built program. This pattern is shared by the
// first and the last, so both must produce the same prefix, date and microseconds. The import test
// gives the program a port it refuses, which makes it end by itself so that its standard error can
// be read to the end.
constexpr std::string_view kLinePattern =
    R"(\[rezaza-desktop\] [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} )";

TEST(DesktopLogTest, LinesCarryThePrefixDateAndMicroseconds) {
  auto sink = std::make_shared<LogSink>();
  DesktopLogger().SetOutput(sink);
  Logf("server ready on {}", "http://127.0.0.1:3335");
  // The text already ends in a newline, and the pattern below allows only one, so the logger must
  // not add a second.
  Log("two\n");
  // The logger is shared by the whole process, so its output is put back before the check.
  DesktopLogger().SetOutput(logging::StandardError());
  EXPECT_THAT(sink->text(), ::testing::MatchesRegex(std::string(kLinePattern) + "server ready on http://127.0.0.1:3335\n" +
                                                    std::string(kLinePattern) + "two\n"));
}

TEST(DesktopLogDeathTest, AFatalLineEndsTheProcessWithStatusOne) {
  // The statement runs in a child process, so the exit does not end the test program.
  EXPECT_EXIT(Fatal("invalid REZAZA_DESKTOP_PORT \"0\""), ::testing::ExitedWithCode(1),
              "\\[rezaza-desktop\\] .* invalid REZAZA_DESKTOP_PORT \"0\"");
}

// Starts the program with a bad port (so the desktop start ends right after the import) and
// returns what it wrote on standard error.
std::string StartUpLines(const std::vector<std::string>& extra_env, const std::string& home) {
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "REZAZA_DESKTOP_PORT=0",
                                  "REZAZA_DISABLE_UPDATES=1"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto child = base::Spawn({.path = (rezaza::testing::BuildDir() / "rezaza").string(),
                            .env = env,
                            .stderr_mode = base::Stdio::kPipe});
  // The reason is returned as the text, so it shows up in the caller's failed expectation.
  if (!child) return "spawn: " + child.error().message();
  std::string err;
  char buf[4096];
  // Reads until the pipe closes, and only then waits: a child blocked on a full pipe would never
  // exit.
  for (ssize_t n; (n = ::read(child->stderr_fd(), buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  (void)child->WaitFor(std::chrono::seconds(30));
  return err;
}

TEST(DesktopStartTest, ImportsTheLoginShellUnlessSkippedAndLogsTheOutcome) {
  rezaza::testing::TempDir home;
  // A bash login shell reads this file from HOME, so there is at least one variable to import.
  home.Write(".bash_profile", "export REZAZA_TEST_FROM_PROFILE=1\n");
  struct Case {
    std::vector<std::string> env;
    std::string want;  // "" : no import line at all
  };
  // Only the value "1" skips the import; "true" does not. A shell that cannot be started is
  // logged, and the start goes on.
  const Case cases[] = {
      {{"SHELL=/bin/bash"}, "imported [1-9][0-9]* variables from the login shell"},
      {{"SHELL=/bin/bash", "REZAZA_SKIP_SHELL_ENV=true"}, "imported [1-9][0-9]* variables from the login shell"},
      {{"SHELL=/bin/bash", "REZAZA_SKIP_SHELL_ENV=1"}, ""},
      {{"SHELL=/nonexistent/sh"},
       "login shell environment not imported: fork/exec /nonexistent/sh: no such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string err = StartUpLines(c.env, home.str());
    if (c.want.empty()) {
      EXPECT_EQ(err.find("login shell"), std::string::npos) << err;
    } else {
      EXPECT_THAT(err, ::testing::ContainsRegex(std::string(kLinePattern) + c.want + "\n")) << c.env.back();
    }
    // The port message must appear in every case, which shows that the program got past the import
    // step whatever its outcome.
    EXPECT_NE(err.find("invalid REZAZA_DESKTOP_PORT \"0\""), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace rezaza::desktop

// The login-shell import against real bash as the login shell, with a temporary HOME whose
// start-up file says what the shell does.
#include "shellenv/shell_env.h"

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace rezaza::shellenv {
namespace {

using namespace std::chrono_literals;
using rezaza::testing::ScopedEnv;
using rezaza::testing::TempDir;

// Puts the whole process environment back as it was, whatever an import set.
class EnvironmentGuard {
 public:
  EnvironmentGuard() {
    for (char** e = environ; *e != nullptr; ++e) saved_.emplace_back(*e);
  }
  ~EnvironmentGuard() {
    ::clearenv();
    for (const std::string& entry : saved_) {
      const std::size_t eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }

 private:
  std::vector<std::string> saved_;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "<unset>" : v;
}

// A HOME whose ~/.bash_profile is `profile`, with SHELL pointing at bash.
struct BashHome {
  explicit BashHome(const std::string& profile) { dir.Write(".bash_profile", profile); }
  TempDir dir;
  ScopedEnv home{"HOME", dir.str()};
  ScopedEnv shell{"SHELL", "/bin/bash"};
};

// Processes whose command line contains `needle` (NUL-separated arguments joined by blanks).
int ProcessesWith(const std::string& needle) {
  int found = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* d = ::readdir(proc)) {
    // A process may end between the listing and the read: one that is gone is not counted.
    auto read = base::ReadFile(std::string("/proc/") + d->d_name + "/cmdline");
    if (!read) continue;
    std::string& cmd = *read;
    for (char& c : cmd) {
      if (c == '\0') c = ' ';
    }
    if (cmd.find(needle) != std::string::npos) ++found;
  }
  ::closedir(proc);
  return found;
}

TEST(ParseTest, KeepsWhatFollowsTheMarkerAsNameValuePieces) {
  using namespace std::string_literals;
  struct Case {
    std::string output;
    Snapshot want;
  };
  const Case cases[] = {
      {"Welcome!\nA=b\0"s + std::string(kStartMarker) + "X=1\0Y=two\nlines=and more\0"s,
       {{"X", "1"}, {"Y", "two\nlines=and more"}}},
      // No marker: the whole output, only NAME=VALUE pieces.
      {"garbage\0A=1\0=nameless\0no equals\0bad\nname=x\0B="s, {{"A", "1"}, {"B", ""}}},
      // The last piece counts without its NUL; a later name wins.
      {std::string(kStartMarker) + "K=old\0K=new\0TAIL=cut"s, {{"K", "new"}, {"TAIL", "cut"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.output), c.want) << c.output;
}

TEST(ApplyTest, InheritedValuesWinExceptPathAndShellLocalsStay) {
  EnvironmentGuard guard;
  ScopedEnv home("HOME", "/home/inherited");
  ScopedEnv empty("REZAZA_TEST_EMPTY", "");
  ScopedEnv path("PATH", "/inherited/bin");
  ScopedEnv pwd("PWD", "/here");
  ScopedEnv added("REZAZA_TEST_ADDED", std::nullopt);
  const int set = Apply({{"HOME", "/home/shell"},
                         {"REZAZA_TEST_EMPTY", "filled"},
                         {"PATH", "/shell/bin:/usr/bin"},
                         {"PWD", "/there"},
                         {"OLDPWD", "/before"},
                         {"SHLVL", "9"},
                         {"_", "/usr/bin/env"},
                         {"REZAZA_TEST_ADDED", "yes"}});
  EXPECT_EQ(set, 2);
  EXPECT_EQ(Env("HOME"), "/home/inherited");
  EXPECT_EQ(Env("REZAZA_TEST_EMPTY"), "");
  EXPECT_EQ(Env("PATH"), "/shell/bin:/usr/bin");
  EXPECT_EQ(Env("PWD"), "/here");
  EXPECT_EQ(Env("REZAZA_TEST_ADDED"), "yes");
}

TEST(ImportTest, TakesTheBashLoginEnvironment) {
  EnvironmentGuard guard;
  BashHome bash(R"(echo "Welcome back, friend"
export PATH="/opt/rezaza-login/bin:$PATH"
export LANG=xx_XX.UTF-8
export HOME=/somewhere/else
export REZAZA_TEST_LOGIN_ONLY=yes
export REZAZA_TEST_MULTI="line one
line two=still the value"
cd /tmp
)");
  ScopedEnv lang("LANG", "C.UTF-8");
  ScopedEnv login_only("REZAZA_TEST_LOGIN_ONLY", std::nullopt);
  ScopedEnv multi("REZAZA_TEST_MULTI", std::nullopt);
  ScopedEnv oldpwd("OLDPWD", "/old/inherited");
  ScopedEnv shlvl("SHLVL", "4");
  ScopedEnv underscore("_", "/inherited/underscore");
  const std::string pwd = Env("PWD");

  RZ_ASSERT_OK_AND_ASSIGN(int set, Import());
  EXPECT_GE(set, 3);  // PATH and the two new variables at least
  EXPECT_TRUE(Env("PATH").starts_with("/opt/rezaza-login/bin:")) << Env("PATH");
  EXPECT_EQ(Env("LANG"), "C.UTF-8");
  EXPECT_EQ(Env("HOME"), bash.dir.str());
  EXPECT_EQ(Env("REZAZA_TEST_LOGIN_ONLY"), "yes");
  EXPECT_EQ(Env("REZAZA_TEST_MULTI"), "line one\nline two=still the value");
  EXPECT_EQ(Env("PWD"), pwd);
  EXPECT_EQ(Env("OLDPWD"), "/old/inherited");
  EXPECT_EQ(Env("SHLVL"), "4");
  EXPECT_EQ(Env("_"), "/inherited/underscore");
  for (char** e = environ; *e != nullptr; ++e) EXPECT_EQ(std::string(*e).find("Welcome"), std::string::npos) << *e;
}

TEST(ImportTest, AHangingProfileEndsAtTheLimitWithWhatItPrintedAndNoProcessLeft) {
  EnvironmentGuard guard;
  // The profile prints an environment of its own, leaves a background child on the output
  // pipe and hangs: the import ends at its limit, keeps what was printed, and the group
  // kill leaves neither sleeper behind.
  BashHome bash(R"(printf '__REZAZA_SHELL_ENV_BEGIN__\0REZAZA_TEST_EARLY=printed\0'
sleep 61.25 &
sleep 62.25
)");
  ScopedEnv early("REZAZA_TEST_EARLY", std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  RZ_ASSERT_OK_AND_ASSIGN(int set, Import());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(set, 1);
  EXPECT_EQ(Env("REZAZA_TEST_EARLY"), "printed");
  EXPECT_GE(took, kImportTimeout);
  EXPECT_LT(took, kImportTimeout + 10s);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((ProcessesWith("sleep 61.25") > 0 || ProcessesWith("sleep 62.25") > 0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ProcessesWith("sleep 61.25"), 0);
  EXPECT_EQ(ProcessesWith("sleep 62.25"), 0);
}

TEST(ReadTest, AShellThatFailsAfterPrintingStillCounts) {
  BashHome bash(R"(export REZAZA_TEST_THEN_FAIL=kept
trap 'exit 1' EXIT
)");
  RZ_ASSERT_OK_AND_ASSIGN(Snapshot got, Read(base::Background(), ""));
  EXPECT_EQ(got["REZAZA_TEST_THEN_FAIL"], "kept");
}

TEST(ReadTest, OutputPastTheBoundIsCutBeforeTheCutPiece) {
  // 10 MiB in one variable: reading stops at the bound at once, the cut value is dropped
  // and what came before it stays.
  BashHome bash(R"(printf '__REZAZA_SHELL_ENV_BEGIN__\0REZAZA_TEST_BEFORE=1\0REZAZA_TEST_BIG='
head -c 10485760 /dev/zero | tr '\0' x
printf '\0'
)");
  const auto started = std::chrono::steady_clock::now();
  RZ_ASSERT_OK_AND_ASSIGN(Snapshot got, Read(base::Background(), ""));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kImportTimeout);
  EXPECT_EQ(got["REZAZA_TEST_BEFORE"], "1");
  EXPECT_FALSE(got.contains("REZAZA_TEST_BIG"));
}

TEST(ReadTest, ShellsThatPrintNothingFail) {
  TempDir home;
  ScopedEnv home_env("HOME", home.str());
  struct Case {
    std::string shell_env;  // SHELL
    std::string program;    // given to Read
    std::string want;
  };
  const Case cases[] = {
      {"/bin/bash", "/nonexistent/shell", "fork/exec /nonexistent/shell: no such file or directory"},
      {"/bin/bash", "/bin/false", "exit status 1"},
      // SHELL empty: the default shell, which this machine may not have.
      {"", "", std::string(kDefaultShell)},
  };
  for (const Case& c : cases) {
    ScopedEnv shell("SHELL", c.shell_env);
    auto got = Read(base::Background(), c.program);
    if (c.program.empty() && std::filesystem::exists(kDefaultShell)) continue;
    ASSERT_FALSE(got.ok()) << c.program;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace rezaza::shellenv

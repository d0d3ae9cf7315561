// The provider lookups, the `ps` filters and the detectors' caches.
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "analytics/model_provider.h"
#include "analytics/process_detector.h"
#include "base/process.h"
#include "testing/status_matchers.h"

namespace rezaza::analytics {
namespace {

// "Kimi-K2" is listed under both providers in different letter case, so the order of the rows
// decides which one a model lookup returns. One URL ends in a slash and the other has none, which
// lets the URL cases cover both spellings.
const std::vector<ProviderEntry> kProviders = {
    {"openrouter", "https://openrouter.ai/api/v1/", {"Kimi-K2"}},
    {"local", "http://127.0.0.1:11434", {"qwen3", "kimi-k2"}},
};

TEST(ModelProviderTest, ProviderFromBaseURL) {
  ModelProviderLookup lookup(kProviders);
  struct Case {
    std::string_view url, want;
  };
  // A configured URL matches with or without its final slash, and also as a prefix: the local
  // entry has no path, yet "/v1/chat" below it still maps to "local". The built-in Anthropic
  // address gets no such leeway, so a trailing slash there already gives "custom
  // (api.anthropic.com)". The custom label keeps the host and drops the port, and text without a
  // scheme gives plain "custom".
  for (auto [url, want] : {Case{"", "claude"}, Case{"https://api.anthropic.com", "claude"},
                           Case{"https://openrouter.ai/api/v1", "openrouter"},
                           Case{"https://openrouter.ai/api/v1/", "openrouter"},
                           Case{"http://127.0.0.1:11434/v1/chat", "local"},  // prefix
                           Case{"http://localhost:8080/v1/messages", "custom (localhost)"},
                           Case{"https://api.anthropic.com/", "custom (api.anthropic.com)"},
                           Case{"ftp.example.com", "custom"}}) {
    EXPECT_EQ(lookup.GetProviderName(url), want) << url;
  }
  // The same URL that gave "openrouter" above now falls through to the host label, so that name
  // comes from the table alone.
  EXPECT_EQ(ModelProviderLookup({}).GetProviderName("https://openrouter.ai/api/v1"), "custom (openrouter.ai)");
}

TEST(ModelProviderTest, ProviderFromModelInfo) {
  ModelProviderLookup lookup(kProviders);
  struct Case {
    std::string_view provider, model, want;
  };
  // A provider of "unknown", in either letter case, hands the decision to the model, which is
  // compared without regard to case: "KIMI-k2" finds the first row. A real provider name wins over
  // the model, so "my-gateway" stays although qwen3 belongs to "local". A provider that is a URL
  // goes through the URL rules instead.
  for (auto [provider, model, want] :
       {Case{"Unknown", "KIMI-k2", "openrouter"}, Case{"unknown", "qwen3", "local"},
        Case{"Unknown", "claude-sonnet", "anthropic"}, Case{"", "unknown", "unknown"}, Case{"", "", "unknown"},
        Case{"Unknown", "Unknown", "unknown"}, Case{"my-gateway", "qwen3", "my-gateway"},
        Case{"http://localhost:9/x", "qwen3", "custom (localhost)"}}) {
    EXPECT_EQ(lookup.GetProviderNameFromModelInfo(provider, model), want) << provider << " / " << model;
  }
  // "anthropic" is the fallback for a named model that no row lists, so with an empty table even
  // qwen3 ends up there.
  EXPECT_EQ(ModelProviderLookup({}).GetProviderNameFromModelInfo("Unknown", "qwen3"), "anthropic");
}

// Lines as `ps aux` prints them.
constexpr std::string_view kPsOutput =
    "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n"
    "me         101  2.0  1.0 100000 50000 pts/1    Sl+  10:00   0:05 node /usr/lib/node_modules/claude/cli.js --cwd=/srv/app\n"
    "me         102  0.0  0.0   1000   500 pts/2    S+   10:00   0:00 claude\n"
    "me         103  0.0  0.0   1000   500 pts/2    S+   10:00   0:00 claude --cwd /work/x --verbose\n"
    "me         104  0.0  0.0   1000   500 pts/2    S+   10:00   0:00 grep claude\n"
    "me         105  0.0  0.0   1000   500 pts/2    S+   10:00   0:00 npm start claude\n"
    "me         106  0.0  0.0   1000   500 pts/2    S+   10:00   0:00 /opt/claude-analytics/claude --x\n"
    "me         107  0.0  0.0   1000   500 pts/2    S+   10:00   0:00 vim claudette.txt\n"
    "me         108  0.0  0.0   1000   500 pts/2    S+   10:00\n"
    "\n";

TEST(ProcessParseTest, KeepsTheCLIAndItsWorkingFolder) {
  const base::Time now = base::Time::Now();
  // Rows 101 to 103 survive. The header, the blank line and row 108, which has no command, are
  // dropped, and so are five rows' worth of lookalikes minus that one: grep, npm start, a path
  // through claude-analytics, and claudette.
  std::vector<Process> got = ParseProcessOutput(kPsOutput, now);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].PID, "101");
  EXPECT_EQ(got[0].User, "me");
  EXPECT_EQ(got[0].Command, "node /usr/lib/node_modules/claude/cli.js --cwd=/srv/app");
  // Both spellings of the flag are read: "--cwd=/srv/app" here and "--cwd /work/x" in row 103. Row
  // 102 has neither and reports "unknown".
  EXPECT_EQ(got[0].WorkingDir, "/srv/app");
  EXPECT_EQ(got[0].Status, "running");
  // The start time is the moment passed in by the caller, not the 10:00 of the START column.
  EXPECT_EQ(got[0].StartTime, now);
  EXPECT_EQ(got[1].PID, "102");
  EXPECT_EQ(got[1].WorkingDir, "unknown");
  EXPECT_EQ(got[2].WorkingDir, "/work/x");
}

TEST(ShellParseTest, KeepsShellsByCommandOrShellID) {
  constexpr std::string_view kOutput =
      "me 201 0.0 0.0 1 1 ? S 10:00 0:00 bash -c sleep 100\n"
      "me 202 0.1 0.0 1 1 ? S 10:00 0:00 node shell-42 worker\n"
      "me 203 0,0 0.0 1 1 ? S 10:00 0:00 zsh -c make\n"
      "me 204 0.0 0.0 1 1 ? S 10:00 0:00 less shell-7 grep\n"
      "me 205 0.0 0.0 1 1 ? S 10:00 0:00 sshd: me\n";
  // Rows 201 and 203 are kept for their shell commands and 202 for its shell-42 marker. Row 204 is
  // dropped although it carries shell-7, and "sshd" in row 205 does not pass for a shell.
  std::vector<BackgroundShell> got = ParseShellOutput(kOutput, base::Time::Now());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].PID, "201");
  EXPECT_EQ(got[0].ShellID, "");
  // The status follows the CPU column: "0.0" means idle, and the 0.1 of row 202 means running.
  EXPECT_EQ(got[0].Status, "idle");
  EXPECT_EQ(got[1].ShellID, "42");
  EXPECT_EQ(got[1].Status, "running");
  EXPECT_EQ(got[2].PID, "203");
  EXPECT_EQ(got[2].Status, "running");  // "0,0" is not "0.0"
  EXPECT_EQ(got[2].WorkingDir, "unknown");
}

TEST(ProcessDetectorTest, CachesSuccessesOnlyUntilCleared) {
  std::atomic<int> runs{0};
  std::atomic<bool> fail{false};
  // The detector takes the command to run as a callable. The lambda captures both variables by
  // reference, so the test can count runs and switch failure on later.
  ProcessDetector detector([&]() -> base::Result<std::string> {
    ++runs;
    if (fail) return base::Error("exit status 1");
    return std::string(kPsOutput);
  });
  RZ_ASSERT_OK_AND_ASSIGN(auto first, detector.DetectRunningClaudeProcesses());
  EXPECT_EQ(first.size(), 3u);
  RZ_ASSERT_OK_AND_ASSIGN(auto stats, detector.GetProcessStats());
  // The stats call is answered from the list the first call cached, so the command has still run
  // once.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(stats.Total, 3);
  // Rows 101 and 103 name a folder and row 102 does not, which splits the total of 3 into 2 and 1.
  EXPECT_EQ(stats.WithKnownWorkingDir, 2);
  EXPECT_EQ(stats.WithUnknownWorkingDir, 1);
  // Without this the cached list would still answer and the failing command would not be run.
  detector.ClearCache();
  fail = true;
  RZ_ASSERT_OK_AND_ASSIGN(auto failed, detector.DetectRunningClaudeProcesses());
  // A failed command comes back as a successful result with an empty list, so a caller cannot tell
  // it from no processes.
  EXPECT_TRUE(failed.empty());
  RZ_ASSERT_OK_AND_ASSIGN(auto again, detector.DetectRunningClaudeProcesses());  // a failure is not cached
  EXPECT_EQ(runs.load(), 3);
  fail = false;
  // No ClearCache is needed here, because the two failures left nothing in the cache to get in the
  // way.
  RZ_ASSERT_OK_AND_ASSIGN(auto back, detector.DetectRunningClaudeProcesses());
  EXPECT_EQ(back.size(), 3u);
}

TEST(ProcessDetectorTest, ConcurrentCallersShareOneRun) {
  std::atomic<int> runs{0};
  ProcessDetector detector([&]() -> base::Result<std::string> {
    ++runs;
    // The delay keeps the first run busy while the other threads arrive, so they meet a run in
    // progress and not just a filled cache.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::string("me 1 0 0 1 1 ? S 10:00 0:00 claude\n");
  });
  std::vector<std::jthread> callers;
  for (int i = 0; i < 6; ++i) callers.emplace_back([&] { EXPECT_EQ(detector.DetectRunningClaudeProcesses()->size(), 1u); });
  // Destroying a jthread joins it, so all six calls have finished before the counter is read and
  // before the detector they refer to goes away.
  callers.clear();
  EXPECT_EQ(runs.load(), 1);
}

TEST(ShellDetectorTest, EmptyPipelineLeavesTheCacheAndListsNothing) {
  int runs = 0;
  ShellDetector detector([&]() -> base::Result<std::string> {
    ++runs;
    return base::Error("exit status 1");  // the last grep found no line
  });
  RZ_ASSERT_OK_AND_ASSIGN(auto stats, detector.GetShellStats());
  EXPECT_EQ(stats.Total, 0);
  RZ_ASSERT_OK_AND_ASSIGN(auto again, detector.DetectBackgroundShells());
  EXPECT_TRUE(again.empty());
  // Two calls gave two runs: the failure behind the stats did not store an empty list for the
  // second call to reuse.
  EXPECT_EQ(runs, 2);
}

// The real `ps` sees a process whose program is called claude.
TEST(ProcessDetectorTest, RealPsListsARunningCLI) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir_template[] = "/tmp/rz-ps-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string bin = std::string(dir_template) + "/claude";
  // A copy of sleep named claude gives ps a matching program without the real CLI. Its argument of
  // 30 seconds keeps it alive while the detector looks.
  ASSERT_EQ(std::system(("cp /bin/sleep " + bin).c_str()), 0);
  auto spawned = base::Spawn({.path = bin, .args = {"30"}});
  ASSERT_TRUE(spawned.ok()) << spawned.error().message();
  // The optional lets the test end the child at a chosen point, before the folder holding its
  // binary is removed.
  std::optional<base::Process> child(std::move(*spawned));
  ProcessDetector detector;
  RZ_ASSERT_OK_AND_ASSIGN(auto found, detector.DetectRunningClaudeProcesses());
  bool seen = false;
  for (const Process& p : found) {
    // The machine may be running other matching processes, so the test looks for the unique
    // temporary path and ignores the rest.
    if (p.Command == bin + " 30") {
      seen = true;
      EXPECT_EQ(p.WorkingDir, "unknown");
      EXPECT_EQ(p.PID, std::to_string(child->pid()));
    }
  }
  EXPECT_TRUE(seen) << found.size();
  child.reset();  // ends and reaps the child
  std::system(("rm -rf " + std::string(dir_template)).c_str());
}

}  // namespace
}  // namespace rezaza::analytics

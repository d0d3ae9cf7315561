// The default digest generator against stand-in CLIs written as shell scripts: what it runs
// (arguments in order, environment, folder, prompt on stdin) and how it reads the outcome.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/files.h"
#include "engine/session_digest.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;

class DigestGeneratorTest : public ::testing::Test {
 protected:
  // A stand-in CLI running `body` under /bin/sh; returns its path.
  std::string Script(const std::string& body) {
    // The file name is the same for every script, so a second call within one test replaces the
    // first script; run one before writing the next.
    auto path = dir_.Write("claude", "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::string Read(const std::string& rel) {
    // A file the script did not write yields a marker instead of an empty string, so a comparison
    // shows the difference between "not written" and "written empty".
    auto text = base::ReadFile((dir_.path() / rel).string());
    return text ? *text : "<missing>";
  }

  rezaza::testing::TempDir dir_;
  // The outer environment carries 8000 so that the "0" read back by the first test can come only
  // from a value the run set itself.
  rezaza::testing::ScopedEnv thinking_{"MAX_THINKING_TOKENS", "8000"};
};

TEST_F(DigestGeneratorTest, RunsTheCLIWithThePromptAndReadsItsAnswer) {
  const std::string out = dir_.str();
  // Each part of the call goes to its own file, and the answer is printed last. The result field
  // wraps the digest object in prose ("Sure: ... ok"), so a passing run has unpacked two layers:
  // the CLI's JSON, then the object inside its text.
  std::string cli = Script(
      "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + out + "/args\n"
      "pwd > " + out + "/cwd\n"
      "printf '%s' \"$MAX_THINKING_TOKENS\" > " + out + "/thinking\n"
      "cat > " + out + "/stdin\n"
      "echo '{\"type\":\"result\",\"is_error\":false,\"result\":\"Sure: {\\\"summary\\\": \\\"Fixing tests\\\", "
      "\\\"tags\\\": [\\\"Tests\\\"]} ok\"}'");
  DigestInput input{.Project = "p", .Status = "idle", .Task = "t", .Activity = "User: t"};
  RZ_ASSERT_OK_AND_ASSIGN(auto answer, RunClaudeDigest(base::Background(), input, cli));
  EXPECT_EQ(answer.Summary, "Fixing tests");
  EXPECT_EQ(answer.Tags, std::vector<std::string>{"Tests"});  // cleaning is the service's step

  std::string want_args;
  // The brackets make an empty argument visible: it is recorded as "[]" rather than as a blank
  // line.
  for (const auto& a : internal::digestCLIArgs()) want_args += "[" + a + "]\n";
  EXPECT_EQ(Read("args"), want_args);
  // The comparison above follows any change to digestCLIArgs, so this literal start pins the
  // order, including the empty value after --setting-sources.
  EXPECT_TRUE(Read("args").starts_with("[-p]\n[--model]\n[haiku]\n[--no-session-persistence]\n[--setting-sources]\n[]\n"));
  EXPECT_EQ(Read("thinking"), "0");
  EXPECT_EQ(Read("stdin"), internal::digestPrompt(input));
  // The run's folder was fresh and is gone afterwards.
  std::string cwd = Read("cwd");
  while (!cwd.empty() && cwd.back() == '\n') cwd.pop_back();
  EXPECT_NE(std::filesystem::path(cwd).filename().string().find("rezaza-digest-"), std::string::npos) << cwd;
  EXPECT_FALSE(std::filesystem::exists(cwd));
}

TEST_F(DigestGeneratorTest, FailuresOfTheRun) {
  struct Case {
    std::string body;
    std::string want;  // the error's beginning
  };
  // 400 characters of stderr exceed the 300 that the error message keeps.
  std::string long_err(400, 'e');
  for (const auto& [body, want] : {
           Case{"echo '  oops  ' >&2; exit 2", "claude: exit status 2: oops"},
           Case{"echo " + long_err + " >&2; exit 1", "claude: exit status 1: " + std::string(300, 'e') + "…"},
           Case{"echo '{\"is_error\":true,\"result\":\"rate limited\"}'", "claude: rate limited"},
           Case{"echo 'not json'", "unreadable claude output: "},
           Case{"echo '{\"result\":\"Hello from the model.\"}'", "no JSON object in reply"},
       }) {
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, RunClaudeDigest(base::Background(), {}, Script(body)));
    EXPECT_TRUE(err.message().starts_with(want)) << body << " -> " << err.message();
    // A prefix match would also accept a message that goes on after the cut, so the shortened case
    // is compared whole.
    if (want.ends_with("…")) {
      EXPECT_EQ(err.message(), want);
    }
  }
}

TEST_F(DigestGeneratorTest, TheDeadlineKillsTheRun) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  // The sleep is a child of the shell and inherits its output. A run that stopped the shell but
  // then waited for that output to close would take 30 s and miss the 10 s bound.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, RunClaudeDigest(ctx, {}, Script("sleep 30 & wait")));
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(err.message().starts_with("claude: ")) << err.message();
}

}  // namespace
}  // namespace rezaza::server::agents

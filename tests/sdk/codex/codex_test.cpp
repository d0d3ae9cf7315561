/*
 * Covers the way from finding the Codex CLI to running one turn and reading its outcome. Small
 * shell scripts in a temporary folder stand in for the CLI, so the lookup sees just what each test
 * puts there. For a run, one script records its arguments, environment and stdin, then prints a
 * stored event stream. The failure cases instead let the script exit, stall or print a bad line
 * and compare the exact error text.
 */
#include "sdk/codex/codex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::sdk::codex {
namespace {

namespace fs = std::filesystem;

// The kernel needs both the shebang and the execute bit to start the file; owner_all sets mode
// 0700. An empty body still makes a valid script that exits with 0.
fs::path Executable(const testing::TempDir& dir, const std::string& rel, const std::string& body) {
  fs::path path = dir.Write(rel, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

class FindCLITest : public ::testing::Test {
 protected:
  // Must stay the first member: the initializers below read dir_.path(), and members are built in
  // declaration order.
  testing::TempDir dir_;
  testing::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  testing::ScopedEnv path_{"PATH", (dir_.path() / "bin").string()};
  // Without this a CODEX_PATH from the developer's shell would decide the lookup.
  testing::ScopedEnv codex_path_{"CODEX_PATH", std::nullopt};
};

TEST_F(FindCLITest, TakesCodexPathThenThePathThenTheInstallFolders) {
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error none, FindCLI());
  EXPECT_TRUE(IsCLINotFound(none));
  EXPECT_EQ(none.message(),
            "Codex CLI not found. Install with:\n  npm install -g @openai/codex\n  # or: brew install codex\n\n"
            "If already installed, add it to PATH or set CODEX_PATH,\nor provide the path via CodexOptions:\n"
            "  types.NewCodexOptions().WithCodexPath(\"/path/to/codex\")");

  // Candidates are added from lowest to highest priority and none is removed, so each new file has
  // to win over those already there: .cargo/bin, then .local/bin, then PATH.
  const fs::path in_home = Executable(dir_, "home/.cargo/bin/codex", "");
  EXPECT_EQ(FindCLI().value_or(""), in_home.string());
  const fs::path earlier = Executable(dir_, "home/.local/bin/codex", "");
  EXPECT_EQ(FindCLI().value_or(""), earlier.string());
  const fs::path on_path = Executable(dir_, "bin/codex", "");
  EXPECT_EQ(FindCLI().value_or(""), on_path.string());

  // A CODEX_PATH that names a folder or nothing is passed over without an error.
  for (std::string bad : {(dir_.path() / "home").string(), (dir_.path() / "missing").string()}) {
    testing::ScopedEnv env("CODEX_PATH", bad);
    EXPECT_EQ(FindCLI().value_or(""), on_path.string()) << bad;
  }
  // CODEX_PATH is taken as it stands: the file is not called codex and did not go through
  // Executable, yet it beats the one on PATH.
  const fs::path chosen = dir_.Write("elsewhere/codex-dev", "");
  testing::ScopedEnv env("CODEX_PATH", chosen.string());
  EXPECT_EQ(FindCLI().value_or(""), chosen.string());
}

TEST_F(FindCLITest, NewAndNewExec) {
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error none, New());
  EXPECT_TRUE(IsCLINotFound(none));
  // A given path skips the search, which would fail here because nothing is installed yet.
  RZ_ASSERT_OK_AND_ASSIGN(Exec given, NewExec("/opt/codex", CodexOptions{.Env = {{"A", "1"}}, .Verbose = true}));
  EXPECT_EQ(given.ExecutablePath, "/opt/codex");
  EXPECT_EQ(given.Env.at("A"), "1");
  EXPECT_TRUE(given.Log.verbose());

  const fs::path on_path = Executable(dir_, "bin/codex", "");
  RZ_ASSERT_OK_AND_ASSIGN(Codex found, New());
  EXPECT_EQ(found.ExecutablePath(), on_path.string());
  // The override wins although bin/codex is now on PATH.
  RZ_ASSERT_OK_AND_ASSIGN(Codex overridden, New(CodexOptions{.CodexPathOverride = "/x/codex"}));
  EXPECT_EQ(overridden.ExecutablePath(), "/x/codex");
}

TEST(UserInputTest, EncodesOnlyWhatIsSet) {
  // ordered_json keeps insertion order, so the text comparison also pins "type" as the first
  // member.
  EXPECT_EQ(nlohmann::ordered_json(TextInput("hi")).dump(), R"({"type":"text","text":"hi"})");
  EXPECT_EQ(nlohmann::ordered_json(LocalImageInput("/a.png")).dump(), R"({"type":"local_image","path":"/a.png"})");
}

TEST(LoggerTest, WritesDatedLinesOnlyWhenVerbose) {
  ::testing::internal::CaptureStderr();
  Logger(false).Debug("quiet");
  Logger(true).Debug("loud");
  const std::string out = ::testing::internal::GetCapturedStderr();
  // "[codex-sdk] 2026/12/16 00:50:27.123456 loud\n"
  ASSERT_EQ(out.size(), std::string("[codex-sdk] 2026/12/16 00:50:27.123456 loud\n").size()) << out;
  EXPECT_TRUE(out.starts_with("[codex-sdk] 20")) << out;
  // The prefix with its space takes 12 characters and the date and time 19, so the dot before the
  // microseconds is at index 31.
  EXPECT_EQ(out.substr(31, 1), ".");
  EXPECT_TRUE(out.ends_with(" loud\n"));
}

class ExecRunTest : public ::testing::Test {
 protected:
  // Config values are raw JSON, so the string keeps its quotes and the nested object can be
  // flattened into dotted keys; ConfigOverrides are already finished key=value texts.
  Exec Fake(const std::string& body) {
    return Exec{.ExecutablePath = Executable(dir_, "codex", body).string(),
                .Env = {{"CODEX_TEST_VALUE", "from-options"}},
                .Config = {{"model", base::RawJson("\"gpt-x\"")},
                           {"model_providers", base::RawJson(R"({"fake":{"name":"F","retries":0}})")}},
                .ConfigOverrides = {"approval_policy=\"never\""}};
  }
  std::string Args() { return base::ReadFile((dir_.path() / "args").string()).value_or(""); }

  testing::TempDir dir_;
};

TEST_F(ExecRunTest, RunsOneTurnAndHandsOverItsEvents) {
  const std::string args = (dir_.path() / "args").string();
  // The script fills the args file in three steps: arguments one per line, the variable from Env,
  // then stdin. A stdin left open would block the second cat. The bare echo adds a blank line to
  // the event stream, and the stderr text must not count as a failure when the exit status is 0.
  Exec exec = Fake("printf '%s\\n' \"$@\" > '" + args + "'\necho \"$CODEX_TEST_VALUE\" >> '" + args +
                   "'\ncat >> '" + args + "'\ncat '" + (testing::FixturesDir() / "codex_cli" / "exec_echo.jsonl").string() +
                   "'\necho\necho 'progress' >&2");
  std::vector<std::string> types;
  RZ_ASSERT_OK(exec.Run(base::Background(),
                        {.Input = {TextInput("-v is not an option"), LocalImageInput("/i.png"), TextInput("second")},
                         .WorkingDirectory = dir_.str(),
                         .SkipGitRepoCheck = true},
                        [&](const ThreadEvent& e) { types.push_back(EventType(e)); }));
  // Seven events for seven fixture lines: the blank line yields none.
  EXPECT_EQ(types, (std::vector<std::string>{"thread.started", "turn.started", "item.completed", "item.started",
                                             "item.completed", "item.completed", "turn.completed"}));
  // Both texts are joined by an empty line into one argument after "--", so the leading "-v" is
  // not read as an option. The image between them moves to --image, and stdin adds nothing after
  // from-options.
  EXPECT_EQ(Args(),
            "exec\n--experimental-json\n-c\nmodel=\"gpt-x\"\n-c\nmodel_providers.fake.name=\"F\"\n"
            "-c\nmodel_providers.fake.retries=0\n-c\napproval_policy=\"never\"\n--cd\n" + dir_.str() +
                "\n--skip-git-repo-check\n--image\n/i.png\n--\n-v is not an option\n\nsecond\nfrom-options\n");
}

TEST_F(ExecRunTest, ReportsFailures) {
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {"echo 'model not found' >&2; echo 'try again' >&2; exit 2", "codex exec: exit status 2: model not found\ntry again"},
      {"exit 1", "codex exec: exit status 1"},
      {"echo '{\"type\":\"turn.started\"}'; echo '{\"type\":\"item.started\"}'; sleep 30",
       "failed to parse codex event \"{\\\"type\\\":\\\"item.started\\\"}\": item.started event is missing \"item\""},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, Fake(c.body).Run(base::Background(), {}, [](const ThreadEvent&) {}));
    EXPECT_EQ(err.message(), c.want);
    // The third script would sleep for 30 seconds after its bad line, so this bound shows that Run
    // stops the process rather than waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }

  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  // sleep is a child of the shell and shares its output pipe, so ending the shell alone would
  // leave the pipe open. The deadline is what gets reported, not an exit status.
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error late, Fake("sleep 30 & wait").Run(ctx, {}, [](const ThreadEvent&) {}));
  EXPECT_EQ(late.message(), "context deadline exceeded");

  // An exception from the callback comes back as an error with its what() text instead of leaving
  // Run.
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error thrown, Fake("echo '{\"type\":\"turn.started\"}'; sleep 30")
                                                     .Run(base::Background(), {}, [](const ThreadEvent&) {
                                                       throw std::runtime_error("consumer broke");
                                                     }));
  EXPECT_EQ(thrown.message(), "codex exec: event callback failed: consumer broke");
}

}  // namespace
}  // namespace rezaza::sdk::codex

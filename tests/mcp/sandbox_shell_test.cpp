// Bash, Glob and Grep with the real bash and grep in a temporary working folder: time
// limits, exit texts, bounded output, background jobs, the stripped environment, hostile
// patterns, link loops and the protected paths.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "mcp/sandbox_tools.h"
#include "testing/temp_dir.h"

namespace rezaza::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the shell and search tools through handleSandboxToolCall with real child processes, then
// compares the answers and looks at what the commands left behind. Process checks poll for a short
// while, because a killed process can stay visible for a moment after the call has returned.
// SandboxSearchTest reuses the shell fixture's Call and adds a file tree with links, and listingOf
// takes snapshots of that tree to show that a pattern changed nothing. The snapshot does not
// descend into linked folders, which is the default of recursive_directory_iterator, so a link
// loop cannot trap it.
std::set<std::string> listingOf(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

// Whether any process of group `pgid` is left (a zombie counts until it is reaped).
bool groupAlive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno != ESRCH; }

class SandboxShellTest : public ::testing::Test {
 protected:
  // An empty `work` stands for work_; other tests pass the home folder or "/". The default context
  // is never canceled, and the session is not sandboxed.
  CallToolResult Call(std::string_view tool, const json& args, const std::string& work = "",
                      const base::ContextPtr& ctx = base::Background()) {
    auto value = base::json::Parse(args.dump());
    EXPECT_TRUE(value.ok());
    SandboxContext context{ctx, home_.str(), false};
    return handleSandboxToolCall(work.empty() ? work_.str() : work, tool, Arguments(*value), context);
  }
  std::string Text(const CallToolResult& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

  rezaza::testing::TempDir work_;
  rezaza::testing::TempDir home_;
  rezaza::testing::TempDir elsewhere_;
};

TEST_F(SandboxShellTest, TheTimeLimitComesFromANumberAboveZero) {
  struct Case {
    json args;
    std::int64_t want;
  };
  // Zero, negative and non-numeric values fall back to 120000. Larger numbers are capped at
  // 600000, so 900000 becomes 600000, and a fraction is cut, so 1500.7 becomes 1500.
  for (const Case& c : {Case{json::object(), 120000}, Case{{{"timeout", 0}}, 120000}, Case{{{"timeout", -3}}, 120000},
                        Case{{{"timeout", "x"}}, 120000}, Case{{{"timeout", 900000}}, 600000},
                        Case{{{"timeout", 1500.7}}, 1500}, Case{{{"timeout", 600000}}, 600000}}) {
    auto value = base::json::Parse(c.args.dump());
    EXPECT_EQ(bashTimeoutMs(Arguments(*value)), c.want) << c.args.dump();
  }
}

TEST_F(SandboxShellTest, ACommandPastItsLimitIsKilledWithItsGroup) {
  const auto start = std::chrono::steady_clock::now();
  // The shell writes its own pid, which is also the id of the process group checked below. One
  // sleep runs in the background and one in the foreground, so killing the shell alone would leave
  // processes behind.
  CallToolResult r = Call("Bash", {{"command", "echo $$ > pid; echo early; sleep 30 & sleep 30"}, {"timeout", 1000}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.IsError);
  // The output "early" is dropped: on a timeout the answer holds only the error.
  EXPECT_EQ(Text(r), R"({"error":"Command timed out after 1000 ms"})");
  std::ifstream in(work_.path() / "pid");
  pid_t pgid = 0;
  in >> pgid;
  // Without this stop a pid of 0 would make kill(0, 0) ask about the test's own group, which
  // always exists.
  ASSERT_GT(pgid, 0);
  // The killed members are reaped by whoever inherits them, a moment later.
  bool alive = true;
  // Waits at most 100 rounds of 20 ms, about two seconds.
  for (int i = 0; i < 100 && alive; ++i, std::this_thread::sleep_for(20ms)) alive = groupAlive(pgid);
  EXPECT_FALSE(alive);
}

TEST_F(SandboxShellTest, ExitTextsAndOutput) {
  struct Case {
    std::string command;
    bool error;
    std::string want;
  };
  for (const Case& c : {
           // A failing command without output gets the JSON error, while one that printed
           // something gets its output back as the text, still marked as an error. Both output
           // streams end up in the same text.
           Case{"exit 1", true, R"({"error":"Command failed: exit status 1"})"},
           Case{"echo out; echo err >&2; exit 3", true, "out\nerr\n"},
           Case{"printf 'a'; printf 'b' >&2", false, "ab"},
           Case{"true", false, ""},
           Case{"kill -9 $$", true, R"({"error":"Command failed: signal: killed"})"},
       }) {
    CallToolResult r = Call("Bash", {{"command", c.command}});
    EXPECT_EQ(r.IsError, c.error) << c.command;
    EXPECT_EQ(Text(r), c.want) << c.command;
  }
  EXPECT_EQ(Text(Call("Bash", json::object())), R"({"error":"Missing required parameter: command"})");
  EXPECT_EQ(Text(Call("Bash", {{"command", "pwd"}})), work_.str() + "\n");
}

TEST_F(SandboxShellTest, EndlessOutputStaysBounded) {
  // The timeout program stops yes after 2 seconds, long before the tool's default limit of 120000
  // ms, so this is the path for too much output and not the one for a call that ran out of time.
  CallToolResult r = Call("Bash", {{"command", "timeout 2 yes"}});
  EXPECT_TRUE(r.IsError);  // timeout ends it with status 124
  EXPECT_EQ(Text(r).size(), kSandboxOutputCap + kBashTruncatedNote.size());
  EXPECT_TRUE(Text(r).ends_with(kBashTruncatedNote));
  // The beginning of the output is what is kept; the rest is cut.
  EXPECT_TRUE(Text(r).starts_with("y\ny\n"));
}

TEST_F(SandboxShellTest, ABackgroundJobNeitherHoldsTheAnswerNorOutlivesTheCall) {
  const auto start = std::chrono::steady_clock::now();
  // The sleep inherits the shell's output, so a tool that waited for the output to close would
  // take 600 seconds to answer.
  CallToolResult r = Call("Bash", {{"command", "sleep 600 & echo $!"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r.IsError) << Text(r);
  // The shell prints the job's pid through $!, and stoi stops at the line feed.
  const pid_t job = std::stoi(Text(r));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i, std::this_thread::sleep_for(20ms)) gone = ::kill(job, 0) != 0;
  EXPECT_TRUE(gone);
}

TEST_F(SandboxShellTest, ACanceledCallEndsTheCommand) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceler([cancel = cancel] {
    // The pause gives the command time to start, so that the cancel hits a running process.
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  CallToolResult r = Call("Bash", {{"command", "sleep 30"}}, "", ctx);
  // The thread has to be joined before it goes out of scope; destroying a joinable std::thread
  // ends the program.
  canceler.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(Text(r), R"({"error":"Command failed: context canceled"})");
}

TEST_F(SandboxShellTest, CommandsDoNotSeeTheCredentials) {
  // This value is also what the Grep at the end looks for. There /proc/self is the grep process
  // itself, and "/" as the working folder puts that path inside it.
  rezaza::testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk-test");
  rezaza::testing::ScopedEnv apps("REZAZA_APPS_TOKEN", "apps-test");
  rezaza::testing::ScopedEnv proxy("REZAZA_VORN_PROXY_TOKEN", "proxy-test");
  rezaza::testing::ScopedEnv plain("M2_PLAIN_VARIABLE", "kept");
  const std::string env = Text(Call("Bash", {{"command", "env"}}));
  // An ordinary variable must survive: the environment is filtered, not emptied.
  EXPECT_NE(env.find("M2_PLAIN_VARIABLE=kept"), std::string::npos);
  for (const char* gone : {"ANTHROPIC_API_KEY", "REZAZA_APPS_TOKEN", "REZAZA_VORN_PROXY_TOKEN"}) {
    // The search is for the name, so a variable passed on with an empty value would fail too.
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  }
  // grep runs with the same environment: a search of its own environment finds nothing.
  EXPECT_EQ(Text(Call("Grep", {{"pattern", "sk-test"}, {"path", "/proc/self/environ"}}, "/")), "No matches found");
}

TEST_F(SandboxShellTest, ASandboxedSessionGetsNoBash) {
  auto value = base::json::Parse(R"({"command":"touch ran"})");
  // Built by hand because Call always passes false for the sandboxed flag.
  SandboxContext context{base::Background(), home_.str(), true};
  CallToolResult r = handleSandboxToolCall(work_.str(), "Bash", Arguments(*value), context);
  EXPECT_TRUE(r.IsError);
  EXPECT_NE(Text(r).find("Use your own Bash tool"), std::string::npos) << Text(r);
  EXPECT_FALSE(fs::exists(work_.path() / "ran"));
}

class SandboxSearchTest : public SandboxShellTest {
 protected:
  void SetUp() override {
    work_.Write("a.go", "package a // -v here\n");
    work_.Write("sub/b.go", "package b\n");
    work_.Write("sub/deep/c.go", "package c\n");
    work_.Write(".hidden/d.go", "package d\n");
    work_.Write("notes.txt", "package notes\n");
    elsewhere_.Write("e.go", "package e\n");
    // The link points to the folder it lies in, so a search that followed links would go round
    // through sub/loop/loop.
    fs::create_symlink(".", work_.path() / "sub" / "loop");
    // The folder behind this link holds a .go file, so a Glob that followed it would list one path
    // too many.
    fs::create_symlink(elsewhere_.path(), work_.path() / "out");
  }
};

TEST_F(SandboxSearchTest, GlobByNameAndByPath) {
  const std::string w = work_.str();
  // The order of the lines is left open, but a multiset still counts duplicates, so a file listed
  // twice through the loop would fail.
  auto lines = [](const std::string& text) {
    std::multiset<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.insert(line);
    return out;
  };
  // A pattern without a slash is matched against names at any depth, hidden folders included, and
  // gives absolute paths.
  EXPECT_EQ(lines(Text(Call("Glob", {{"pattern", "*.go"}}))),
            (std::multiset<std::string>{w + "/a.go", w + "/sub/b.go", w + "/sub/deep/c.go", w + "/.hidden/d.go"}));
  EXPECT_EQ(lines(Text(Call("Glob", {{"pattern", "*.go"}, {"path", "sub"}}))),
            (std::multiset<std::string>{w + "/sub/b.go", w + "/sub/deep/c.go"}));
  struct Case {
    std::string pattern, want;
  };
  for (const Case& c : {Case{"**/*.go", "a.go\nsub/b.go\nsub/deep/c.go"},
                        Case{"sub/**/*.go", "sub/b.go\nsub/deep/c.go"},
                        Case{"sub/*", "sub/b.go\nsub/loop\n\nsub/deep:\nc.go"},
                        Case{"sub/deep/", "c.go"},
                        Case{"./*.txt", "notes.txt"},
                        Case{"out/*", "No matching files found"},
                        Case{"nothing/*.go", "No matching files found"}}) {
    CallToolResult r = Call("Glob", {{"pattern", c.pattern}});
    EXPECT_FALSE(r.IsError) << c.pattern;
    EXPECT_EQ(Text(r), c.want) << c.pattern;
  }
  // A pattern that leaves the folder is an error, unlike one inside it that merely matches
  // nothing.
  for (const char* outside : {"../*", "/etc/*"}) {
    CallToolResult r = Call("Glob", {{"pattern", outside}});
    EXPECT_TRUE(r.IsError) << outside;
  }
  EXPECT_EQ(Text(Call("Glob", {{"pattern", "*.go"}, {"path", "out"}})),
            R"({"error":"path \"out\" is outside the working directory"})");
}

TEST_F(SandboxSearchTest, HostilePatternsRunNothing) {
  const std::set<std::string> before = listingOf(work_.path());
  for (const char* pattern : {"$(touch x)", "; rm -rf .", "`id`", "--help", "*; touch y", "$(touch z)/*"}) {
    for (const char* tool : {"Glob", "Grep"}) {
      // Grep gets the text both as its search pattern and as its file filter, so both ways into
      // the command line are tried.
      CallToolResult r = Call(tool, {{"pattern", pattern}, {"glob", pattern}});
      EXPECT_FALSE(r.IsError) << tool << " " << pattern << ": " << Text(r);
    }
  }
  // Comparing whole listings catches files removed as well as files created.
  EXPECT_EQ(listingOf(work_.path()), before);
}

TEST_F(SandboxSearchTest, GrepFindsDashPatternsAndSaysWhenNothingMatched) {
  const std::string w = work_.str();
  // Taken as an option, -v would invert the match; it has to reach grep as the pattern.
  EXPECT_EQ(Text(Call("Grep", {{"pattern", "-v"}})), w + "/a.go:1:package a // -v here\n");
  EXPECT_EQ(Text(Call("Grep", {{"pattern", "no such text"}})), "No matches found");
  const std::string go = Text(Call("Grep", {{"pattern", "^package [bc]"}, {"glob", "*.go"}}));
  EXPECT_NE(go.find(w + "/sub/b.go:1:package b"), std::string::npos) << go;
  EXPECT_NE(go.find(w + "/sub/deep/c.go:1:package c"), std::string::npos) << go;
  EXPECT_EQ(go.find("package e"), std::string::npos) << go;  // the link out is not followed
  EXPECT_EQ(Text(Call("Grep", {{"pattern", "package"}, {"path", "out"}})),
            R"({"error":"path \"out\" is outside the working directory"})");
}

TEST_F(SandboxSearchTest, SearchesSkipTheProgramsSecretsInTheHomeFolder) {
  // The hidden files hold the same word as the visible ones, so their absence from the answer
  // cannot come from a failed match.
  home_.Write(".claude/rezaza/.secret", "needle\n");
  home_.Write(".claude/rezaza/rezaza.db", "needle\n");
  home_.Write(".claude/rezaza/certs/key.pem", "needle\n");
  home_.Write(".claude/rezaza/config.json", "needle\n");
  home_.Write("project/notes.txt", "needle\n");
  const std::string h = home_.str();
  const std::string grep = Text(Call("Grep", {{"pattern", "needle"}}, h));
  EXPECT_NE(grep.find(h + "/project/notes.txt:1:needle"), std::string::npos) << grep;
  // The configuration file lies in the same folder as the secrets and is still found: the
  // protection picks single entries, not the whole folder.
  EXPECT_NE(grep.find(h + "/.claude/rezaza/config.json:1:needle"), std::string::npos) << grep;
  for (const char* hidden : {".secret", "rezaza.db", "key.pem"}) EXPECT_EQ(grep.find(hidden), std::string::npos) << grep;
  const std::string glob = Text(Call("Glob", {{"pattern", "*"}}, h));
  EXPECT_NE(glob.find("notes.txt"), std::string::npos) << glob;
  for (const char* hidden : {".secret", "rezaza.db", "key.pem"}) EXPECT_EQ(glob.find(hidden), std::string::npos) << glob;
  // Naming a protected folder as the start of the search is an error, whereas a search that merely
  // passes by leaves it out silently.
  EXPECT_TRUE(Call("Grep", {{"pattern", "needle"}, {"path", ".claude/rezaza/certs"}}, h).IsError);
}

}  // namespace
}  // namespace rezaza::mcp

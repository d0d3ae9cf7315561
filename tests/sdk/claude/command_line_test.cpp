/*
 * Checks how a record of options becomes the argument list, the environment and the log lines of
 * the CLI child. Build makes a transport from the options, asks it for all of this through its
 * testing accessors and returns the results as plain values, so that tests can compare whole
 * lists. That way a wrong order or an extra argument fails as surely as a missing one. The last
 * two tests leave the transport out and look at the options record alone: its setters and its JSON
 * form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/claude/transport/subprocess_cli_transport.h"
#include "sdk/claude/types/marshal.h"
#include "sdk/claude/types/options.h"
#include "testing/temp_dir.h"

namespace rezaza::sdk::claude::transport {
namespace {

using types::ClaudeAgentOptions;
using Args = std::vector<std::string>;

const Args kLeading = {"--input-format=stream-json", "--output-format=stream-json", "--verbose"};

// Puts the fixed arguments in front of a row's own ones, so that a test lists only what its
// options add. Works on a copy, as kLeading is shared by the tests.
Args Leading(Args rest) {
  Args all = kLeading;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// What one transport would hand to its child, copied out so that it can be examined after the
// transport is gone.
struct Built {
  Args args;
  std::vector<std::string> env;
  std::vector<std::string> log;
};

// The logger writes into the local result by reference and the transport is a local too, so
// neither is used after the return. The log gathers the lines of building the arguments and of
// building the environment, which is why tests can look for both kinds in one list.
Built Build(std::shared_ptr<const ClaudeAgentOptions> options, std::string resume = "",
            std::map<std::string, std::string> env = {}) {
  Built built;
  auto logger = log::Logger::ForTesting(true, [&built](std::string_view line) { built.log.emplace_back(line); });
  SubprocessCLITransport transport("/bin/true", "", std::move(env), logger, std::move(resume), std::move(options));
  built.args = transport.CommandArgsForTesting();
  built.env = transport.EnvironmentForTesting();
  return built;
}

std::shared_ptr<ClaudeAgentOptions> Opts() { return types::NewClaudeAgentOptions(); }

// Compares whole lines, not parts of them, so the level prefix and the end of the line have to
// match as well.
bool Logged(const Built& b, std::string_view line) {
  for (const auto& l : b.log) {
    if (l == line) return true;
  }
  return false;
}

TEST(CommandLineTest, AbsentOptionsGiveTheLeadingArgumentsAndAnEmptySystemPrompt) {
  Built absent = Build(nullptr);
  EXPECT_EQ(absent.args, Leading({"--system-prompt", ""}));
  EXPECT_TRUE(Logged(absent, "[SDK DEBUG] Setting empty system prompt (no options)"));
  // An options record with nothing set gives the same arguments as no record at all; only the log
  // line tells the two apart.
  Built empty = Build(Opts());
  EXPECT_EQ(empty.args, Leading({"--system-prompt", ""}));
  EXPECT_TRUE(Logged(empty, "[SDK DEBUG] Setting empty system prompt (default)"));
  EXPECT_EQ(Build(nullptr, "sess-1").args, Leading({"--system-prompt", "", "--resume", "sess-1"}));
}

TEST(CommandLineTest, RowsByOption) {
  struct Case {
    std::string name;
    // Changes a fresh record. Most rows set the prompt "x" as well, because a record without a
    // prompt would get the default prompt argument and blur what the row is about.
    std::function<void(ClaudeAgentOptions&)> set;
    Args want;  // after the leading three
  };
  // JSON has no way to write NaN, so an output format holding it cannot be encoded; its row
  // expects the option to be dropped and the others kept.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows that want nothing beyond the prompt matter as much as the others: they show settings that
  // are ignored, such as a skills text other than "all" or a thinking display without a budget.
  // Budgets are printed with two decimals, so 2.5 gives 2.50 and 0.126 is rounded to 0.13.
  const Case cases[] = {
      {"preset without append", [](auto& o) { o.WithSystemPromptPreset({.Type = "preset", .Preset = "claude_code"}); },
       {}},
      {"preset with append",
       [](auto& o) { o.WithSystemPromptPreset({.Type = "preset", .Preset = "claude_code", .Append = "more"}); },
       {"--append-system-prompt", "more"}},
      {"prompt text", [](auto& o) { o.WithSystemPromptString("be brief"); }, {"--system-prompt", "be brief"}},
      {"prompt file", [](auto& o) { o.WithSystemPromptFile("/p.md"); }, {"--system-prompt-file", "/p.md"}},
      {"prompt of another kind", [](auto& o) { o.WithSystemPrompt(types::JsonValue(types::Json(42))); }, {}},
      {"skip alone", [](auto& o) { o.WithSystemPromptString("").WithDangerouslySkipPermissions(true); },
       {"--system-prompt", ""}},
      {"skip behind the switch",
       [](auto& o) {
         // Skipping permissions takes both settings; the row before this one sets only the first
         // and gets no flag. The allowing flag comes first on the command line although it is set
         // last here.
         o.WithSystemPromptString("").WithDangerouslySkipPermissions(true).WithAllowDangerouslySkipPermissions(true);
       },
       {"--system-prompt", "", "--allow-dangerously-skip-permissions", "--dangerously-skip-permissions"}},
      {"adaptive thinking wins over the old budget",
       [](auto& o) {
         // Adaptive thinking has no fixed budget, so neither its own 100 nor the older 8000 is
         // passed on. The rows after it show that 8000 is used when it stands alone, and that
         // enabled thinking passes its 1024.
         o.WithSystemPromptString("x").WithThinking({.Type = "adaptive", .BudgetTokens = 100}).WithMaxThinkingTokens(8000);
       },
       {"--system-prompt", "x"}},
      {"old budget alone", [](auto& o) { o.WithSystemPromptString("x").WithMaxThinkingTokens(8000); },
       {"--system-prompt", "x", "--max-thinking-tokens", "8000"}},
      {"enabled thinking", [](auto& o) { o.WithSystemPromptString("x").WithThinking({.Type = "enabled", .BudgetTokens = 1024}); },
       {"--system-prompt", "x", "--max-thinking-tokens", "1024"}},
      {"thinking display only", [](auto& o) { o.WithSystemPromptString("x").WithThinkingDisplay("summarized"); },
       {"--system-prompt", "x"}},
      {"budget two decimals", [](auto& o) { o.WithSystemPromptString("x").WithMaxBudgetUSD(2.5); },
       {"--system-prompt", "x", "--max-budget-usd", "2.50"}},
      {"whole budget", [](auto& o) { o.WithSystemPromptString("x").WithMaxBudgetUSD(5); },
       {"--system-prompt", "x", "--max-budget-usd", "5.00"}},
      {"budget to the nearest hundredth", [](auto& o) { o.WithSystemPromptString("x").WithMaxBudgetUSD(0.126); },
       {"--system-prompt", "x", "--max-budget-usd", "0.13"}},
      {"skills list", [](auto& o) { o.WithSystemPromptString("x").WithSkills(std::vector<std::string>{"a", "b"}); },
       {"--system-prompt", "x", "--skills", "a,b"}},
      {"all skills", [](auto& o) { o.WithSystemPromptString("x").WithSkills(std::string("all")); },
       {"--system-prompt", "x", "--skills", "all"}},
      {"other skills text", [](auto& o) { o.WithSystemPromptString("x").WithSkills(std::string("some")); },
       {"--system-prompt", "x"}},
      {"empty skills list", [](auto& o) { o.WithSystemPromptString("x").WithSkills(std::vector<std::string>{}); },
       {"--system-prompt", "x"}},
      {"empty subagent execution", [](auto& o) { o.WithSystemPromptString("x").WithSubagentExecution({}); },
       {"--system-prompt", "x"}},
      {"subagent concurrency only",
       [](auto& o) { o.WithSystemPromptString("x").WithSubagentExecution({.MaxConcurrent = 3}); },
       {"--system-prompt", "x", "--subagent-execution", R"({"max_concurrent":3})"}},
      {"subagent keys in byte order",
       [](auto& o) {
         // Set in one order and written in another: the keys are sorted, so error_handling comes
         // first, and max_concurrent goes before multi_invocation because "a" sorts before "u".
         o.WithSystemPromptString("x").WithSubagentExecution(
             {.MultiInvocation = "parallel", .MaxConcurrent = 2, .ErrorHandling = "continue"});
       },
       {"--system-prompt", "x", "--subagent-execution",
        R"({"error_handling":"continue","max_concurrent":2,"multi_invocation":"parallel"})"}},
      {"empty model", [](auto& o) { o.WithSystemPromptString("x").WithModel(""); },
       {"--system-prompt", "x", "--model", ""}},
      {"plugins", [](auto& o) { o.WithSystemPromptString("x").WithLocalPlugin("/pl").WithPlugin({.Type = "npm", .Path = "q"}); },
       {"--system-prompt", "x", "--plugin-dir", "/pl"}},
      {"empty output format", [](auto& o) { o.WithSystemPromptString("x").WithOutputFormat(types::Json::object()); },
       {"--system-prompt", "x", "--json-schema", "{}"}},
      {"output format that cannot be encoded",
       [nan](auto& o) { o.WithSystemPromptString("x").WithOutputFormat(types::Json{{"n", nan}}); },
       {"--system-prompt", "x"}},
      {"output format keys in byte order",
       [](auto& o) { o.WithSystemPromptString("x").WithOutputFormat(types::Json{{"type", "object"}, {"a", {{"z", 1}, {"b", 2}}}}); },
       {"--system-prompt", "x", "--json-schema", R"({"a":{"b":2,"z":1},"type":"object"})"}},
  };
  for (const auto& c : cases) {
    // A new record for each row, since a setting left over from one row would change the arguments
    // of the next.
    auto options = Opts();
    c.set(*options);
    EXPECT_EQ(Build(options).args, Leading(c.want)) << c.name;
  }
}

TEST(CommandLineTest, EveryRowInItsPlace) {
  auto o = Opts();
  // The sandbox and the server below each carry a made-up secret in an env object. Both have to
  // reach the child whole and stay out of the log.
  types::SandboxSettings sandbox{.Type = "docker", .Enabled = true};
  sandbox.Env = {{"TOKEN", "s3cret"}};
  types::McpStdioServerConfig server{.Command = "rezaza", .Args = {"mcp-server"}};
  server.Env = {{"API_KEY", "k-123"}};
  o->WithPermissionPromptToolName("stdio")
      .WithPermissionMode("acceptEdits")
      .WithSystemPromptString("sys")
      .WithModel("opus")
      .WithForkSession(true)
      .WithAllowDangerouslySkipPermissions(true)
      .WithMaxThinkingTokens(10)
      .WithEffort("high")
      .WithFallbackModel("sonnet")
      .WithOutputFormat(types::Json{{"type", "object"}})
      .WithSandbox(sandbox)
      .WithMaxBudgetUSD(1)
      .WithBeta("b1")
      .WithBeta("b2")
      .WithLocalPlugin("/p")
      .WithAllowedTools({"Read", "Bash"})
      .WithDisallowedTools({"Write"})
      .WithMaxTurns(4)
      .WithAddDirs({"/a", "/b"})
      .WithSettings(R"({"env":{"X":"1"}})")
      .WithMcpServers(types::Json{{"mcpServers", {{"rezaza-tools", types::ToJson(server)}}}})
      .WithContinueConversation(true)
      .WithSettingSources({"user", "project"})
      .WithIncludePartialMessages(true)
      .WithIncludeHookEvents(true)
      .WithStrictMcpConfig(true)
      .WithSkills(std::string("all"))
      .WithSubagentExecution({.MaxConcurrent = 1});
  // The session to resume is not an option but an argument of its own, and it lands between the
  // model and the fork flag.
  Built b = Build(o, "r-1");
  const std::string mcp = R"({"mcpServers":{"rezaza-tools":{"command":"rezaza","args":["mcp-server"],"env":{"API_KEY":"k-123"}}}})";
  // The whole list is compared, so the place of each argument is fixed. Tools and setting sources
  // are joined with commas into one argument, while betas and added directories repeat their flag
  // for each value. The JSON of the server and the sandbox keeps the order of their fields, unlike
  // the sorted keys of an output format.
  EXPECT_EQ(b.args, Leading({"--permission-prompt-tool", "stdio", "--permission-mode", "acceptEdits", "--system-prompt",
                             "sys", "--model", "opus", "--resume", "r-1", "--fork-session",
                             "--allow-dangerously-skip-permissions", "--max-thinking-tokens", "10", "--effort", "high",
                             "--fallback-model", "sonnet", "--json-schema", R"({"type":"object"})", "--sandbox",
                             R"({"type":"docker","enabled":true,"env":{"TOKEN":"s3cret"}})", "--max-budget-usd", "1.00",
                             "--betas", "b1", "--betas", "b2", "--plugin-dir", "/p", "--allowedTools", "Read,Bash",
                             "--disallowedTools", "Write", "--max-turns", "4", "--add-dir", "/a", "--add-dir", "/b",
                             "--settings", R"({"env":{"X":"1"}})", "--mcp-config", mcp, "--continue",
                             "--setting-sources", "user,project", "--include-partial-messages", "--include-hook-events",
                             "--strict-mcp-config", "--skills", "all", "--subagent-execution",
                             R"({"max_concurrent":1})"}));
  EXPECT_TRUE(Logged(b, "[SDK DEBUG] Setting max budget: $1.00 USD"));
  EXPECT_TRUE(Logged(b, "[SDK DEBUG] Enabling all skills"));
  EXPECT_TRUE(Logged(b, "[SDK DEBUG] Setting max thinking tokens (deprecated): 10"));
  // Debug lines never show what sits in an env object.
  EXPECT_TRUE(Logged(
      b, R"([SDK DEBUG] Setting MCP config: {"mcpServers":{"rezaza-tools":{"command":"rezaza","args":["mcp-server"],"env":{"API_KEY":"***"}}}})"));
  // Goes through the whole log and not just the line checked above, so a secret that slipped into
  // some other message is found too.
  for (const auto& line : b.log) {
    EXPECT_EQ(line.find("k-123"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST(CommandLineTest, WarningsForRowsThatAddNothing) {
  auto o = Opts();
  // Both settings are left out of the arguments, as the rows above show; the warnings are the only
  // sign the caller gets that they had no effect.
  o->WithPlugin({.Type = "npm", .Path = "x"}).WithOutputFormat(types::Json{{"n", std::nan("")}});
  Built b = Build(o);
  EXPECT_TRUE(Logged(b, "[SDK WARNING] Skipping unsupported plugin type: npm"));
  EXPECT_TRUE(Logged(b, "[SDK WARNING] Failed to marshal output format to JSON: json: unsupported value: NaN"));
}

// Groups the entries by name and keeps each value in a list, so a variable that appears twice
// shows up as two values. Splits at the first '=', so "A=b=c" becomes A with the value "b=c". An
// entry without '=' would be filed under its full text, with that same text as its value.
std::map<std::string, std::vector<std::string>> ByName(const std::vector<std::string>& env) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& e : env) out[e.substr(0, e.find('='))].push_back(e.substr(e.find('=') + 1));
  return out;
}

// Three sources are laid over each other: this process's environment, what the transport derives
// from the options, and the entries the caller passes in, with the later one winning. Comparing
// one-element lists also shows that a replaced variable is really replaced and not added a second
// time.
TEST(ChildEnvironmentTest, ParentLessClaudeCodeThenDriverThenCallerEntries) {
  testing::ScopedEnv a("CLAUDECODE", "1");
  testing::ScopedEnv b("CLAUDECODE_SESSION", "x");
  testing::ScopedEnv c("CLAUDE_CODE_ENTRYPOINT", "cli");
  // An unrelated variable of the parent, to show that only the names starting with CLAUDECODE are
  // taken out and the rest is passed down.
  testing::ScopedEnv d("REZAZA_TEST_PARENT", "kept");
  auto o = Opts();
  o->WithModel("opus").WithBaseURL("http://127.0.0.1:9").WithEnableFileCheckpointing(true);
  // The options name the model "opus" while the caller's entry says "from-env"; the entry must
  // win. SECRET_TOKEN is there for the check of the log.
  Built built = Build(o, "", {{"ANTHROPIC_MODEL", "from-env"}, {"SECRET_TOKEN", "t0ps3cret"}});
  auto env = ByName(built.env);
  EXPECT_EQ(env.count("CLAUDECODE"), 0u);
  EXPECT_EQ(env.count("CLAUDECODE_SESSION"), 0u);
  // The parent's "cli" is overwritten, not dropped: unlike the two names above, this variable is
  // one the transport sets itself.
  EXPECT_EQ(env["CLAUDE_CODE_ENTRYPOINT"], std::vector<std::string>{"sdk-cpp"});
  EXPECT_EQ(env["CLAUDE_AGENT_SDK_VERSION"], std::vector<std::string>{"0.11.2"});
  EXPECT_EQ(env["ANTHROPIC_MODEL"], std::vector<std::string>{"from-env"});
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], std::vector<std::string>{"http://127.0.0.1:9"});
  EXPECT_EQ(env["CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING"], std::vector<std::string>{"true"});
  EXPECT_EQ(env["REZAZA_TEST_PARENT"], std::vector<std::string>{"kept"});
  EXPECT_EQ(env["SECRET_TOKEN"], std::vector<std::string>{"t0ps3cret"});
  // The name of a caller's variable may be logged, its value may not; the loop after this looks
  // for the value in the other lines as well.
  EXPECT_TRUE(Logged(built, "[SDK DEBUG] Setting custom environment variable: SECRET_TOKEN=***"));
  for (const auto& line : built.log) EXPECT_EQ(line.find("t0ps3cret"), std::string::npos) << line;

  Built plain = Build(Opts());
  auto plain_env = ByName(plain.env);
  // Asked with count, because operator[] on the map would add the missing name with an empty list.
  EXPECT_EQ(plain_env.count("ANTHROPIC_MODEL"), 0u);
  EXPECT_TRUE(Logged(plain, "[SDK DEBUG] ANTHROPIC_MODEL not set (using CLI default)"));
  EXPECT_TRUE(Logged(plain, "[SDK DEBUG] ANTHROPIC_BASE_URL not set (using default Anthropic API)"));
}

TEST(ChildEnvironmentTest, AnEmptyModelStillSetsTheVariable) {
  auto o = Opts();
  o->WithModel("");
  auto env = ByName(Build(o).env);
  EXPECT_EQ(env["ANTHROPIC_MODEL"], std::vector<std::string>{""});
}

TEST(OptionsTest, SettersChainAndFollowTheirRules) {
  auto o = Opts();
  EXPECT_TRUE(o->AllowedTools.empty() && o->Env.empty() && !o->Model && !o->StderrLogFile);
  // Each setter returns the record it was called on, so the chain changes one object and makes no
  // copies; the address check below confirms it.
  ClaudeAgentOptions& same = o->WithThinkingDisplay("summarized").WithBeta("a").WithBeta("b").WithEnvVar("K", "v");
  EXPECT_EQ(&same, o.get());
  ASSERT_TRUE(o->Thinking);
  // Asking only for a display creates the thinking settings where there were none, and their type
  // is then adaptive.
  EXPECT_EQ(o->Thinking->Type, "adaptive");
  EXPECT_EQ(o->Thinking->Display, "summarized");
  EXPECT_EQ(o->Betas, (std::vector<std::string>{"a", "b"}));
  // WithBeta adds to the list while WithBetas replaces it, so a and b are gone and only c is left.
  o->WithBetas({"c"});
  EXPECT_EQ(o->Betas, (std::vector<std::string>{"c"}));
  o->WithDefaultStderrLogFile();
  EXPECT_EQ(o->StderrLogFile, std::optional<std::string>(""));
  o->WithCustomStderrLogFile("/l");
  EXPECT_EQ(o->StderrLogFile, std::optional<std::string>("/l"));
  // The field is optional, and passing nullopt takes the setting away again after a path was set.
  o->WithStderrLogFile(std::nullopt);
  EXPECT_FALSE(o->StderrLogFile);
  o->WithSystemPromptFile("/f").WithAgent("rev", {.Description = "d", .Prompt = "p"}).WithHook("PreToolUse", {});
  EXPECT_EQ(std::get<types::SystemPromptFile>(o->SystemPrompt).Type, "file");
  EXPECT_EQ(o->Agents.at("rev").Prompt, "p");
  // A matcher with nothing filled in still counts as an entry for its event.
  EXPECT_EQ(o->Hooks.at("PreToolUse").size(), 1u);
}

TEST(OptionsTest, JsonFormOmitsEmptyFields) {
  EXPECT_EQ(types::DumpJson(types::ToJson(*Opts())), "{}");
  auto o = Opts();
  o->WithModel("").WithMaxTurns(2).WithEnvVar("B", "2").WithEnvVar("A", "1").WithVerbose(true).WithOutputFormat(
      types::Json::object());
  // The two variables come out sorted by name, whatever order they were set in. Verbose and the
  // output format were set as well but have no place in this JSON.
  EXPECT_EQ(types::DumpJson(types::ToJson(*o)), R"({"model":"","max_turns":2,"env":{"A":"1","B":"2"}})");
}

}  // namespace
}  // namespace rezaza::sdk::claude::transport

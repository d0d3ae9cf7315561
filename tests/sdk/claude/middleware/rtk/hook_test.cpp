/*
 * Builds hook inputs by hand, passes them straight to the callback that Hook returns and compares
 * the JSON it answers with, so no CLI is needed. A Bash command that can be rewritten comes back
 * as an updatedInput, and the other inputs tried get a bare continue. The last test changes PATH
 * between calls to show when the hook looks for the tool.
 */
#include "sdk/claude/middleware/rtk/hook.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::sdk::claude::middleware::rtk {
namespace {

using types::Json;

// Calls the first callback directly. A failed result is recorded as a test failure and turned into
// a null Json, so the caller's comparison can still run.
Json Call(const types::HookMatcher& matcher, const Json& input) {
  base::Result<types::JsonValue> out = matcher.Hooks.at(0)(base::Background(), types::JsonValue(input), "toolu_1", {});
  EXPECT_TRUE(out.ok());
  return out ? out->get() : Json();
}

const Json kContinue = {{"continue", true}};

TEST(HookTest, MatchesBashWithOneCallbackAndNoTimeout) {
  types::HookMatcher matcher = Hook();
  EXPECT_EQ(matcher.Matcher, "Bash");
  EXPECT_EQ(matcher.Hooks.size(), 1u);
  EXPECT_FALSE(matcher.Timeout.has_value());
}

TEST(HookTest, RewritesTheCommandAndKeepsTheRestOfTheInput) {
  const Json input = {{"session_id", "s1"},
                      {"hook_event_name", "PreToolUse"},
                      {"tool_name", "Bash"},
                      {"tool_input", {{"command", "git status && npm test"}, {"description", "check"}}}};
  // updatedInput carries the whole tool input, not just the changed key, so description has to be
  // in it.
  const Json want = {{"hookSpecificOutput",
                      {{"hookEventName", "PreToolUse"},
                       {"updatedInput", {{"command", "rtk git status && rtk npm test"}, {"description", "check"}}}}}};
  EXPECT_EQ(Call(Hook(), input), want);
  EXPECT_EQ(Call(Hook({WithUltraCompact(true), nullptr}), input)["hookSpecificOutput"]["updatedInput"]["command"],
            "rtk -u git status && rtk -u npm test");
}

TEST(HookTest, LetsEverythingElseContinue) {
  // Near misses, one condition at a time: an unknown command, another tool, a different letter
  // case, a command that is empty, not a string or missing, then inputs whose shape is wrong
  // further out.
  const Json inputs[] = {
      {{"tool_name", "Bash"}, {"tool_input", {{"command", "make build"}}}},
      {{"tool_name", "Write"}, {"tool_input", {{"command", "git status"}}}},
      {{"tool_name", "bash"}, {"tool_input", {{"command", "git status"}}}},
      {{"tool_name", "Bash"}, {"tool_input", {{"command", ""}}}},
      {{"tool_name", "Bash"}, {"tool_input", {{"command", 7}}}},
      {{"tool_name", "Bash"}, {"tool_input", {{"file_path", "x"}}}},
      {{"tool_name", "Bash"}, {"tool_input", "git status"}},
      {{"tool_name", "Bash"}},
      {{"tool_input", {{"command", "git status"}}}},
      Json::array({"Bash", "git status"}),
      Json("git status"),
  };
  for (const Json& input : inputs) EXPECT_EQ(Call(Hook(), input), kContinue) << input.dump();
}

TEST(HookTest, OnlyIfInstalledLooksAtThePathOnce) {
  testing::TempDir dir;
  testing::ScopedEnv path("PATH", dir.str());
  const Json input = {{"tool_name", "Bash"}, {"tool_input", {{"command", "git status"}}}};

  // By the end of the first call this hook has looked at PATH, which holds only the empty folder.
  types::HookMatcher without_rtk = Hook({OnlyIfInstalled(true)});
  EXPECT_EQ(Call(without_rtk, input), kContinue);
  // Without OnlyIfInstalled the command is rewritten even though no rtk can be found.
  EXPECT_EQ(Call(Hook(), input)["hookSpecificOutput"]["updatedInput"]["command"], "rtk git status");

  dir.Write("rtk", "#!/bin/sh\n");
  std::filesystem::permissions(dir.path() / "rtk", std::filesystem::perms::owner_all);
  // Installed later: the hook that already looked keeps its answer, a new one sees the tool.
  EXPECT_EQ(Call(without_rtk, input), kContinue);
  EXPECT_EQ(Call(Hook({OnlyIfInstalled(true)}), input)["hookSpecificOutput"]["updatedInput"]["command"],
            "rtk git status");
}

}  // namespace
}  // namespace rezaza::sdk::claude::middleware::rtk

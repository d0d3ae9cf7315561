// The hook inside the real Claude Code CLI: the CLI calls it before its Bash tool runs, runs
// the rewritten command, and asks for permission with the rewritten text.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "messages_api_standin.h"
#include "sdk/claude/client.h"
#include "sdk/claude/middleware/rtk/hook.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::sdk::claude::middleware::rtk {
namespace {

TEST(HookRealCliTest, TheCliRunsTheRewrittenCommand) {
  ASSERT_TRUE(std::filesystem::exists(REZAZA_REAL_CLAUDE))
      << "the Claude Code CLI is not installed; run tests/sdk/claude/real_cli/install-claude-cli";
  rezaza::testing::TempHome home;
  rezaza::testing::TempDir work;
  rezaza::testing::TempDir bin;
  fixtures::MessagesApiStandIn api;
  // A stand-in rtk: notes its arguments, then runs them.
  const std::string log = (bin.path() / "rtk.log").string();
  // "$*" joins the arguments into one log line and >> appends, so a second run would add a line
  // and fail the comparison below. exec "$@" then runs the wrapped command for real.
  auto rtk = bin.Write("rtk", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log + "'\nexec \"$@\"\n");
  std::filesystem::permissions(rtk, std::filesystem::perms::owner_all);

  // Bounds the whole exchange, since the receive loop below has no time limit of its own.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(90));
  auto options = types::NewClaudeAgentOptions();
  // The permission callback may run on another thread than the test, so asked is touched only
  // under this lock.
  std::mutex mu;
  std::vector<std::string> asked;
  // The CLI gets a PATH that starts with bin, so the rtk in the rewritten command resolves to the
  // script above.
  options->WithCLIPath(REZAZA_REAL_CLAUDE)
      .WithCWD(work.str())
      .WithEnv(fixtures::OfflineCliEnvironment(api.base_url()))
      .WithEnvVar("HOME", home.path().string())
      .WithEnvVar("PATH", bin.str() + ":/usr/bin:/bin")
      .WithHook("PreToolUse", Hook({WithUltraCompact(false)}))
      .WithCanUseTool([&](const base::ContextPtr&, const std::string& tool, const types::JsonValue& input,
                          const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
        std::lock_guard lock(mu);
        asked.push_back(tool + " " + input.get().value("command", ""));
        return types::PermissionResultAllow{.Behavior = "allow"};
      });
  RZ_ASSERT_OK_AND_ASSIGN(auto client, NewClient(ctx, options));
  RZ_ASSERT_OK(client->Connect(ctx));
  RZ_ASSERT_OK(client->Query(ctx, "please make a file"));
  auto turn = client->ReceiveResponse(ctx);
  while (turn->Receive()) {
  }
  RZ_EXPECT_OK(client->Close(ctx));

  {
    std::lock_guard lock(mu);
    // Only the part after && gets the prefix, because cat is a known command and echo is not. The
    // single entry shows that permission was asked once for the whole line.
    EXPECT_EQ(asked, std::vector<std::string>{"Bash echo hi > made-by-tool.txt && rtk cat made-by-tool.txt"});
  }
  // The script logs what follows its own name, so the line starts at cat.
  EXPECT_EQ(base::ReadFile(log).value_or(""), "cat made-by-tool.txt\n");
  EXPECT_EQ(base::ReadFile((work.path() / "made-by-tool.txt").string()).value_or(""), "hi\n");
}

}  // namespace
}  // namespace rezaza::sdk::claude::middleware::rtk

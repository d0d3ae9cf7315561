// A Codex session's context usage from rollout files written here in the CLI's form: which
// line decides, which files are searched and in what order, and what is never searched.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/codex_context_usage.h"
#include "engine/session_test_support.h"

namespace rezaza::server::agents {
namespace {

namespace fs = std::filesystem;
using Access = SessionManagerTestAccess;

std::string TokenCount(std::int64_t total, std::int64_t window) {
  return R"({"timestamp":"2026-01-01T00:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":)" +
         std::to_string(total * 3) + R"(},"last_token_usage":{"input_tokens":1,"total_tokens":)" + std::to_string(total) +
         R"(},"model_context_window":)" + std::to_string(window) + R"(},"rate_limits":null}})";
}

const std::string kNullInfo = R"({"type":"event_msg","payload":{"type":"token_count","info":null}})";
const std::string kMessage = R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"token_count"}]}})";

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ReadCodexContextUsageTest, TheLastTokenCountDecides) {
  rezaza::testing::TempDir dir;
  const std::string big(200 << 10, 'x');  // spans several of the pieces read from the end
  const std::string over(kCodexRolloutMaxLineBytes + 1, 'y');
  struct Case {
    std::string name, text;
    std::optional<std::int64_t> want_total;  // none: no answer
  };
  const std::vector<Case> cases = {
      {"last of two", TokenCount(10, 100) + "\n" + TokenCount(50, 500) + "\n", 50},
      {"null info and garbage passed over", TokenCount(10, 100) + "\n" + kNullInfo + "\nnot json\n" + kMessage + "\n\n", 10},
      {"a window of 0 gives none", TokenCount(10, 100) + "\n" + TokenCount(5, 0) + "\n", std::nullopt},
      {"no final newline, CRLF", TokenCount(7, 70) + "\r\n" + TokenCount(8, 80), 8},
      {"a long line after the count", TokenCount(9, 90) + "\n{\"type\":\"x\",\"p\":\"" + big + "\"}\n", 9},
      {"a long line before the count", "{\"p\":\"" + big + "\"}\n" + TokenCount(4, 40) + "\n", 4},
      {"a line over the limit after the count", TokenCount(9, 90) + "\n" + over + "\n", std::nullopt},
      {"wrong kinds do not decode", TokenCount(3, 30) + "\n" +
                                        R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"total_tokens":"5"},"model_context_window":50}}})" +
                                        "\n",
       3},
      {"escaped type", R"({"type":"event_msg","payload":{"type":"token\u005fcount","info":{"last_token_usage":{"total_tokens":6},"model_context_window":60}}})",
       6},
      {"nothing to count", kMessage + "\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const fs::path path = dir.path() / "rollout.jsonl";
    WriteFile(path, c.text);
    const auto usage = readCodexContextUsage(path.string(), "gpt-5.5");
    ASSERT_EQ(usage.has_value(), c.want_total.has_value()) << c.name;
    if (!usage) continue;
    EXPECT_EQ(usage->TotalTokens, *c.want_total) << c.name;
    EXPECT_EQ(usage->MaxTokens, *c.want_total * 10) << c.name;
    EXPECT_DOUBLE_EQ(usage->Percentage, 10.0) << c.name;
    EXPECT_EQ(usage->Model, "gpt-5.5") << c.name;
  }
  EXPECT_FALSE(readCodexContextUsage((dir.path() / "missing.jsonl").string(), "m"));
  EXPECT_FALSE(readCodexContextUsage(dir.str(), "m")) << "a folder";
}

class CodexContextUsageTest : public testing::SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    manager_ = NewSessionManager(Config{}, pool(), nullptr);
  }
  void TearDown() override {
    manager_.reset();
    SessionDbTest::TearDown();
  }
  std::shared_ptr<AgentSession> Live(const std::string& thread) {
    Session record;
    record.ID = base::NewUUID();
    record.Status = "idle";
    record.ModelName = "gpt-5.5";
    record.Options.Provider = "codex";
    record.Options.CodexThreadID = thread;
    return Access::AddLive(*manager_, record);
  }
  sdk::claude::ContextUsageResponse Usage(const std::shared_ptr<AgentSession>& s) {
    auto usage = manager_->GetContextUsage(s->ID);
    EXPECT_TRUE(usage.ok() && usage->has_value());
    return usage.ok() && usage->has_value() ? **usage : sdk::claude::ContextUsageResponse{};
  }

  rezaza::testing::TempDir codex_home_;
  rezaza::testing::ScopedEnv env_{"CODEX_HOME", codex_home_.str()};
  std::unique_ptr<SessionManager> manager_;
};

TEST_F(CodexContextUsageTest, RolloutsAreSearchedInOrderAndOnlyForAUUID) {
  const std::string thread = base::NewUUID();
  const fs::path home = codex_home_.path();
  // Only archived: found there.
  WriteFile(home / "archived_sessions" / ("rollout-2026-01-02T00-00-00-" + thread + ".jsonl"), TokenCount(30, 300) + "\n");
  EXPECT_EQ(Usage(Live(thread)).TotalTokens, 30);

  // Under sessions: the dated folders first, in lexical order; a file whose last count has a
  // window of 0 yields none and the next match answers.
  WriteFile(home / "sessions" / "2026" / "01" / "01" / ("rollout-2026-01-01T00-00-00-" + thread + ".jsonl"),
            TokenCount(1, 10) + "\n" + TokenCount(2, 0) + "\n");
  WriteFile(home / "sessions" / "2026" / "01" / "02" / ("rollout-2026-01-02T00-00-00-" + thread + ".jsonl"),
            TokenCount(20, 200) + "\n");
  EXPECT_EQ(codexRolloutCandidates(home.string(), thread).size(), 3u);
  const auto usage = Usage(Live(thread));
  EXPECT_EQ(usage.TotalTokens, 20);
  EXPECT_EQ(usage.MaxTokens, 200);
  EXPECT_EQ(usage.Model, "gpt-5.5");

  // A thread id that is no UUID is never put into a pattern: the model alone.
  for (const std::string& bad : std::vector<std::string>{"*", "../x", thread + "*", ""}) {
    EXPECT_TRUE(codexRolloutCandidates(home.string(), bad).empty()) << bad;
    const auto alone = Usage(Live(bad));
    EXPECT_EQ(alone.Model, "gpt-5.5") << bad;
    EXPECT_EQ(alone.TotalTokens, 0) << bad;
  }
}

TEST_F(CodexContextUsageTest, TheRunsReportForTheThreadComesFirst) {
  const std::string thread = base::NewUUID();
  WriteFile(codex_home_.path() / "sessions" / ("rollout-x-" + thread + ".jsonl"), TokenCount(20, 200) + "\n");
  auto s = Live(thread);
  {
    std::lock_guard lock(s->codex_turn_mu);
    s->codex_context_usage = sdk::claude::types::Json{{"model", "gpt-5.5"}, {"totalTokens", 5}, {"maxTokens", 50}, {"percentage", 10.0}};
    s->codex_context_thread = thread;
  }
  EXPECT_EQ(Usage(s).TotalTokens, 5);
  {
    std::lock_guard lock(s->codex_turn_mu);
    s->codex_context_thread = "another";  // a report of an earlier thread is not this one's
  }
  EXPECT_EQ(Usage(s).TotalTokens, 20);
}

}  // namespace
}  // namespace rezaza::server::agents

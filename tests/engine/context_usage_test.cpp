// Context-window usage: the transcript fallback (backward reads, the path cache) over real
// files in a temporary HOME, the model window table, and the live query's backend choice.
#include "engine/agent_session.h"
#include "engine/context_usage.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "session_test_support.h"
#include "engine/session_manager.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;

std::string AssistantLine(std::string_view model, int input, int output, int creation, int read) {
  return fmt::format(
      R"({{"type":"assistant","message":{{"role":"assistant","model":"{}","usage":{{"input_tokens":{},"output_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{}}}}}}})",
      model, input, output, creation, read);
}

TEST(ContextWindowTest, ByModelName) {
  struct Case {
    std::string_view model;
    std::int64_t want;
  };
  for (auto [model, want] : {Case{"claude-opus-4-6", 1'000'000}, Case{"sonnet-5", 1'000'000},
                             Case{"Claude-Sonnet-4-5", 200'000}, Case{"haiku", 200'000},
                             Case{"deepseek-chat", 64'000}, Case{"openai/gpt-4o-mini", 128'000},
                             Case{"gpt-6", 1'050'000}, Case{"", 200'000}, Case{"llama3", 200'000}}) {
    EXPECT_EQ(internal::getModelContextWindow(model), want) << model;
  }
}

TEST(UsageLineTest, ReadsOnlyAssistantLinesWithUsage) {
  auto usage = internal::parseUsageLine("  " + AssistantLine("claude-sonnet-4-5", 10, 500, 20, 30) + " \r");
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->Model, "claude-sonnet-4-5");
  EXPECT_EQ(usage->InputTokens, 10);
  EXPECT_EQ(usage->OutputTokens, 500);
  EXPECT_EQ(usage->CacheCreation, 20);
  EXPECT_EQ(usage->CacheRead, 30);
  EXPECT_EQ(usage->TotalTokens, 60);
  EXPECT_EQ(usage->ContextWindow, 200'000);

  for (std::string_view line : {
           R"({"type":"user","message":{"role":"user","content":"what is \"usage\"?","usage":{"input_tokens":5}}})",
           R"({"type":"assistant","message":{"role":"assistant","model":"m"}})",
           R"({"type":"assistant","message":{"usage":{"input_tokens":1}},)",  // broken
           R"({"type":"assistant","message":"usage"})", "", "   "}) {
    EXPECT_FALSE(internal::parseUsageLine(line).has_value()) << line;
  }
}

class TranscriptTest : public ::testing::Test {
 protected:
  // Writes `content` to `rel` under HOME; returns the full path.
  std::string Write(const std::string& rel, const std::string& content) {
    auto full = home_.path() / rel;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full.string();
  }
  void TearDown() override { internal::setTranscriptCacheClockForTesting(nullptr); }

  rezaza::testing::TempHome home_;
};

TEST_F(TranscriptTest, ReadsTheLastUsageFromTheEnd) {
  RZ_ASSERT_ERROR_AND_ASSIGN(auto empty, internal::parseLastUsageFromJSONL(Write("empty.jsonl", "")));
  EXPECT_EQ(empty.message(), "no assistant messages with usage data found");

  // The last assistant line wins over earlier, larger ones; a user line and a broken last
  // line after it are skipped.
  std::string text = AssistantLine("claude-opus-4-6", 900, 1, 900, 900) + "\n" +
                     AssistantLine("claude-opus-4-6", 1, 2, 3, 4) + "\n" +
                     R"({"type":"user","message":{"content":"\"usage\""}})" + "\n" + R"({"type":"assistant","mess)";
  RZ_ASSERT_OK_AND_ASSIGN(auto last, internal::parseLastUsageFromJSONL(Write("last.jsonl", text)));
  EXPECT_EQ(last.TotalTokens, 8);
  EXPECT_EQ(last.ContextWindow, 1'000'000);

  // The usage line lies more than 64 KiB before the end, and a line longer than 64 KiB
  // crosses chunk borders: both are found whole.
  std::string filler = R"({"type":"user","message":{"content":")" + std::string(100'000, 'f') + "\"}}\n";
  std::string far = AssistantLine("haiku", 7, 0, 0, 0) + "\n" + filler + filler;
  RZ_ASSERT_OK_AND_ASSIGN(auto found, internal::parseLastUsageFromJSONL(Write("far.jsonl", far)));
  EXPECT_EQ(found.TotalTokens, 7);

  std::string huge = AssistantLine("haiku", 11, 0, 0, 0);
  huge.insert(huge.find("\"usage\""), R"("pad":")" + std::string(200'000, 'p') + "\",");
  RZ_ASSERT_OK_AND_ASSIGN(auto whole, internal::parseLastUsageFromJSONL(Write("huge.jsonl", "x\n" + huge + "\n\n")));
  EXPECT_EQ(whole.TotalTokens, 11);
}

TEST_F(TranscriptTest, FindsTheTranscriptAndCachesTheOutcome) {
  RZ_ASSERT_ERROR_AND_ASSIGN(auto no_id, GetContextUsageFromJSONL("", "/w"));
  EXPECT_EQ(no_id.message(), "no Claude session ID available");
  // An id that would lead out of the project folders is never looked up.
  Write(".claude/outside.jsonl", AssistantLine("haiku", 1, 0, 0, 0) + "\n");
  Write(".claude/projects/p/x", "");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto escape, GetContextUsageFromJSONL("../../outside", "/home/u/app"));
  EXPECT_EQ(escape.message(), "could not find conversation JSONL: conversation JSONL not found for session ../../outside");

  // The direct candidate: the folder named after the working directory.
  std::string direct = Write(".claude/projects/-home-u-app/aaa.jsonl", AssistantLine("haiku", 1, 0, 0, 0) + "\n");
  RZ_ASSERT_OK_AND_ASSIGN(auto a, GetContextUsageFromJSONL("aaa", "/home/u/app"));
  EXPECT_EQ(a.TotalTokens, 1);

  // A dotted folder that the CLI named differently: found by the scan of all folders.
  Write(".claude/projects/-home-u-my-site/bbb.jsonl", AssistantLine("haiku", 2, 0, 0, 0) + "\n");
  RZ_ASSERT_OK_AND_ASSIGN(auto b, GetContextUsageFromJSONL("bbb", "/home/u/my.site"));
  EXPECT_EQ(b.TotalTokens, 2);

  // A miss is remembered for 30 s, even after the file appears.
  static std::chrono::steady_clock::time_point fake_now;
  fake_now = std::chrono::steady_clock::now();
  internal::setTranscriptCacheClockForTesting([] { return fake_now; });
  RZ_ASSERT_ERROR_AND_ASSIGN(auto miss, GetContextUsageFromJSONL("ccc", "/home/u/app"));
  EXPECT_EQ(miss.message(), "could not find conversation JSONL: conversation JSONL not found for session ccc");
  Write(".claude/projects/-home-u-app/ccc.jsonl", AssistantLine("haiku", 3, 0, 0, 0) + "\n");
  fake_now += 29s;
  EXPECT_FALSE(GetContextUsageFromJSONL("ccc", "/home/u/app").has_value());
  fake_now += 2s;
  RZ_ASSERT_OK_AND_ASSIGN(auto c, GetContextUsageFromJSONL("ccc", "/home/u/app"));
  EXPECT_EQ(c.TotalTokens, 3);

  // A cached path whose file was removed fails once, then the search runs again.
  std::filesystem::remove(direct);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto gone, GetContextUsageFromJSONL("aaa", "/home/u/app"));
  EXPECT_TRUE(gone.message().starts_with("could not open JSONL file: open ")) << gone.message();
  Write(".claude/projects/-elsewhere/aaa.jsonl", AssistantLine("haiku", 4, 0, 0, 0) + "\n");
  RZ_ASSERT_OK_AND_ASSIGN(auto again, GetContextUsageFromJSONL("aaa", "/home/u/app"));
  EXPECT_EQ(again.TotalTokens, 4);
}

class LiveContextUsageTest : public testing::SessionDbTest {};

TEST_F(LiveContextUsageTest, ChoosesTheBackend) {
  auto manager = NewSessionManagerForTesting(Config{}, store_);
  auto add = [&](std::string model, SessionOptions options) {
    Session record;
    record.ID = base::NewUUID();
    record.Status = std::string(kSessionStatusIdle);
    record.ModelName = std::move(model);
    record.Options = std::move(options);
    return SessionManagerTestAccess::AddLive(*manager, record);
  };

  // Codex: always an answer, here only the model name.
  auto codex = add("gpt-5-codex", {});
  RZ_ASSERT_OK_AND_ASSIGN(auto codex_usage, manager->GetContextUsage(codex->ID));
  ASSERT_TRUE(codex_usage.has_value());
  EXPECT_EQ(codex_usage->Model, "gpt-5-codex");

  // A non-Claude model on the direct path: nothing, no error.
  SessionOptions direct_options;
  direct_options.BaseURL = "https://api.deepseek.com/";
  auto direct = add("deepseek-chat", direct_options);
  RZ_ASSERT_OK_AND_ASSIGN(auto nothing, manager->GetContextUsage(direct->ID));
  EXPECT_FALSE(nothing.has_value());

  // The same model behind an Anthropic-compatible URL, and a Claude session: the CLI is
  // asked, and none runs.
  SessionOptions compatible;
  compatible.BaseURL = "https://api.deepseek.com/anthropic/";
  for (const auto& session : {add("deepseek-chat", compatible), add("claude-sonnet-4-5", {})}) {
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager->GetContextUsage(session->ID));
    EXPECT_TRUE(IsNoClaudeConnection(base::Wrap(err, "route")));
    EXPECT_EQ(err.message(), "session has no active Claude connection");
  }

  RZ_ASSERT_ERROR_AND_ASSIGN(auto missing, manager->GetContextUsage(base::NewUUID()));
  EXPECT_TRUE(missing.message().starts_with("session not found: ")) << missing.message();
}

}  // namespace
}  // namespace rezaza::server::agents

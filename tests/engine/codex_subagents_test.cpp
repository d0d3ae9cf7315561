// The sub-agent tracker of a Codex run, fed with the hand-written collaboration items of
// tests/fixtures/codex_cli/app_server_collab_items.json (the real-CLI tests check them
// against the pinned CLI's schema) and with the real CLI's recorded spawn, over a live
// session of a real manager.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/agent_session.h"
#include "engine/codex_recording.h"
#include "engine/codex_replay.h"
#include "engine/codex_subagents.h"
#include "engine/session_test_support.h"
#include "llmclient/types.h"

namespace rezaza::server::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kChild1 = "01a28200-bbbb-7000-8000-0000000000c1";
constexpr std::string_view kChild2 = "01a28200-cccc-7000-8000-0000000000c2";

std::string AgentID(std::string_view thread) { return "codex_agent_" + std::string(thread); }

class CodexSubagentsTest : public testing::CodexSessionTest {
 protected:
  void SetUp() override {
    CodexSessionTest::SetUp();
    replay_ = std::make_unique<testing::CodexReplay>(*manager_, session_);
  }
  void TearDown() override {
    replay_.reset();
    CodexSessionTest::TearDown();
  }

  static nlohmann::json Scenario(const std::string& name) {
    static const nlohmann::json all = [] {
      std::ifstream in(rezaza::testing::FixturesDir() / "codex_cli" / "app_server_collab_items.json");
      return nlohmann::json::parse(in, nullptr, false);
    }();
    EXPECT_TRUE(all.contains(name)) << name;
    return all.value(name, nlohmann::json::array());
  }

  std::unique_ptr<testing::CodexReplay> replay_;
};

TEST_F(CodexSubagentsTest, ASpawnAnnouncedWithoutReceiversSpawnsOnceAtCompletion) {
  replay_->FeedAll(Scenario("spawn_reported_at_completion"));
  const std::string id = AgentID(kChild1);
  const std::string use = "tool_use:" + id +
                          R"(:Agent:{"subagent_type":"agent-000000c1","description":"Count the files",)"
                          R"("prompt":"Count the files\nthen report the number"})";
  // The later activity report of the same child changes nothing; its answer is its result.
  EXPECT_THAT(replay_->stream(), ElementsAre(use, "tool_result:" + id + ":There are 3 files."));
  EXPECT_THAT(replay_->traffic(),
              ElementsAre("|" + use, id + "|text:There are 3 files.", "|tool_result:" + id + ":There are 3 files."));
}

TEST_F(CodexSubagentsTest, ANestedChildIsSeenOnlyInsideItsParentsStream) {
  replay_->FeedAll(Scenario("nested_child"));
  const std::string outer = AgentID(kChild1), inner = AgentID(kChild2);
  const std::string outer_use = "tool_use:" + outer + R"(:Agent:{"subagent_type":"outer","description":"outer"})";
  // The outer child never spoke: its result says it completed.
  EXPECT_THAT(replay_->stream(), ElementsAre(outer_use, "tool_result:" + outer + ":Sub-agent outer completed"));
  EXPECT_THAT(replay_->traffic(),
              ElementsAre("|" + outer_use,
                          outer + "|tool_use:" + inner +
                              R"(:Agent:{"subagent_type":"agent-000000c2","description":"say hi","prompt":"say hi"})",
                          inner + "|text:hi from inner", outer + "|tool_result:" + inner + ":hi from inner",
                          "|tool_result:" + outer + ":Sub-agent outer completed"));
}

TEST_F(CodexSubagentsTest, AnErrorAfterTextReportsTheLastText) {
  replay_->FeedAll(Scenario("error_after_text"));
  ASSERT_FALSE(replay_->stream().empty());
  EXPECT_EQ(replay_->stream().back(),
            "tool_result:" + AgentID(kChild1) + ":Sub-agent agent-000000c1 failed: last words:error");
}

TEST_F(CodexSubagentsTest, TheEndOfTheRunEndsLiveChildrenInThreadOrder) {
  replay_->FeedAll(Scenario("two_children_left_running"));
  replay_->Finish("interrupted");
  replay_->Finish("stopped");  // children already done are left alone
  const std::vector<std::string>& s = replay_->stream();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_THAT(std::vector(s.begin() + 2, s.end()),
              ElementsAre("tool_result:" + AgentID(kChild1) + ":Sub-agent a interrupted:error",
                          "tool_result:" + AgentID(kChild2) + ":Sub-agent b interrupted:error"));
}

TEST_F(CodexSubagentsTest, CallsOfTheMainThreadAreSubAgentToolCalls) {
  replay_->FeedAll(Scenario("calls_of_the_main_thread"));
  const std::vector<std::string>& s = replay_->stream();
  ASSERT_EQ(s.size(), 8u) << ::testing::PrintToString(s);
  const testing::DescribedTool wait_use = testing::ToolMessages({s[1]})[0];
  EXPECT_TRUE(wait_use.id.starts_with("codex_") && wait_use.id.ends_with("_call_wait_1")) << wait_use.id;
  EXPECT_EQ(s[1], "tool_use:" + wait_use.id + R"(:SubAgent:{"action":"wait","agents":["a"]})");
  EXPECT_EQ(s[2], "tool_result:" + wait_use.id + ":wait completed") << "no states: the tool and the status";
  const testing::DescribedTool close_use = testing::ToolMessages({s[3]})[0];
  EXPECT_EQ(s[3], "tool_use:" + close_use.id + R"(:SubAgent:{"action":"closeAgent","agents":["a"]})");
  EXPECT_EQ(s[4], "tool_result:" + close_use.id + ":a: shutdown — closed by the parent");
  // The state it reports ends the child.
  EXPECT_EQ(s[5], "tool_result:" + AgentID(kChild1) + ":Sub-agent a shutdown: closed by the parent:error");
  const testing::DescribedTool spawn_use = testing::ToolMessages({s[6]})[0];
  EXPECT_EQ(s[6], "tool_use:" + spawn_use.id + R"(:SubAgent:{"action":"spawnAgent","prompt":"do it"})");
  EXPECT_EQ(s[7], "tool_result:" + spawn_use.id + ":Failed to spawn sub-agent:error");
  // The session's own SubAgent calls are no sub-agent traffic.
  EXPECT_EQ(replay_->traffic().size(), 2u);
}

TEST_F(CodexSubagentsTest, OutputOfAThreadNeverSpawnedIsDropped) {
  auto tracker = SessionManagerTestAccess::CodexTracker(*manager_, session_, "main");
  tracker->childEmits("stranger", {codexEmit{.Kind = codexEmitText, .Text = "who am I"}});
  tracker->childTurnCompleted("stranger", "completed", "");
  tracker->finishAll("stopped");
  EXPECT_FALSE(tracker->known("stranger"));
  EXPECT_THAT(replay_->traffic(), IsEmpty());
  EXPECT_EQ(session_->response_chan->TryReceive(), std::nullopt);
}

TEST(CodexSubagentNamesTest, NamesAndFirstLines) {
  struct NameCase {
    std::string_view path, thread, want;
  };
  for (auto [path, thread, want] : {NameCase{"/root/helper", "t", "helper"}, NameCase{" /root/a/b/ ", "t", "b"},
                                    NameCase{"", "0123456789abcdef", "agent-89abcdef"}, NameCase{"..", "abc", "agent-abc"},
                                    NameCase{"/", "0123456789", "agent-23456789"}, NameCase{".", "xy", "agent-xy"},
                                    NameCase{"/root/..", "0123456789", "agent-23456789"}}) {
    EXPECT_EQ(codexAgentName(path, thread), want) << path;
  }
  struct LineCase {
    std::string_view text;
    std::size_t limit;
    std::string_view want;
  };
  for (auto [text, limit, want] : {LineCase{"  Fix it\nthen test", 80, "Fix it"}, LineCase{"ééééé", 3, "ééé…"},
                                   LineCase{"abc", 3, "abc"}, LineCase{"", 80, ""}}) {
    EXPECT_EQ(firstLine(text, limit), want) << text;
  }
  EXPECT_TRUE(isCollabItem(R"({"type":"subAgentActivity"})"));
  EXPECT_FALSE(isCollabItem(R"({"type":"agentMessage"})"));
  EXPECT_FALSE(isCollabItem("not json"));
}

}  // namespace
}  // namespace rezaza::server::agents

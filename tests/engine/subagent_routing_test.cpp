// Subagent routing: which messages leave the parent's stream, the output lines and events of
// a subagent's messages, and the subagent lives that launches, results and task events drive.
#include "engine/subagent_routing.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/session_test_support.h"

namespace rezaza::server::agents {
namespace {

namespace types = sdk::claude::types;

class FakeTracker final : public SubagentTracker {
 public:
  void RegisterSubagent(const std::string& id, const std::string& type, const std::string& desc,
                        const std::string& parent, bool background, const std::string&) override {
    auto [it, fresh] = agents.try_emplace(id, Agent{id, type, desc, "running"});
    if (!fresh && it->second.SubagentType.empty()) it->second.SubagentType = type;
    parents[id] = parent;
    backgrounds[id] = background;
  }
  std::optional<Agent> GetAgent(const std::string& id) override {
    auto it = agents.find(id);
    return it == agents.end() ? std::nullopt : std::optional<Agent>(it->second);
  }
  void AddOutputLines(const std::string& id, const std::vector<OutputLine>& l) override {
    for (const auto& x : l) lines[id].push_back(x);
  }
  void CompleteAgent(const std::string& id, const std::string& out) override {
    agents[id].Status = "completed";
    finals[id] = out;
  }
  void FailAgent(const std::string& id, const std::string& err) override {
    agents[id].Status = "failed";
    finals[id] = err;
  }
  int Depth(const std::string& id) override {
    int d = 0;
    for (std::string p = parents[id]; !p.empty() && d < 10; p = parents[p]) ++d;
    return d;
  }
  std::int64_t NextSequence(const std::string& id) override { return ++seq[id]; }
  void BindTask(const std::string& id, const std::string& task) override { tasks[task] = id; }
  std::string AgentForTask(const std::string& task) override { return tasks.count(task) ? tasks[task] : ""; }
  void Broadcast(const std::string&, const base::json::Value& v) override { sent.push_back(v); }

  std::map<std::string, Agent> agents;
  std::map<std::string, std::string> parents, finals, tasks;
  std::map<std::string, bool> backgrounds;
  std::map<std::string, std::vector<OutputLine>> lines;
  std::map<std::string, std::int64_t> seq;
  std::vector<base::json::Value> sent;
};

std::shared_ptr<types::AssistantMessage> assistantWith(std::vector<types::ContentBlockPtr> blocks,
                                                        std::optional<std::string> parent = std::nullopt) {
  auto m = std::make_shared<types::AssistantMessage>();
  m->Type = "assistant";
  m->Content = std::move(blocks);
  m->ParentToolUseID = std::move(parent);
  return m;
}

types::ContentBlockPtr textBlock(std::string t) {
  auto b = std::make_shared<types::TextBlock>();
  b->Type = "text";
  b->Text = std::move(t);
  return b;
}

types::ContentBlockPtr toolUse(std::string id, std::string name, types::Json input) {
  auto b = std::make_shared<types::ToolUseBlock>();
  b->Type = "tool_use";
  b->ID = std::move(id);
  b->Name = std::move(name);
  b->Input = std::move(input);
  return b;
}

std::shared_ptr<types::UserMessage> toolResult(std::string id, types::Json content, bool is_error = false,
                                               std::optional<std::string> parent = std::nullopt) {
  auto b = std::make_shared<types::ToolResultBlock>();
  b->Type = "tool_result";
  b->ToolUseID = std::move(id);
  b->Content = std::move(content);
  b->IsError = is_error;
  auto m = std::make_shared<types::UserMessage>();
  m->Type = "user";
  m->Content = types::ContentBlocks{b};
  m->ParentToolUseID = std::move(parent);
  return m;
}

std::shared_ptr<types::SystemMessage> systemEvent(std::string subtype, types::Json data) {
  auto m = std::make_shared<types::SystemMessage>();
  m->Type = "system";
  m->Subtype = std::move(subtype);
  m->Data = std::move(data);
  return m;
}

std::vector<std::string> texts(const std::vector<OutputLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.Text);
  return out;
}

TEST(SubagentRoutingTest, SubagentAssistantTextAndTools) {
  auto tracker = std::make_shared<FakeTracker>();
  SubagentTrafficHandler h(tracker);
  h.HandleSubagentTraffic("s1", "toolu_a",
                          assistantWith({textBlock("a\n\n  b  \n"),
                                         toolUse("t1", "Bash", {{"path", "/x"}, {"command", "ls    -la"}}),
                                         toolUse("t2", "Task", {{"subagent_type", "explore"}, {"description", "look"}})},
                                        "toolu_a"));
  EXPECT_THAT(texts(tracker->lines["toolu_a"]), ::testing::ElementsAre("a", "b", "TOOL:Bash: ls -la"));
  ASSERT_EQ(tracker->sent.size(), 3u);
  EXPECT_EQ(tracker->sent[0]["message_type"], "text");
  EXPECT_EQ(tracker->sent[0]["content"], "a\n\n  b  \n");
  EXPECT_EQ(tracker->sent[0]["sequence_num"], 1);
  EXPECT_EQ(tracker->sent[1]["tool_name"], "Bash");
  EXPECT_EQ(tracker->sent[2]["tool_input"]["subagent_type"], "explore");
  EXPECT_EQ(tracker->sent[2]["sequence_num"], 3);
  EXPECT_FALSE(tracker->sent[0].contains("tool_name"));
  EXPECT_EQ(tracker->parents["t2"], "toolu_a") << "a nested subagent";
  // Its own events carry its depth.
  h.HandleSubagentTraffic("s1", "t2", assistantWith({textBlock("deep")}, "t2"));
  EXPECT_EQ(tracker->sent.back()["nesting_depth"], 1);
  EXPECT_EQ(tracker->sent.back()["agent_type"], "explore");
}

TEST(SubagentRoutingTest, SubagentToolResultLines) {
  auto tracker = std::make_shared<FakeTracker>();
  SubagentTrafficHandler h(tracker);
  const std::string long_text = std::string(290, 'x') + "\n0123456789";  // 301 bytes
  h.HandleSubagentTraffic("s1", "toolu_a", toolResult("inner", long_text, true, "toolu_a"));
  ASSERT_EQ(tracker->sent.size(), 1u);
  EXPECT_EQ(tracker->sent[0]["content"], long_text.substr(0, 300) + "...");
  EXPECT_EQ(tracker->sent[0]["is_error"], true);
  const auto& lines = tracker->lines["toolu_a"];
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], (OutputLine{std::string(290, 'x'), true}));
  EXPECT_EQ(lines[2], (OutputLine{"012345678...", true}));
  EXPECT_FALSE(lines[0].IsError);
  EXPECT_FALSE(lines[3].IsError);

  // Noise and empty lines are skipped but counted among the lines left over.
  EXPECT_THAT(texts(toolResultOutputLines("1\n2\n3\n4\n5\n6\n7\n8\n<system-reminder>x\n\n", false)),
              ::testing::ElementsAre("RESULT_START", "1", "2", "3", "4", "5", "6", "7", "8", "... (3 more lines)",
                                     "RESULT_END"));
}

TEST(SubagentRoutingTest, NoiseLines) {
  struct Case {
    std::string line;
    bool noise;
  };
  const Case cases[] = {{std::string(501, 'a'), true},
                        {std::string(250, 'a') + " " + std::string(250, 'a'), false},
                        {std::string(500, 'a'), false},
                        {"<system whatever", true},
                        {"</system-reminder>", true},
                        {"see <local-command-caveat> here", true},
                        {"<svg width", true},
                        {"<svgx", false},
                        {"plain", false}};
  for (const auto& c : cases) EXPECT_EQ(isNoiseLine(c.line), c.noise) << c.line.substr(0, 40);
}

TEST(SubagentRoutingTest, LaunchesResultsAndTaskEvents) {
  auto tracker = std::make_shared<FakeTracker>();
  SubagentTrafficHandler h(tracker);
  h.HandleSubagentTraffic("s1", "", assistantWith({toolUse("bg", "Agent", {{"run_in_background", true}}),
                                                   toolUse("fg", "Task", {{"subagent_type", "plan"}}),
                                                   toolUse("other", "Read", {{"file_path", "/a"}})}));
  EXPECT_TRUE(tracker->backgrounds["bg"]);
  EXPECT_FALSE(tracker->agents.count("other"));

  // A background launch stays running and is bound to the CLI's task id.
  h.HandleSubagentTraffic("s1", "", toolResult("bg", "Async agent launched. agentId: task_77 output_file: /t"));
  EXPECT_EQ(tracker->agents["bg"].Status, "running");
  EXPECT_THAT(texts(tracker->lines["bg"]), ::testing::ElementsAre("Running in the background"));
  EXPECT_EQ(tracker->AgentForTask("task_77"), "bg");
  // A plain result completes the foreground one.
  h.HandleSubagentTraffic("s1", "", toolResult("fg", types::Json::array({{{"type", "text"}, {"text", "found it"}}})));
  EXPECT_EQ(tracker->agents["fg"].Status, "completed");
  EXPECT_EQ(tracker->finals["fg"], "found it");

  // Task events: a running patch changes nothing; a stopped notification fails the agent
  // through its task id; a later completion leaves it failed.
  h.HandleSubagentTraffic("s1", "", systemEvent("task_updated", {{"task_id", "task_77"}, {"patch", {{"status", "running"}}}}));
  EXPECT_EQ(tracker->agents["bg"].Status, "running");
  h.HandleSubagentTraffic("s1", "", systemEvent("task_notification",
                                                {{"task_id", "task_77"}, {"status", "stopped"}, {"summary", "user asked"}}));
  EXPECT_EQ(tracker->agents["bg"].Status, "failed");
  EXPECT_EQ(tracker->finals["bg"], "Agent stopped: user asked");
  h.HandleSubagentTraffic("s1", "", systemEvent("task_notification", {{"tool_use_id", "bg"}, {"status", "completed"}}));
  EXPECT_EQ(tracker->agents["bg"].Status, "failed");
}

TEST(SubagentRoutingTest, WhatLeavesTheParentStream) {
  auto manager = NewSessionManagerForTesting(Config{}, nullptr);
  auto session = SessionManagerTestAccess::AddLive(*manager, Session{.ID = "s1", .Status = "processing"});
  std::vector<std::string> seen;
  manager->SetSubagentCallback([&](const std::string&, const std::string& parent, const types::MessagePtr&) {
    seen.push_back(parent);
  });
  struct Case {
    std::string name;
    types::MessagePtr message;
    bool consumed;
  };
  const Case cases[] = {
      {"parent assistant", assistantWith({toolUse("t", "Task", types::Json::object())}), false},
      {"subagent assistant", assistantWith({textBlock("x")}, "toolu_1"), true},
      {"subagent user", toolResult("x", "y", false, "toolu_1"), true},
      {"task event", systemEvent("task_started", {{"task_id", "k"}}), true},
      {"tasks changed", systemEvent("background_tasks_changed", types::Json::object()), true},
      {"other system", systemEvent("init", types::Json::object()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionManagerTestAccess::RouteSubagentTraffic(*manager, session, c.message), c.consumed) << c.name;
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("", "toolu_1", "toolu_1", "", "", "")) << "the callback sees every message";
}

}  // namespace
}  // namespace rezaza::server::agents

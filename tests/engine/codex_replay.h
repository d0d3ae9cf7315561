// App-server notifications replayed the way a Codex run handles them: item notifications
// through handleAppItem (collaboration items through the sub-agent tracker), plan updates as
// to-do lists, a child's turn end through the tracker; the emits of the main thread delivered
// to a live session of a real manager, whose stream and sub-agent traffic the test reads.
// Shared by the tests of recorded and of live notifications.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/agent_session.h"
#include "engine/codex_items.h"
#include "engine/codex_subagents.h"
#include "engine/session_test_support.h"

namespace rezaza::server::agents::testing {

class CodexReplay {
 public:
  // Over the live session `session` of `manager`, whose response channel it reads and whose
  // sub-agent callback it sets.
  CodexReplay(SessionManager& manager, std::shared_ptr<AgentSession> session)
      : manager_(manager), session_(std::move(session)), chan_(session_->response_chan) {
    manager_.SetSubagentCallback([this](const std::string& session_id, const std::string& parent,
                                        const sdk::claude::types::MessagePtr& message) {
      EXPECT_EQ(session_id, session_->ID);
      std::string parent_mark;
      if (const auto* a = dynamic_cast<const sdk::claude::types::AssistantMessage*>(message.get())) {
        parent_mark = a->ParentToolUseID.value_or("");
      } else if (const auto* u = dynamic_cast<const sdk::claude::types::UserMessage*>(message.get())) {
        parent_mark = u->ParentToolUseID.value_or("");
      }
      EXPECT_EQ(parent_mark, parent) << "the message carries the parent it is routed under";
      traffic_.push_back(parent + "|" + DescribeBackendMessage(message));
    });
  }
  ~CodexReplay() { manager_.SetSubagentCallback(nullptr); }
  CodexReplay(const CodexReplay&) = delete;
  CodexReplay& operator=(const CodexReplay&) = delete;

  // One notification {"method", "params"}; the first one names the main thread.
  void Feed(const nlohmann::json& note) {
    const std::string method = note.value("method", "");
    const nlohmann::json params = note.value("params", nlohmann::json::object());
    const std::string thread = params.value("threadId", "");
    if (!tracker_) {
      main_ = thread;
      tracker_ = SessionManagerTestAccess::CodexTracker(manager_, session_, main_);
    }
    if (!thread.empty() && thread != main_ && !tracker_->known(thread)) return;
    const bool child = !thread.empty() && thread != main_;
    std::string turn_id = params.value("turnId", "");
    if (turn_id.empty() && params.contains("turn")) turn_id = params["turn"].value("id", "");
    auto [state, fresh] = states_.try_emplace(turn_id);
    if (fresh) state->second = newCodexTurnState();

    if (method == "item/started" || method == "item/completed") {
      const std::string item = params["item"].dump();
      if (isCollabItem(item)) {
        tracker_->handleCollabItem(child ? thread : main_, method, item, state->second);
      } else {
        auto emits = handleAppItem(state->second, method, item);
        ASSERT_TRUE(emits.ok()) << emits.error().message() << "\n" << item;
        if (child) {
          tracker_->childEmits(thread, *emits);
        } else {
          SessionManagerTestAccess::ApplyCodexEmits(manager_, session_, *emits);
        }
      }
    } else if (method == "turn/completed" && child) {
      const nlohmann::json& turn = params["turn"];
      std::string error;
      if (turn.contains("error") && turn["error"].is_object()) error = turn["error"].value("message", "");
      tracker_->childTurnCompleted(thread, turn.value("status", ""), error);
    } else if (method == "turn/plan/updated" && !child) {
      std::vector<codexPlanStep> plan;
      for (const nlohmann::json& step : params["plan"]) plan.push_back({step.value("step", ""), step.value("status", "")});
      SessionManagerTestAccess::ApplyCodexEmits(manager_, session_,
                                                handleItemEvent(state->second, codexPlanEvent(plan)));
    }
    drain();
  }
  void FeedAll(const nlohmann::json& notes) {
    for (const nlohmann::json& note : notes) Feed(note);
  }
  // The end of the run.
  void Finish(const std::string& status) {
    if (tracker_) tracker_->finishAll(status);
    drain();
  }

  const std::string& main_thread() const { return main_; }
  // The session's own messages, described.
  const std::vector<std::string>& stream() const { return stream_; }
  // Sub-agent traffic as "<parent tool-use id>|<message>".
  const std::vector<std::string>& traffic() const { return traffic_; }

 private:
  // What the emitters handed to the response channel (never more than it holds per call).
  void drain() {
    while (auto m = chan_->TryReceive()) stream_.push_back(DescribeBackendMessage(*m));
  }

  SessionManager& manager_;
  std::shared_ptr<AgentSession> session_;
  ResponseChan chan_;
  std::string main_;
  std::unique_ptr<codexSubagents> tracker_;
  std::map<std::string, codexTurnState> states_;
  std::vector<std::string> stream_;
  std::vector<std::string> traffic_;
};

// A live Codex session of a real manager over a real database.
class CodexSessionTest : public SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    manager_ = NewSessionManager(Config{}, pool(), nullptr);
    Session record;
    record.ID = AddSession("processing", "", "gpt-5.5-codex", "codex");
    record.Status = "processing";
    record.Provider = "codex";
    session_ = SessionManagerTestAccess::AddLive(*manager_, record);
  }
  void TearDown() override {
    manager_.reset();
    SessionDbTest::TearDown();
  }

  std::unique_ptr<SessionManager> manager_;
  std::shared_ptr<AgentSession> session_;
};

}  // namespace rezaza::server::agents::testing

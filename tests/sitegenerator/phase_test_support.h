// The fixture of the generation phases' tests: the site fixture with a real session manager
// whose agent CLI is the scripted stand-in, real handovers, and an automation clock whose
// long waits (the time limits) pass only when the test moves it on. The stand-in CLI takes
// its script by role: the orchestrator (no specialist system prompt), the designer and the
// implementer each have a script file of their own.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation/fake_automation_clock.h"
#include "automation/handover.h"
#include "engine/session_manager.h"
#include "engine/session_storage.h"
#include "sitegenerator/session_creator.h"
#include "sitegenerator/site_test_support.h"

namespace rezaza::sitegenerator::testing {

namespace agents = server::agents;

// One assistant line of the CLI with a text block.
inline std::string AssistantLine(std::string_view text) {
  nlohmann::json content = nlohmann::json::array({{{"type", "text"}, {"text", text}}});
  nlohmann::json message = {{"id", "msg_script"},     {"type", "message"},        {"role", "assistant"},
                            {"model", "claude-sonnet-4-5"}, {"content", content}, {"stop_reason", nullptr},
                            {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
  return nlohmann::json{{"type", "assistant"}, {"message", message}, {"parent_tool_use_id", nullptr},
                        {"session_id", "cli-1"}}
      .dump();
}

// The CLI's result line.
inline std::string ResultLine(bool is_error = false, std::optional<std::string> result = std::nullopt) {
  nlohmann::json r = {{"type", "result"},    {"subtype", is_error ? "error_during_execution" : "success"},
                      {"duration_ms", 5},    {"duration_api_ms", 4},
                      {"is_error", is_error}, {"num_turns", 1},
                      {"session_id", "cli-1"}, {"total_cost_usd", 0.01},
                      {"usage", nlohmann::json::object()}};
  if (result) r["result"] = *result;
  return r.dump();
}

// A script that starts the CLI, reads the prompt and then runs `turn` (script commands).
inline std::string TurnScript(const std::vector<std::string>& turn) {
  std::string s =
      "expect \"initialize\"\n"
      "send {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"req_1\","
      "\"response\":{}}}\n"
      "echo\n";
  for (const auto& line : turn) s += line + "\n";
  return s;
}
// A turn that answers `texts` (one assistant line each), then its result, then waits.
inline std::string AnswerScript(const std::vector<std::string>& texts) {
  std::vector<std::string> turn;
  for (const auto& t : texts) turn.push_back("send " + AssistantLine(t));
  turn.push_back("send " + ResultLine());
  turn.push_back("wait-eof");
  return TurnScript(turn);
}

// A plan of a designer and an implementer, as the orchestrator writes it.
inline nlohmann::json PlanAnswer() {
  return {{"plan_id", "p1"},
          {"reasoning", "two steps"},
          {"steps",
           {{{"step_number", 1},
             {"specialist_type", "designer"},
             {"input", "Design a bakery theme"},
             {"required_context", "the description"},
             {"deliverable_format", "JSON design"},
             {"time_estimate", 180},
             {"description", "Design"}},
            {{"step_number", 2},
             {"specialist_type", "implementer"},
             {"input", "Build the bakery site"},
             {"required_context", "the design"},
             {"deliverable_format", "JSON build report"},
             {"time_estimate", 300},
             {"description", "Build"}}}},
          {"timeline", {{"designer", 180}, {"implementer", 300}, {"total", 480}}},
          {"estimated_tokens", 45000},
          {"estimated_cost", 1.35}};
}

class PhaseTest : public SiteTest {
 protected:
  void SetUp() override {
    ASSERT_NE(ProcessLogger(), nullptr);
    SiteTest::SetUp();
    scripts_ = home_.path() / "scripts";
    std::filesystem::create_directories(scripts_);
    env_ = std::make_unique<rezaza::testing::ScopedEnv>("FAKE_CLAUDE_SCRIPT", (scripts_ / "main.txt").string());
    SetScripts("wait-eof\n", "wait-eof\n", "wait-eof\n");
    manager_ = agents::NewSessionManager(agents::Config{.Model = "sonnet"}, db_->GetDB(), repo_.get());
    manager_->SetCLIPathForTesting(REZAZA_FAKE_CLAUDE);
    manager_->SetBroadcastMessageCallback([this](const std::string& id, const sdk::claude::types::MessagePtr& m) {
      std::lock_guard lock(broadcast_mu_);
      broadcast_[id].push_back(m->GetMessageType());
    });
    handovers_ = std::make_unique<agents::Handovers>(
        *manager_, repo_->Handover,
        [this](const std::string& id, const std::string& prompt) { return manager_->SendPrompt(id, prompt); });
    UseGenerator(true);
    clock_->real_step = std::chrono::milliseconds(20);
  }
  void TearDown() override {
    if (handovers_) handovers_->Close();
    if (manager_) manager_->Close();
    if (gen_) gen_->Shutdown();
    creator_.reset();
    gen_.reset();
    handovers_.reset();
    manager_.reset();
    SiteTest::TearDown();
  }

  // A generator over the manager, with or without the handover service.
  void UseGenerator(bool with_handovers) {
    if (gen_) gen_->Shutdown();
    gen_ = NewGenerator(&hub_, manager_.get(), with_handovers ? handovers_.get() : nullptr);
    creator_ = std::make_unique<SessionCreator>(*gen_, std::nullopt);
  }

  // The orchestrator's, the designer's and the implementer's scripts.
  void SetScripts(const std::string& orchestrator, const std::string& designer, const std::string& implementer) {
    std::ofstream(scripts_ / "designer.txt") << designer;
    std::ofstream(scripts_ / "implementer.txt") << implementer;
    std::ofstream(scripts_ / "main.txt") << "switch-if-arg " << (scripts_ / "designer.txt").string()
                                        << " You are the Design Specialist\n"
                                        << "switch-if-arg " << (scripts_ / "implementer.txt").string()
                                        << " You are the Implementation Specialist\n"
                                        << orchestrator;
  }

  agents::Session Record(const std::string& id) {
    auto r = manager_->GetSessionRecord(id);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : agents::Session{};
  }
  // The stored messages of a session, oldest first.
  std::vector<agents::MessageRecord> Messages(const std::string& id) {
    auto page = manager_->Storage()->GetMessages(id, 100, 0);
    EXPECT_TRUE(page.ok());
    return page.ok() ? page->first : std::vector<agents::MessageRecord>{};
  }
  // The stored step of that number.
  std::optional<database::SiteStep> Step(const std::string& project_id, std::int64_t number) {
    auto steps = gen_->GetProjectSteps(project_id);
    if (!steps.ok()) return std::nullopt;
    for (const auto& s : *steps) {
      if (s.StepNumber == number) return s;
    }
    return std::nullopt;
  }
  // The step events so far: "<type> <step_number>".
  std::vector<std::string> StepEvents() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (!e.is_object()) continue;
      const std::string type = e.value("type", "");
      if (type.starts_with("site_step_")) out.push_back(type + " " + std::to_string(e["data"].value("step_number", 0)));
    }
    return out;
  }
  std::vector<std::string> Broadcast(const std::string& session_id) {
    std::lock_guard lock(broadcast_mu_);
    return broadcast_[session_id];
  }

  std::filesystem::path scripts_;
  std::unique_ptr<rezaza::testing::ScopedEnv> env_;
  std::shared_ptr<agents::testing::FakeAutomationClock> clock_ = std::make_shared<agents::testing::FakeAutomationClock>();
  std::unique_ptr<agents::SessionManager> manager_;
  std::unique_ptr<agents::Handovers> handovers_;
  std::unique_ptr<SessionCreator> creator_;
  std::mutex broadcast_mu_;  // Guards broadcast_.
  std::map<std::string, std::vector<std::string>> broadcast_;
};

}  // namespace rezaza::sitegenerator::testing

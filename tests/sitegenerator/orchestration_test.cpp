// The orchestration phase over the session engine with the scripted stand-in CLI as the
// orchestrator: the plan read from its answer, stored with its steps and announced; the
// answers that are no plan, the orchestrator's errors and its time limit; the plan rules.
#include "sitegenerator/orchestration.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sitegenerator/phase_test_support.h"

namespace rezaza::sitegenerator {
namespace {

using namespace std::chrono_literals;
using testing::AnswerScript;
using testing::AssistantLine;
using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PlanAnswer;
using testing::ResultLine;
using testing::TurnScript;

// Fixture for the orchestration phase. The helpers find the orchestrator's session while a run is
// still going on another thread, and pick out the events of one project when a test makes several.
class OrchestrationTest : public testing::PhaseTest {
 protected:
  // No time limit is given, so the service uses its default, which the timeout test below meets as
  // 60 seconds on clock_.
  std::unique_ptr<OrchestrationService> Service() {
    return NewOrchestrationService(*gen_, *creator_, std::nullopt, clock_);
  }
  // The orchestrator's session id, once its step records it.
  std::string OrchestratorSession(const std::string& project_id) {
    std::string id;
    // The step row may not exist yet, or may exist without a session id, so both are polled for.
    // Tests need this id to interrupt or inspect a session while StartOrchestration is still
    // blocked.
    EXPECT_TRUE(Eventually([&] {
      auto step = Step(project_id, 1);
      if (step) id = step->AgentSessionID;
      return !id.empty();
    }));
    return id;
  }
  // The event log covers the whole fixture, so a test that runs several projects would otherwise
  // find an earlier project's event first. An event whose data has no project id is passed over.
  std::vector<nlohmann::json> ProjectEvents(std::string_view type, const std::string& project_id) {
    std::vector<nlohmann::json> out;
    for (auto& e : Events(type)) {
      if (e["data"].value("project_id", "") == project_id) out.push_back(e);
    }
    return out;
  }
};

TEST_F(OrchestrationTest, AFencedAnswerBecomesTheStoredPlanWithItsSteps) {
  // The provider is saved before the project that names it. Its key and custom address must come
  // out again in the session's options further down, as APIKey and BaseURL.
  database::ProviderConfig provider;
  provider.ProviderID = "claude";
  provider.Name = "Claude";
  provider.APIKey = std::string("sk-orchestrator-0123456789");
  provider.CustomURL = "http://127.0.0.1:9/custom";
  RZ_ASSERT_OK(repo_->Provider.SaveProvider(provider));
  RZ_ASSERT_OK_AND_ASSIGN(auto p, gen_->CreateProjectWithOptions("a bakery", "claude", "sonnet", "", {}, ""));
  // The plan is wrapped in a json fence, which has to be taken off before parsing. The
  // specialists' scripts are fillers, as this phase ends before they start.
  SetScripts(AnswerScript({"```json\n" + PlanAnswer().dump(2) + "\n```"}), "wait-eof\n", "wait-eof\n");

  RZ_ASSERT_OK_AND_ASSIGN(auto plan, Service()->StartOrchestration(base::Background(), p.ID, "a bakery"));
  EXPECT_EQ(plan.ProjectID, p.ID);
  EXPECT_EQ(plan.Reasoning, "two steps");
  ASSERT_EQ(plan.Steps.size(), 2u);
  EXPECT_EQ(plan.Steps[0].SpecialistType, "designer");
  EXPECT_EQ(plan.Steps[1].TimeEstimate, 300);
  EXPECT_EQ(plan.InitialHandoverToken.size(), 44u) << "a token made from the orchestrator's session";
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, gen_->GetOrchestrationPlan(p.ID));
  // The plan is read back from the store, since that copy, with its token, is what the execution
  // phase works from.
  EXPECT_EQ(stored.Steps, plan.Steps);
  EXPECT_EQ(stored.InitialHandoverToken, plan.InitialHandoverToken);

  // Stored steps 1 (the orchestrator, done), 2 and 3 (pending, with their input).
  auto orchestrator = Step(p.ID, 1);
  ASSERT_TRUE(orchestrator.has_value());
  EXPECT_EQ(orchestrator->SpecialistType, "orchestrator");
  EXPECT_EQ(orchestrator->Status, "completed");
  ASSERT_TRUE(orchestrator->StartedAt && orchestrator->CompletedAt);
  auto designer = Step(p.ID, 2);
  ASSERT_TRUE(designer.has_value());
  EXPECT_EQ(designer->SpecialistType, "designer");
  EXPECT_EQ(designer->Status, "pending");
  // Compared as parsed objects, so key order does not matter, but an extra or missing key would
  // fail. The input of plan step 1 belongs to record 2, as record 1 is the orchestrator's.
  EXPECT_EQ(nlohmann::json::parse(designer->InputData),
            (nlohmann::json{{"specialist_type", "designer"},
                            {"input", "Design a bakery theme"},
                            {"required_context", "the description"},
                            {"deliverable_format", "JSON design"},
                            {"time_estimate", 180}}));
  EXPECT_EQ(Step(p.ID, 3)->SpecialistType, "implementer");

  // The orchestrator's session: provider, model, the opened key, the base URL and the
  // project; no folder, no system prompt, no permission skipping.
  const std::string id = orchestrator->AgentSessionID;
  const auto o = Record(id).Options;
  EXPECT_EQ(o.Provider, "claude");
  EXPECT_EQ(o.Model, "sonnet");
  EXPECT_EQ(o.APIKey, "sk-orchestrator-0123456789");
  EXPECT_EQ(o.BaseURL, "http://127.0.0.1:9/custom");
  EXPECT_EQ(o.ProjectID, p.ID);
  EXPECT_FALSE(o.WorkingDirectory.has_value());
  EXPECT_FALSE(o.SystemPrompt.has_value());
  EXPECT_FALSE(o.DangerouslySkipPermissions.has_value());
  auto messages = Messages(id);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0].Role, "user");
  // The first stored message is the prompt that was sent, built from the description passed to
  // StartOrchestration.
  EXPECT_EQ(messages[0].Content, OrchestrationPrompt("a bakery"));
  // The whole turn went to the phase: nothing of it was broadcast past it.
  EXPECT_THAT(Broadcast(id), Not(::testing::Contains("assistant")));
  EXPECT_THAT(Broadcast(id), Not(::testing::Contains("result")));

  // Waits for the closing event first; the exact list after it then shows that the two planned
  // steps were stored without being announced as started.
  ASSERT_TRUE(WaitForEvent("site_step_completed"));
  EXPECT_THAT(StepEvents(), ElementsAre("site_step_started 1", "site_step_completed 1"));
  auto started = Events("site_step_started")[0]["data"];
  EXPECT_EQ(started["specialist"], "orchestrator");
  EXPECT_EQ(started["status"], "started");
  EXPECT_EQ(started["step_name"], "Planning Structure");
  EXPECT_EQ(started["icon"], "🎯");
  EXPECT_EQ(started["estimated_time"], 120);
  EXPECT_EQ(started["session_id"], id);
  EXPECT_TRUE(started["timestamp"].is_number_integer());
  auto completed = Events("site_step_completed")[0]["data"];
  EXPECT_TRUE(completed["duration_seconds"].is_number());
  EXPECT_EQ(completed["session_id"], id);
  RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(p.ID));
  EXPECT_EQ(row.Status, "planning") << "the next phase sets the next status";
}

TEST_F(OrchestrationTest, AnswersThatAreNoPlanFailThePhase) {
  nlohmann::json optimizer = PlanAnswer();
  // PlanAnswer returns a new value on each call, so this change stays in its own copy. The second
  // step is the one altered.
  optimizer["steps"][1]["specialist_type"] = "optimizer";
  nlohmann::json nine = PlanAnswer();
  nine["steps"] = nlohmann::json::array();
  // The nine steps are numbered 1 to 9 in order, so that the numbering rule holds and the limit of
  // eight is the rule that breaks.
  for (int i = 1; i <= 9; ++i) {
    auto s = PlanAnswer()["steps"][0];
    s["step_number"] = i;
    nine["steps"].push_back(s);
  }
  // One failure has two wordings: the error returned to the caller, and the message kept in the
  // project, the step and the event. That is why a case holds both.
  const std::string parse_error = "orchestration parsing failed after retries: orchestration retry not yet implemented";
  const std::string parse_message = "Failed to parse orchestration output: orchestration retry not yet implemented";
  struct Case {
    std::string name, script, error, message;
  };
  // Prose around the JSON is refused here, although a specialist's answer in the same form would
  // have its object picked out. In the size case each text is 600 << 10 = 614400 bytes, below 1
  // MiB (1048576) alone, but the two add up to 1228800, so the limit applies to the collected
  // answer.
  const std::vector<Case> cases = {
      {"prose around the JSON", AnswerScript({"Here is the plan: " + PlanAnswer().dump() + " Enjoy."}), parse_error,
       parse_message},
      {"nested past the reader's limit", AnswerScript({std::string(10001, '[') + std::string(10001, ']')}),
       parse_error, parse_message},
      {"an error result without text", TurnScript({"send " + ResultLine(true), "wait-eof"}),
       "orchestrator failed: orchestrator returned error: Agent returned error",
       "Orchestrator error: orchestrator returned error: Agent returned error"},
      {"no text at all", TurnScript({"send " + ResultLine(), "wait-eof"}),
       "orchestrator failed: orchestrator returned empty response",
       "Orchestrator error: orchestrator returned empty response"},
      {"an answer over 1 MiB", AnswerScript({std::string(600 << 10, 'a'), std::string(600 << 10, 'b')}),
       "orchestrator failed: orchestrator answer too large", "Orchestrator error: orchestrator answer too large"},
      {"an unknown specialist", AnswerScript({optimizer.dump()}),
       "invalid orchestration plan: invalid specialist type: optimizer",
       "Invalid orchestration plan: invalid specialist type: optimizer"},
      {"nine steps", AnswerScript({nine.dump()}),
       "invalid orchestration plan: plan has too many steps: 9 (at most 8)",
       "Invalid orchestration plan: plan has too many steps: 9 (at most 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new project for each case keeps its step records and its status apart from those of the
    // cases before.
    auto p = NewProject();
    SetScripts(c.script, "wait-eof\n", "wait-eof\n");
    auto plan = Service()->StartOrchestration(base::Background(), p.ID, "a bakery site");
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message(), c.error);
    RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(p.ID));
    EXPECT_EQ(row.Status, "failed");
    EXPECT_EQ(row.ErrorMessage, c.message);
    auto step = Step(p.ID, 1);
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->Status, "failed");
    EXPECT_EQ(step->ErrorMessage, c.message);
    EXPECT_TRUE(step->CompletedAt.has_value());
    EXPECT_FALSE(Step(p.ID, 2).has_value()) << "no plan, no plan steps";
    // Polled by project, because a plain wait for the event type would already be satisfied by an
    // earlier case.
    ASSERT_TRUE(Eventually([&] { return !ProjectEvents("site_step_failed", p.ID).empty(); }));
    auto failed = ProjectEvents("site_step_failed", p.ID)[0]["data"];
    EXPECT_EQ(failed["error_message"], c.message);
    EXPECT_EQ(failed["session_id"], step->AgentSessionID);
  }
}

TEST_F(OrchestrationTest, AChannelClosedAfterTextGivesThatText) {
  auto p = NewProject();
  SetScripts(TurnScript({"send " + AssistantLine(PlanAnswer().dump()), "hang"}), "wait-eof\n", "wait-eof\n");
  auto run = std::async(std::launch::async, [&] {
    return Service()->StartOrchestration(base::Background(), p.ID, "a bakery site");
  });
  const std::string id = OrchestratorSession(p.ID);
  // The interrupt must not come before the text has been stored: message 0 is the prompt and
  // message 1 the answer. Interrupted sooner, the turn could close without text, and an empty
  // answer is an error.
  ASSERT_TRUE(Eventually([&] {
    auto m = Messages(id);
    return m.size() >= 2 && m[1].Role == "assistant";
  }));
  // No result follows; the turn's channel closes when the session is interrupted.
  RZ_ASSERT_OK(manager_->InterruptSession(id));
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  RZ_ASSERT_OK_AND_ASSIGN(auto plan, run.get());
  // The text received before the channel closed is parsed like a finished answer, so a complete
  // plan counts even though no result line came.
  EXPECT_EQ(plan.Steps.size(), 2u);
}

TEST_F(OrchestrationTest, AnAnswerAfterTheLimitTimesOutAndInterruptsTheOrchestrator) {
  auto p = NewProject();
  SetScripts(TurnScript({"hang"}), "wait-eof\n", "wait-eof\n");
  auto run = std::async(std::launch::async, [&] {
    return Service()->StartOrchestration(base::Background(), p.ID, "a bakery site");
  });
  const std::string id = OrchestratorSession(p.ID);
  // The run has to be waiting on the clock before it is advanced, or the 60 seconds would pass
  // before its wait began.
  ASSERT_TRUE(clock_->WaitForSleeper(60s));
  // Real time alone must not end the run: with the test clock standing still it goes on waiting
  // and the session stays "processing".
  EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(Record(id).Status, "processing");
  clock_->Advance(60s);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  // The caller's error names the limit, 60s written as "1m0s", while the rows and the event below
  // keep the shorter "Orchestrator timeout".
  EXPECT_EQ(run.get().error().message(), "orchestration timeout after 1m0s");
  RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(p.ID));
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.ErrorMessage, "Orchestrator timeout");
  EXPECT_EQ(Step(p.ID, 1)->ErrorMessage, "Orchestrator timeout");
  EXPECT_EQ(Record(id).Status, "idle") << "the orchestrator was interrupted, not left working: "
                                    << Record(id).ErrorMessage.value_or("");
  ASSERT_TRUE(WaitForEvent("site_step_failed"));
  EXPECT_EQ(Events("site_step_failed")[0]["data"]["error_message"], "Orchestrator timeout");
}

TEST(PlanRulesTest, ValidatePlanNamesTheFirstBrokenRule) {
  // The defaults give a valid step and, with the plan helper below, a valid plan, so a case needs
  // to spell out just the value that breaks a rule.
  auto step = [](std::int64_t n, std::string type = "designer", std::int64_t time = 60) {
    return PlanStep{.StepNumber = n, .SpecialistType = std::move(type), .Input = "in",
                    .DeliverableFormat = "json", .TimeEstimate = time};
  };
  auto plan = [](std::vector<PlanStep> steps, std::string project = "lp_x") {
    return ExecutionPlan{.ProjectID = std::move(project), .Steps = std::move(steps)};
  };
  std::vector<PlanStep> nine, eight;
  for (int i = 1; i <= 9; ++i) nine.push_back(step(i));
  for (int i = 1; i <= 8; ++i) eight.push_back(step(i));
  // These two steps lack one required text each and are otherwise valid, so the message must name
  // that field.
  PlanStep no_input = step(1);
  no_input.Input.clear();
  PlanStep no_format = step(1);
  no_format.DeliverableFormat.clear();
  struct Case {
    ExecutionPlan plan;
    std::string want;  // "" for a valid plan
  };
  // Numbering starts at 1 and has no gaps: steps 1 and 3 fail with "expected 2, got 3". The last
  // three plans are valid and show what is not required: eight steps are still allowed, a
  // specialist may come twice, and an implementer needs no designer before it.
  const std::vector<Case> cases = {
      {plan({step(1)}, ""), "plan missing project ID"},
      {plan({}), "plan has no steps"},
      {plan({step(1), step(3, "implementer")}), "step numbers not sequential: expected 2, got 3"},
      {plan({step(0)}), "step numbers not sequential: expected 1, got 0"},
      {plan({step(1), step(2, "optimizer")}), "invalid specialist type: optimizer"},
      {plan({step(1, "designer", 0)}), "step 1 invalid time estimate"},
      {plan({no_input}), "step 1 missing input"},
      {plan({no_format}), "step 1 missing deliverable_format"},
      {plan(nine), "plan has too many steps: 9 (at most 8)"},
      {plan(eight), ""},
      {plan({step(1), step(2, "implementer"), step(3)}), ""},
      {plan({step(1, "implementer")}), ""},
  };
  for (const auto& c : cases) {
    base::Status got = ValidatePlan(&c.plan);
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.want) << c.want;
  }
  // ValidatePlan takes a pointer, so a null plan is an input of its own and gives an error instead
  // of being dereferenced.
  EXPECT_EQ(ValidatePlan(nullptr).error().message(), "plan is nil");
}

TEST(PlanRulesTest, OnlyAFenceAroundTheAnswerIsRemoved) {
  struct Case {
    std::string_view in, want;
  };
  // The opening and the closing fence are removed independently, so "{} ```" still becomes "{}"
  // and a lone "```json" leaves nothing. "Plan: {}" keeps its prose, which is why such an answer
  // later fails to parse as a plan.
  for (auto [in, want] : {Case{"  ```json\n{\"a\":1}\n```  ", "{\"a\":1}"}, Case{"```\n{}\n```", "{}"},
                          Case{"{} ```", "{}"}, Case{"Plan: {}", "Plan: {}"}, Case{"```json", ""}}) {
    EXPECT_EQ(cleanJSONResponse(in), want) << in;
  }
}

}  // namespace
}  // namespace rezaza::sitegenerator

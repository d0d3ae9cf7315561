// The specialist sequence over the session engine with the scripted stand-in CLI as the
// designer and the implementer: sessions fresh or by handover, outputs taken from each
// specialist's own turn, the failures that end the sequence, the time limit and
// cancellation; the prompt and the output rules.
#include "sitegenerator/execution.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "sitegenerator/phase_test_support.h"

namespace rezaza::sitegenerator {
namespace {

namespace agents = server::agents;
using namespace std::chrono_literals;
using testing::AnswerScript;
using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ResultLine;
using ::testing::StartsWith;
using testing::TurnScript;

// The two scripted answers. Where a test checks stored output against them it parses both sides as
// JSON first, so key order and spacing in the stored text do not matter.
constexpr std::string_view kDesign = R"({"design":"warm"})";
constexpr std::string_view kBuilt = R"({"generated_path":".output/public","static_site_ready":true})";

// Fixture for the specialist sequence. A test plants the state that orchestration leaves behind,
// scripts the CLIs, runs the sequence, and then reads step rows, sessions and events back through
// the helpers of the base class.
class ExecutionTest : public testing::PhaseTest {
 protected:
  // Builds a new manager on each call. A run is given just a context and a project id, so the plan
  // and steps it works on come from what Planned stored through gen_. The 600s limit runs on
  // clock_, which tests move by hand, and shows up in error texts as "10m0s".
  std::unique_ptr<ExecutionManager> Manager() { return NewExecutionManager(*gen_, *creator_, 600s, clock_); }

  // A project whose orchestration is done: its plan of a designer and an implementer (with
  // `token`) and the step records 1 to 3.
  database::SiteProject Planned(const std::string& token = "") {
    auto p = NewProject();
    // The orchestrator takes step record 1, so the plan's own numbers are one behind the records:
    // plan step 1 (designer) is record 2 and plan step 2 (implementer) is record 3. The tests ask
    // by record, so Step(p.ID, 2) is the designer.
    auto orchestrator = gen_->CreateStep(p.ID, "orchestrator", 1);
    EXPECT_TRUE(orchestrator.ok());
    orchestrator->Status = "completed";
    EXPECT_TRUE(gen_->UpdateStep(*orchestrator).ok());
    ExecutionPlan plan;
    plan.ProjectID = p.ID;
    plan.CreatedAt = base::Time::Now();
    // Decides how the designer starts. With an empty token it gets a fresh session; with any other
    // token a handover is tried first, and a fresh session is the fallback when that handover
    // fails.
    plan.InitialHandoverToken = token;
    plan.Steps = {PlanStep{1, "designer", "Design a bakery theme", "the description", "JSON design", 180, "Design"},
                  PlanStep{2, "implementer", "Build the bakery site", "the design", "JSON report", 300, "Build"}};
    EXPECT_TRUE(gen_->StoreOrchestrationPlan(p.ID, plan).ok());
    // The specialists' rows exist before the sequence runs, which then updates them. A specialist
    // whose turn never came is therefore still found, with status "pending".
    EXPECT_TRUE(gen_->CreateStep(p.ID, "designer", 2).ok());
    EXPECT_TRUE(gen_->CreateStep(p.ID, "implementer", 3).ok());
    return p;
  }
  // The project's live session of that role, once it exists.
  std::string SessionOf(const std::string& project_id, const std::string& role) {
    std::string id;
    // The run under test is on another thread, so its session may not exist yet and the list is
    // polled. Both project and agent name must match, because the specialists of one project have
    // sessions side by side.
    EXPECT_TRUE(Eventually([&] {
      for (const auto& s : manager_->ListSessions()) {
        if (s.ProjectID == project_id && s.Options.AgentName == "Site " + role) id = s.ID;
      }
      return !id.empty();
    })) << role;
    return id;
  }
  // Counts at once, without waiting as SessionOf does. A zero therefore means something only after
  // the run has returned.
  std::size_t SessionsOf(const std::string& project_id, const std::string& role) {
    std::size_t n = 0;
    for (const auto& s : manager_->ListSessions()) {
      if (s.ProjectID == project_id && s.Options.AgentName == "Site " + role) ++n;
    }
    return n;
  }
  // The project id and context are copied into the task, so the caller's own may go away. The
  // future of std::async blocks in its destructor until the task ends, so a test that stops early
  // at an ASSERT still waits for the run before the fixture it uses is destroyed.
  std::future<base::Status> RunAsync(const std::string& project_id, base::ContextPtr ctx = base::Background()) {
    return std::async(std::launch::async, [this, project_id, ctx] {
      return Manager()->ExecuteSpecialistSequence(ctx, project_id);
    });
  }
};

TEST_F(ExecutionTest, TheSpecialistsRunInTurnAndHandTheirOutputsOn) {
  auto p = Planned();  // no token: the designer starts in a fresh session
  // The scripts are for the orchestrator, the designer and the implementer, in that order. The
  // orchestrator's is a filler here, since Planned has already stored its result.
  SetScripts("wait-eof\n", AnswerScript({std::string(kDesign)}),
             AnswerScript({"Starting the build.", std::string(kBuilt)}));
  RZ_ASSERT_OK(Manager()->ExecuteSpecialistSequence(base::Background(), p.ID));

  auto designer = Step(p.ID, 2);
  auto implementer = Step(p.ID, 3);
  ASSERT_TRUE(designer && implementer);
  EXPECT_EQ(designer->Status, "completed");
  EXPECT_EQ(nlohmann::json::parse(designer->OutputData), nlohmann::json::parse(kDesign));
  EXPECT_EQ(implementer->Status, "completed");
  EXPECT_EQ(nlohmann::json::parse(implementer->OutputData), nlohmann::json::parse(kBuilt))
      << "the implementer's last answer, not its opening remark";
  ASSERT_TRUE(designer->StartedAt && designer->CompletedAt);

  // The designer's session is fresh and got its prompt; the implementer's is a handover of
  // the designer's, started with a prompt that carries the design.
  auto first = Record(designer->AgentSessionID);
  EXPECT_FALSE(first.ParentSessionID.has_value());
  EXPECT_EQ(first.Options.WorkingDirectory, (SitesDir() / p.ID / "design").string());
  EXPECT_THAT(Messages(designer->AgentSessionID)[0].Content,
              StartsWith("You are the designer for the site generation process."));
  auto second = Record(implementer->AgentSessionID);
  EXPECT_EQ(second.ParentSessionID, designer->AgentSessionID);
  const std::string prompt = Messages(implementer->AgentSessionID)[0].Content;
  EXPECT_THAT(prompt, HasSubstr("Step 2: Build\nInstructions: Build the bakery site\n\n"));
  EXPECT_THAT(prompt, HasSubstr("User's original description: a bakery site\n\n"));
  EXPECT_THAT(prompt, HasSubstr("**YOUR WORKING DIRECTORY:** " + (SitesDir() / p.ID / "implementation").string()));
  // The design was scripted as one compact line but is handed on indented by two spaces inside a
  // json fence, so {"design":"warm"} takes three lines of the prompt.
  EXPECT_THAT(prompt, HasSubstr("\n**Output from previous specialist:**\n```json\n{\n  \"design\": \"warm\"\n}\n```\n\n"));
  EXPECT_THAT(prompt, HasSubstr("## IMPLEMENTER INSTRUCTIONS"));
  EXPECT_THAT(prompt, HasSubstr("\"generated_path\""));
  EXPECT_THAT(prompt, Not(HasSubstr("clone")));

  RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(p.ID));
  EXPECT_EQ(row.Status, "completed");
  EXPECT_EQ(row.ErrorMessage, "") << "progress is no error";
  EXPECT_TRUE(row.CompletedAt.has_value());

  // Waits for the last event of the run before looking at the lists, as events may arrive after
  // the call has returned. ElementsAre then also rejects extra, missing or misordered step events.
  ASSERT_TRUE(WaitForEvent("site_completed"));
  EXPECT_THAT(StepEvents(), ElementsAre("site_step_started 2", "site_step_completed 2", "site_step_started 3",
                                        "site_step_completed 3"));
  auto completed = Events("site_step_completed")[0]["data"];
  EXPECT_EQ(completed["specialist"], "designer");
  EXPECT_EQ(completed["output"], nlohmann::json::parse(kDesign));
  EXPECT_EQ(completed["session_id"], designer->AgentSessionID);
  EXPECT_EQ(completed["step_name"], "Designing Theme");
  EXPECT_TRUE(completed["duration_seconds"].is_number());
  // Index 1 is the implementer's start, and 300 is the time estimate Planned gave it; the
  // designer's would be 180.
  EXPECT_EQ(Events("site_step_started")[1]["data"]["estimated_time"], 300);
  auto done = Events("site_completed")[0];
  EXPECT_EQ(done["data"]["project_id"], p.ID);
  EXPECT_EQ(done["data"]["user_description"], "a bakery site");
  EXPECT_EQ(done["data"]["category"], "business");
  EXPECT_EQ(done["data"]["workspace_path"], (SitesDir() / p.ID).string());
  for (const auto& e : Events("status_changed")) {
    EXPECT_EQ(e["event"]["error_message"], "") << e["event"]["status"];
  }
}

TEST_F(ExecutionTest, AFailingSecondHandoverFailsTheSequenceUnwrapped) {
  // Has to come before Planned, which creates its project and steps through the generator that the
  // run will use.
  UseGenerator(false);  // no handover service: no handover can be made
  auto p = Planned();
  SetScripts("wait-eof\n", AnswerScript({std::string(kDesign)}), AnswerScript({std::string(kBuilt)}));
  base::Status st = Manager()->ExecuteSpecialistSequence(base::Background(), p.ID);
  // The prefix appears twice, and "specialist execution failed: ", which leads the errors of a
  // specialist that did run, is absent. The project row puts its own "Specialist implementer
  // failed: " in front.
  const std::string want = "failed to create handover: failed to create handover: handover service is not available";
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), want);
  EXPECT_EQ(Step(p.ID, 2)->Status, "completed");
  auto implementer = Step(p.ID, 3);
  EXPECT_EQ(implementer->Status, "failed");
  EXPECT_EQ(implementer->ErrorMessage, want);
  EXPECT_EQ(implementer->AgentSessionID, "");
  EXPECT_EQ(SessionsOf(p.ID, "implementer"), 0u);
  RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(p.ID));
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.ErrorMessage, "Specialist implementer failed: " + want);
  ASSERT_TRUE(WaitForEvent("site_step_failed"));
  auto failed = Events("site_step_failed")[0]["data"];
  // Events carry the number of the step record, 3, and not the plan's number 2 for the
  // implementer.
  EXPECT_EQ(failed["step_number"], 3);
  EXPECT_EQ(failed["error"], want);
  // No session was made, which the row and the event express differently: the row keeps an empty
  // id, while the event carries the nil session id.
  EXPECT_EQ(failed["session_id"], std::string(agents::kNilSessionID));
}

TEST_F(ExecutionTest, AFailedDesignerEndsTheSequence) {
  auto p = Planned("not-a-token");  // the handover fails: a fresh session takes the prompt
  SetScripts("wait-eof\n", TurnScript({"exit 1"}), AnswerScript({std::string(kBuilt)}));
  base::Status st = Manager()->ExecuteSpecialistSequence(base::Background(), p.ID);
  const std::string want = "specialist execution failed: specialist session entered error state";
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), want);
  auto designer = Step(p.ID, 2);
  EXPECT_EQ(designer->Status, "failed");
  EXPECT_EQ(designer->ErrorMessage, want);
  EXPECT_EQ(designer->AgentSessionID, SessionOf(p.ID, "designer"));
  // The missing parent shows that the session is the fresh fallback; one accepted from a handover
  // would name its source here.
  EXPECT_FALSE(Record(designer->AgentSessionID).ParentSessionID.has_value());
  EXPECT_EQ(Step(p.ID, 3)->Status, "pending");
  EXPECT_EQ(SessionsOf(p.ID, "implementer"), 0u);
  RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(p.ID));
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.ErrorMessage, "Specialist designer failed: " + want);
}

TEST_F(ExecutionTest, AnEndedSessionIsNotFinishedAndTimesOut) {
  auto p = Planned();
  // The designer reads its prompt and never answers, so nothing but the time limit can end the
  // wait.
  SetScripts("wait-eof\n", TurnScript({"hang"}), "wait-eof\n");
  auto run = RunAsync(p.ID);
  const std::string id = SessionOf(p.ID, "designer");
  // The CLI has read the prompt once its echo arrived.
  ASSERT_TRUE(Eventually([&] { return !Broadcast(id).empty(); }));
  // Ended, the session is stored "ended" and no longer live: every look fails, the wait goes on.
  RZ_ASSERT_OK(manager_->EndSession(id));
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, manager_->Storage()->GetSession(id));
  EXPECT_EQ(stored.Status, "ended");
  // The clock may be advanced only once the run is waiting on it. Time that passes on the clock
  // before a wait begins does not count toward that wait, and the run would then not time out.
  ASSERT_TRUE(clock_->WaitForSleeper(600s));
  // Here 300ms of real time pass while the test clock stands still, enough for repeated looks at
  // the session without the limit coming any nearer.
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout) << "many looks at an ended session, still waiting";
  clock_->Advance(600s);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get().error().message(), "specialist execution failed: specialist designer timeout after 10m0s");
}

TEST_F(ExecutionTest, CancellationEndsTheWaitAtOnceAndInterruptsTheSpecialist) {
  auto p = Planned();
  SetScripts("wait-eof\n", TurnScript({"hang"}), "wait-eof\n");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = RunAsync(p.ID, ctx);
  const std::string id = SessionOf(p.ID, "designer");
  // The CLI has read the prompt once its echo arrived.
  ASSERT_TRUE(Eventually([&] { return !Broadcast(id).empty(); }));
  ASSERT_TRUE(clock_->WaitForSleeper(600s));
  // The clock is not moved, so it is the context alone that ends the wait. The error is
  // nevertheless worded as a timeout, the same text as when the limit passes.
  cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run.get().error().message(), "specialist execution failed: specialist designer timeout after 10m0s");
  EXPECT_EQ(Record(id).Status, "idle") << "nobody waits for it: it was interrupted";
  EXPECT_EQ(Step(p.ID, 2)->Status, "failed");
}

TEST_F(ExecutionTest, ACancelledRunEndsItsSpecialistAndSaysSo) {
  auto p = NewProject();
  // This test runs the whole generation, so the orchestrator's script matters too: it has to
  // answer with a plan before the designer gets a session to hang in.
  SetScripts(AnswerScript({testing::PlanAnswer().dump()}), TurnScript({"hang"}), "wait-eof\n");
  gen_->SetPhases(NewGenerationPhases(clock_));
  auto run = std::async(std::launch::async, [&] { return gen_->StartGeneration(base::Background(), p.ID, "d"); });
  const std::string id = SessionOf(p.ID, "designer");
  ASSERT_TRUE(Eventually([&] { return !Broadcast(id).empty(); }));
  RZ_ASSERT_OK(gen_->CancelGeneration(p.ID));
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  // Cancelling through the generator gives a cancellation text, unlike the cancelled context in
  // the test above, which surfaces as a timeout. The project row has a third wording of its own.
  EXPECT_EQ(run.get().error().message(), "generation cancelled");
  RZ_ASSERT_OK_AND_ASSIGN(auto row, gen_->GetProject(p.ID));
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.ErrorMessage, "Generation cancelled by user");
  EXPECT_EQ(Step(p.ID, 2)->Status, "failed");
  EXPECT_EQ(Step(p.ID, 3)->Status, "pending");
  EXPECT_EQ(Record(id).Status, "idle");
  EXPECT_EQ(SessionsOf(p.ID, "implementer"), 0u);
}

TEST_F(ExecutionTest, AnIdleSessionWhosePromptNeverRanFailsTheStep) {
  // A real handover token of a stored session; once the handover service is closed, an
  // accepted session's first prompt is refused and the session stays idle.
  const std::string source = base::NewUUID();
  RZ_ASSERT_OK(manager_->CreateSession(source, agents::SessionOptions{}));
  RZ_ASSERT_OK_AND_ASSIGN(auto token, handovers_->CreateHandover(source, agents::HandoverOptions{.IncludeMessages = true}));
  // The order matters: the token must be made while the service is open, and the service must be
  // closed before the run redeems the token. The designer's script holds a good answer that is
  // never asked for.
  handovers_->Close();
  auto p = Planned(token.HandoverToken);
  SetScripts("wait-eof\n", AnswerScript({std::string(kDesign)}), "wait-eof\n");
  base::Status st = Manager()->ExecuteSpecialistSequence(base::Background(), p.ID);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "specialist execution failed: specialist session never started its task");
  auto designer = Step(p.ID, 2);
  EXPECT_EQ(Record(designer->AgentSessionID).ParentSessionID, source) << "the session came from the handover";
}

TEST_F(ExecutionTest, TheOutputIsTheLastAnswerOfTheSpecialistsOwnTurn) {
  // Must equal the content of the "user" rows below, because the prompt marks where the
  // specialist's own turn begins; assistant rows before it are imported history.
  const std::string prompt = "You are the implementer ...";
  struct Row {
    std::string role, content;
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::int64_t num_turns;
    bool ran;
    std::string output;  // JSON text, "" for none
  };
  // In the first case the imported remark lies before the prompt and the row of the tool use is
  // empty, so of "Starting." and {"x":1} the later one wins. Text that is not JSON is returned as
  // a JSON string, which keeps the output parseable: All done. becomes "All done." with its
  // quotes.
  const std::vector<Case> cases = {
      {"imported, opening remark, tool use, answer",
       {{"assistant", "Imported remark."}, {"user", prompt}, {"assistant", "Starting."}, {"assistant", ""},
        {"assistant", R"({"x":1})"}},
       1, true, R"({"x":1})"},
      {"only what the handover imported", {{"assistant", "Imported remark."}}, 0, false, ""},
      {"a turn without an answer", {{"user", prompt}}, 1, true, ""},
      {"prose around a fenced object", {{"user", prompt}, {"assistant", "Here:\n```json\n{\"a\":\"}\"}\n```"}}, 1, true,
       R"({"a":"}"})"},
      {"a bare string", {{"user", prompt}, {"assistant", "\"done\""}}, 1, true, "\"done\""},
      {"plain words", {{"user", prompt}, {"assistant", "All done."}}, 1, true, "\"All done.\""},
  };
  auto manager = Manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = base::NewUUID();
    RZ_ASSERT_OK(manager_->CreateSession(id, agents::SessionOptions{}));
    std::int64_t sequence = 0;
    for (const auto& r : c.rows) {
      agents::MessageRecord m;
      m.ID = base::NewUUID();
      m.SessionID = id;
      // Numbered from 1 in row order, so that the stored order is the order of the conversation;
      // timestamps taken in a quick loop could not be relied on for that.
      m.Sequence = ++sequence;
      m.Role = r.role;
      m.Content = r.content;
      m.Timestamp = base::Time::Now();
      RZ_ASSERT_OK(manager_->Storage()->SaveMessage(m));
    }
    SpecialistTurn turn = manager->extractSpecialistOutput("implementer", id, prompt, c.num_turns);
    EXPECT_EQ(turn.ran, c.ran);
    EXPECT_EQ(turn.output, c.output);
  }
}

TEST_F(ExecutionTest, APreviousOutputOverTheBoundGoesInItsSummaryForm) {
  auto p = Planned();
  auto manager = Manager();
  const PlanStep designer{1, "designer", "Design it", "", "JSON", 180, "Design"};
  const PlanStep implementer{2, "implementer", "Build it", "", "JSON", 300, "Build"};
  // 300 << 10 is 307200 characters, and dump() adds two quotes, so the output is 307202 bytes
  // long. That is the number the summary must name, not the length of the shortened text.
  const std::string big = nlohmann::json(std::string(300 << 10, 'x')).dump();
  const std::string prompt = manager->buildInitialPrompt(implementer, p.ID, big);
  EXPECT_THAT(prompt, HasSubstr("\n**Output summary from previous specialist:**\n\"xxx"));
  EXPECT_THAT(prompt, HasSubstr("... (" + std::to_string(big.size()) + " bytes)\n\n## IMPLEMENTER INSTRUCTIONS"));
  // The 8192 bytes leave room for the instructions around the output; a prompt carrying more of it
  // than the bound allows would exceed the sum.
  EXPECT_LT(prompt.size(), kMaxPreviousOutputBytes + 8192);
  const std::string first = manager->buildInitialPrompt(designer, p.ID, "");
  EXPECT_THAT(first, StartsWith("You are the designer for the site generation process. You will receive context from "
                                "previous specialists and continue the work.\n\nStep 1: Design\nInstructions: Design "
                                "it\n\n"));
  EXPECT_THAT(first, HasSubstr("**YOUR WORKING DIRECTORY:** " + (SitesDir() / p.ID / "design").string() +
                               "\nGenerate Nuxt UI theme configuration and save to your working directory.\n\n"));
  // This tail is shared by both headings, "Output from" and "Output summary from", so the one
  // check rules out either form when there is no previous output.
  EXPECT_THAT(first, Not(HasSubstr("previous specialist:**")));
  EXPECT_THAT(first, Not(HasSubstr("IMPLEMENTER INSTRUCTIONS")));
}

TEST(SpecialistTextTest, TheFirstBalancedObjectIsFound) {
  struct Case {
    std::string in, want;
  };
  // A brace inside a string does not count, nor does an escaped quote end the string: in {"a":"}"}
  // the first closing brace is text and the second ends the object. Of two objects the first is
  // taken, and one that never closes gives nothing.
  for (const auto& [in, want] : std::vector<Case>{
           {"Here:\n```json\n{\"a\":\"}\"}\n```", "{\"a\":\"}\"}"},
           {"x {\"a\":{\"b\":2}} y {\"c\":3}", "{\"a\":{\"b\":2}}"},
           {R"({"q":"say \"}\" twice"})", R"({"q":"say \"}\" twice"})"},
           {"no object here", ""},
           {"{\"a\":1", ""},
           {"```\n{}\n```\n", "{}"},
       }) {
    EXPECT_EQ(extractJSONFromText(in), want) << in;
  }
  // One pass: a long text that never closes takes no time to refuse.
  const std::string open(8 << 20, '{');
  // The input is 8388608 opening braces. A search that started over at each brace would need about
  // 3.5e13 steps, far beyond the limit of 10 seconds.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(extractJSONFromText(open), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Fence lines are dropped wherever they stand, with their language tag, and the lines between
  // them stay.
  EXPECT_EQ(removeMarkdownCodeBlocks("a\n  ```js\nb\n```\nc"), "a\nb\nc");
}

TEST(SpecialistTextTest, AnAnswerBecomesItsValueOrItsText) {
  struct Case {
    std::string in, want;
  };
  // The whole answer is tried as JSON first, then an object found inside it, and the quoted text
  // is what remains. "{broken}" is balanced but does not parse, so the full sentence is kept and
  // not just the braces.
  for (const auto& [in, want] : std::vector<Case>{
           {R"({"a":[1,2]})", R"({"a":[1,2]})"},
           {"42", "42"},
           {"\"done\"", "\"done\""},
           {"Done: {\"a\":1} and more", R"({"a":1})"},
           {"Done: {broken}", R"("Done: {broken}")"},
           {std::string(10001, '[') + std::string(10001, ']'), ""},
       }) {
    // An empty want marks the deeply nested case, 10001 brackets each way. Its exact text is not
    // compared; it is enough that the result is a string and not an array.
    if (want.empty()) {
      EXPECT_TRUE(nlohmann::json::parse(specialistOutputJSON(in)).is_string()) << "nested past the limit: text";
      continue;
    }
    EXPECT_EQ(specialistOutputJSON(in), want) << in;
  }
}

}  // namespace
}  // namespace rezaza::sitegenerator

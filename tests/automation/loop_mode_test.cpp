// Loop mode: its texts and expressions, the verify command (real bash in a temporary git
// repository), and whole runs over the scripted stand-in CLI: the limits, repeated failures,
// promises, the user's stop, the watchdog and what a run leaves in the transcript.
#include "automation/loop_mode.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/agent_session.h"
#include "automation/auto_handoff.h"
#include "automation/handover.h"
#include "automation/loop_verify.h"
#include "automation/automation_test_support.h"

namespace rezaza::server::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::AutomationTest;
using testing::EchoTurn;
using namespace std::chrono_literals;

// The last valid tag in a reply decides, because an agent may change its mind while writing. Tags
// and keywords match in any letter case, a hyphen or a colon may introduce the reason, and the
// reason is trimmed at its ends but keeps inner line breaks. A word that merely begins with DONE
// is no promise.
TEST(LoopTextTest, PromiseTags) {
  struct Case {
    std::string_view text, kind, reason;
  };
  for (const auto& c : {
           Case{"All green.\n<promise>DONE</promise>", "done", ""},
           Case{"<promise>blocked - need the staging credentials </promise>", "blocked", "need the staging credentials"},
           Case{"<PROMISE>Blocked:\n  two\nlines\n</promise>", "blocked", "two\nlines"},
           Case{"<promise>DONE</promise> and later <promise>BLOCKED: no access</promise>", "blocked", "no access"},
           Case{"<promise>BLOCKED: x</promise> then <promise>done</promise>", "done", ""},
           Case{"<promise>DONEISH</promise>", "", ""},
           Case{"no tag at all", "", ""},
       }) {
    // Example: "DONE" followed later by "BLOCKED: no access" yields kind "blocked" with reason "no
    // access"; in the reverse order the result is "done", and the earlier reason "x" is not
    // carried over.
    const LoopPromise p = parseLoopPromise(c.text);
    EXPECT_EQ(p.kind, c.kind) << c.text;
    EXPECT_EQ(p.reason, c.reason) << c.text;
  }
}

// Signatures let the loop notice that a check fails in the same way again although times,
// addresses or spacing differ. Different words must still give different signatures, or progress
// would be taken for a standstill.
TEST(LoopTextTest, FailureSignatures) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  for (const auto& c : {
           Case{"FAIL TestParse (1.2s)\n(exit code 1)", "FAIL   TestParse (0.9s)\n\n(exit code 1)", true},
           Case{"took 250ms at 0x7ffd3a", "took 12µs at 0xDEAD", true},
           Case{"check failed: one", "check failed: two", false},
       }) {
    EXPECT_EQ(loopFailureSignature(c.a) == loopFailureSignature(c.b), c.same) << c.a << " / " << c.b;
  }
  // "1.2s" is replaced together with its unit, the exit code 1 becomes "#", and the line break
  // collapses into a single space.
  EXPECT_EQ(loopFailureSignature("FAIL TestParse (1.2s)\n(exit code 1)"), "FAIL TestParse (#) (exit code #)");
  // The hexadecimal address is replaced as a whole. In "10x" the letter is not a time unit, so
  // only the digits go and "#x" remains.
  EXPECT_EQ(loopFailureSignature("segfault at 0x7ffd3a after 10x"), "segfault at # after #x");
  EXPECT_EQ(loopFailureSignature(" \n\t"), "");
}

TEST(LoopTextTest, TruncationKeepsAQuarterAndWholeCharacters) {
  EXPECT_EQ(truncateLoopOutput("short", 10), "short");
  const std::string ascii = std::string(200, 'a') + std::string(200, 'b');
  // Of the limit of 300, a quarter (75 bytes) goes to the head and 225 to the tail. The tail
  // covers the last 25 "a" and all 200 "b", so 400 - 300 = 100 bytes are omitted. The marker line
  // comes on top of the limit.
  EXPECT_EQ(truncateLoopOutput(ascii, 300),
            std::string(75, 'a') + "\n... (100 bytes omitted) ...\n" + std::string(25, 'a') + std::string(200, 'b'));
  // "é" is two bytes: the one across the head's end and the one across the tail's start are
  // left out whole.
  const std::string wide = "abcé" + std::string(4, 'x') + "é" + std::string(11, 'y');  // 22 bytes
  // With a limit of 16 the head gets 4 bytes and would split the first "é", so it shrinks to
  // "abc". The tail gets 12 bytes and would begin inside the second "é", so it moves on to the 11
  // "y". The count follows the real cuts: 22 - 3 - 11 = 8.
  EXPECT_EQ(truncateLoopOutput(wide, 16), "abc\n... (8 bytes omitted) ...\n" + std::string(11, 'y'));
}

TEST(LoopTextTest, RetryPromptsAreExact) {
  LoopConfig loop{.Goal = "make the parser tests pass", .VerifyCommand = "go test ./parser"};
  // This call switches on every optional part: the goal, the check with its trimmed output, the
  // contradicted claim of being done, and the warning about a second identical failure. That
  // warning announces the stop which follows at the third.
  EXPECT_EQ(buildLoopRetryPrompt(loop, 3, 10, "\n  FAIL TestParse\n", 2, true),
            "SYSTEM: LOOP MODE — autonomous iteration 3 of 10.\n\n"
            "Start by reading `.rezaza/loop-progress.md` (your notes from earlier iterations) and end by updating it: "
            "what you tried, what you learned, what is left.\n\n"
            "## Goal\nmake the parser tests pass\n\n"
            "## Verification still failing\n"
            "The check `go test ./parser` did not pass. Its output was:\n\n"
            "```\nFAIL TestParse\n```\n\n"
            "You reported the goal as done, but the check still fails — it decides, not the claim.\n\n"
            "This is the same failure as the previous iteration (2 in a row): the last approach did not work. Step "
            "back, re-read the error from the top, and try a different approach instead of repeating the same fix. "
            "Another identical failure stops the loop.\n\n"
            "Address the root cause of the failure and continue. Do NOT suppress the error, skip or weaken tests, or "
            "edit the check itself. The check re-runs automatically after your turn.\n\n"
            "If you cannot make progress without the user (missing credentials, an unclear requirement, a decision "
            "only they can make), end your reply with `<promise>BLOCKED: <reason></promise>` and the loop will stop.");
  // A goal of blanks counts as no goal, so its heading is left out. With no check to decide, the
  // agent is asked to report completion itself with a DONE promise.
  EXPECT_EQ(buildLoopRetryPrompt(LoopConfig{.Goal = "  "}, 2, 5, "", 0, false),
            "SYSTEM: LOOP MODE — autonomous iteration 2 of 5.\n\n"
            "Start by reading `.rezaza/loop-progress.md` (your notes from earlier iterations) and end by updating it: "
            "what you tried, what you learned, what is left.\n\n"
            "Continue working toward the goal. When it is fully complete, end your reply with "
            "`<promise>DONE</promise>`. If you cannot continue without the user, end with `<promise>BLOCKED: "
            "<reason></promise>`.");
}

using Guards = std::pair<std::int64_t, std::int64_t>;

TEST(LoopTextTest, MessagesAndGuards) {
  // The dumped text is compared, so the order of the keys matters as well. Unset fields are left
  // out, but the iteration is written even when it is 0.
  EXPECT_EQ(LoopMessageJson({.Type = "loop_started", .SessionID = "s", .MaxIterations = 10, .Reason = "loop started"})
                .dump(),
            R"({"type":"loop_started","session_id":"s","iteration":0,"max_iterations":10,"reason":"loop started"})");
  // A verify_passed of false is still written: a failed check must stay distinguishable from a
  // message that concerns no check.
  EXPECT_EQ(LoopMessageJson({.Type = "loop_iteration",
                             .SessionID = "s",
                             .Iteration = 2,
                             .MaxIterations = 3,
                             .Goal = "g",
                             .VerifyCommand = "make",
                             .VerifyPassed = false,
                             .VerifyOutput = "out",
                             .Reason = "verification failed, retrying"})
                .dump(),
            R"({"type":"loop_iteration","session_id":"s","iteration":2,"max_iterations":3,"goal":"g",)"
            R"("verify_command":"make","verify_passed":false,"verify_output":"out",)"
            R"("reason":"verification failed, retrying"})");
  EXPECT_EQ(loopGuards(LoopConfig{}), Guards(10, 30));
  // Zero and negative guards fall back to the defaults of 10 iterations and 30 minutes, so a loop
  // cannot be configured to run without limits.
  EXPECT_EQ(loopGuards(LoopConfig{.MaxIterations = -1, .TimeoutMinutes = 0}), Guards(10, 30));
  EXPECT_EQ(loopGuards(LoopConfig{.MaxIterations = 3, .TimeoutMinutes = 5}), Guards(3, 5));
}

// ---- The verify command ----

// The check runs in a login shell, which reads the profile of $HOME: an empty home keeps the
// machine's own profile (version managers and the like, seconds per shell under load) out.
class LoopVerifyTest : public ::testing::Test {
 protected:
  rezaza::testing::TempDir dir_;
  rezaza::testing::TempHome home_;
};

TEST_F(LoopVerifyTest, ExitStatusOutputAndEnvironment) {
  // The command inherits this process's environment. The key shows whether credentials get
  // through, and PAGER shows that the fixed values replace inherited ones.
  rezaza::testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk-test-secret");
  rezaza::testing::ScopedEnv pager("PAGER", "less");
  struct Case {
    std::string name, command;
    bool sandboxed = false;
    // Empty means the fixture's own folder, which is filled in when the case is run.
    std::string dir;
    bool passed;
    std::string output;
  };
  const std::string missing = (dir_.path() / "missing").string();
  // A failing command gets its exit code appended after its output, and -1 stands for the end by a
  // signal. "cat" must return at once because there is no input to wait for. A blank command fails
  // without any output, and a missing folder is reported as output instead of an exit code.
  const Case cases[] = {
      {"passes", "  echo ok  ", false, "", true, "ok\n"},
      {"exit 3", "echo broken; exit 3", false, "", false, "broken\n\n(exit code 3)"},
      {"both streams in order", "echo a; echo b >&2; echo c", false, "", true, "a\nb\nc\n"},
      {"no standard input", "cat; echo after", false, "", true, "after\n"},
      {"fixed variables win", "echo $CI $NO_COLOR $TERM $GIT_PAGER $PAGER", false, "", true, "1 1 dumb cat cat\n"},
      {"own folder", "pwd", false, "", true, dir_.str() + "\n"},
      {"credentials kept", "echo ${ANTHROPIC_API_KEY:-none}", false, "", true, "sk-test-secret\n"},
      {"credentials hidden when sandboxed", "echo ${ANTHROPIC_API_KEY:-none}", true, "", true, "none\n"},
      {"ended by a signal", "echo x; kill -9 $$", false, "", false, "x\n\n(exit code -1)"},
      {"blank", " \n ", false, "", false, ""},
      {"folder missing", "true", false, missing, false, "\n(chdir " + missing + ": no such file or directory)"},
  };
  for (const auto& c : cases) {
    const LoopVerifyResult r = RunLoopVerify(
        {.command = c.command, .dir = c.dir.empty() ? dir_.str() : c.dir, .sandboxed = c.sandboxed});
    EXPECT_EQ(r.passed, c.passed) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

// Killing the shell alone would leave its background children running, so the test watches the
// process ID of such a child and not that of the shell.
TEST_F(LoopVerifyTest, TimeLimitKillsTheWholeGroup) {
  auto clock = std::make_shared<testing::FakeAutomationClock>();
  const auto pid_file = dir_.path() / "pid";
  // RunLoopVerify blocks until the command ends or the time limit strikes, so it runs on another
  // thread while this one moves the fake clock.
  auto run = std::async(std::launch::async, [&] {
    // "$!" is the process ID of the background sleep, and "wait" keeps the shell itself alive
    // until the limit.
    return RunLoopVerify({.command = "sleep 300 & echo $! > pid; echo started; wait", .dir = dir_.str(), .clock = clock});
  });
  // The clock may be moved only once the limit is being waited for; otherwise the advance could
  // come before there is a timer to expire.
  ASSERT_TRUE(clock->WaitForSleeper(kVerifyTimeout));
  ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::exists(pid_file); }));
  long pid = 0;
  // The shell creates the file before it writes the number, so the file may exist and still be
  // empty. Reading is repeated until a positive process ID appears.
  ASSERT_TRUE(testing::Eventually([&] {
    std::ifstream(pid_file) >> pid;
    return pid > 0;
  }));
  EXPECT_TRUE(testing::ProcessAlive(pid));
  clock->Advance(kVerifyTimeout);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  const LoopVerifyResult r = run.get();
  EXPECT_FALSE(r.passed);
  // Output produced before the limit is kept, and the timeout text takes the place of an exit
  // code.
  EXPECT_EQ(r.output, "started\n\n... (verify command timed out after 3m0s)");
  EXPECT_TRUE(testing::Eventually([&] { return !testing::ProcessAlive(pid); })) << "no child left";
}

// ---- Whole runs ----

class LoopRunTest : public AutomationTest {
 protected:
  void SetUp() override {
    AutomationTest::SetUp();
    loop_ = std::make_unique<LoopMode>(*manager_, clock_);
    // The hooks connect the loop to the manager: from here on, prompts sent through the manager
    // drive the runs.
    manager_->SetAutomationHooks(loop_->Hooks());
  }
  void StopAutomations() override {
    // The check for null covers a SetUp that ended before the loop was created.
    if (loop_) loop_->Close();
  }

  // The mode "loop" is what makes the session take part; a configuration left empty runs on the
  // default guards, 10 iterations and 30 minutes.
  std::shared_ptr<AgentSession> LoopSession(LoopConfig loop) {
    SessionOptions o;
    o.Mode = "loop";
    o.Loop = std::move(loop);
    return NewSession(o);
  }

  // A verify command that fails with the word for the number of its run ("one", "two", ...).
  static constexpr std::string_view kCountingFailure =
      "n=$(cat .runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > .runs; w=(zero one two three four five); "
      "echo \"check failed: ${w[$n]}\"; exit 1";

  std::unique_ptr<LoopMode> loop_;
};

TEST_F(LoopRunTest, MaxIterationsWithAFailingCheck) {
  // One scripted turn answers the user's prompt, and the other two answer the retry prompts.
  Script(EchoTurn("working on it") + EchoTurn("tried again") + EchoTurn("and again"));
  // The check fails with another word each time, so the stop for repeated failures does not strike
  // and the run really reaches its maximum of 3.
  auto s = LoopSession({.Goal = "tests pass", .VerifyCommand = std::string(kCountingFailure), .MaxIterations = 3});
  RZ_ASSERT_OK(manager_->SendPrompt(s->ID, "make the tests pass"));
  ASSERT_TRUE(WaitForLoopMessage(s->ID, "loop_failed"));
  // Each step reads as type, iteration and reason. The third failure yields loop_failed directly,
  // with no loop_iteration before it, since no retry follows.
  EXPECT_THAT(LoopSteps(s->ID),
              ElementsAre("loop_started 0 loop started", "loop_verifying 1 verifying",
                          "loop_iteration 1 verification failed, retrying", "loop_verifying 2 verifying",
                          "loop_iteration 2 verification failed, retrying", "loop_verifying 3 verifying",
                          "loop_failed 3 reached max iterations (3) without passing verification"));
  // The indexes follow the steps above: 2 is the first failed check and 6 the final message.
  const auto sent = Sent(s->ID, "loop_");
  EXPECT_EQ(sent[2]["verify_output"], "check failed: one\n\n(exit code 1)");
  EXPECT_EQ(sent[2]["verify_passed"], false);
  EXPECT_EQ(sent[6]["verify_output"], "check failed: three\n\n(exit code 1)");
  for (const auto& v : sent) {
    EXPECT_EQ(v["max_iterations"], 3);
    EXPECT_EQ(v["goal"], "tests pass");
    EXPECT_EQ(v["verify_command"], kCountingFailure);
  }
  // The retry prompts reached the agent but were neither stored nor counted.
  ASSERT_TRUE(WaitFor([&] { return Status(s) == "idle"; }));
  const auto prompts = Prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0], "make the tests pass");
  EXPECT_THAT(prompts[1], ::testing::StartsWith("SYSTEM: LOOP MODE — autonomous iteration 2 of 3.\n\n"));
  // The prompt for iteration 3 carries the output of the second check, the one that has just
  // failed.
  EXPECT_THAT(prompts[2], HasSubstr("```\ncheck failed: two\n\n(exit code 1)\n```"));
  EXPECT_THAT(Rows(s->ID), ElementsAre("1 user make the tests pass", "2 assistant working on it",
                                       "3 assistant tried again", "4 assistant and again"));
  EXPECT_EQ(s->MessageCount, 4);
}

TEST_F(LoopRunTest, TheSameFailureThreeTimesStopsTheRun) {
  // Only the timing differs; the first reply claims the goal is done.
  Script(EchoTurn("Fixed it. <promise>DONE</promise>") + EchoTurn("retrying") + EchoTurn("retrying"));
  // The times 1.2, 0.9 and 1.4 all turn into the same signature, so three different outputs count
  // as one failure repeated. MaxIterations is unset, which leaves the limit at 10 and makes the
  // lack of progress the reason for the stop.
  const std::string check =
      "n=$(cat .runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > .runs; t=(x 1.2 0.9 1.4); "
      "echo \"FAIL TestParse (${t[$n]}s)\"; exit 1";
  auto s = LoopSession({.VerifyCommand = check});
  RZ_ASSERT_OK(manager_->SendPrompt(s->ID, "fix the parser"));
  ASSERT_TRUE(WaitForLoopMessage(s->ID, "loop_failed"));
  EXPECT_THAT(LoopSteps(s->ID),
              ElementsAre("loop_started 0 loop started", "loop_verifying 1 verifying",
                          "loop_iteration 1 verification failed, retrying", "loop_verifying 2 verifying",
                          "loop_iteration 2 verification failed, retrying", "loop_verifying 3 verifying",
                          "loop_failed 3 no progress: the check failed the same way 3 iterations in a row"));
  EXPECT_EQ(Sent(s->ID, "loop_failed")[0]["verify_output"], "FAIL TestParse (1.4s)\n\n(exit code 1)");
  ASSERT_TRUE(WaitFor([&] { return Prompts().size() == 3; }));
  const auto prompts = Prompts();
  // A DONE promise does not end a run that has a check: the check still ran, and its failure is
  // held against the claim.
  EXPECT_THAT(prompts[1], HasSubstr("You reported the goal as done, but the check still fails"));
  // The first failure has no predecessor, so the repetition warning appears only from the second
  // one on.
  EXPECT_THAT(prompts[1], Not(HasSubstr("same failure as the previous iteration")));
  EXPECT_THAT(prompts[2], HasSubstr("This is the same failure as the previous iteration (2 in a row)"));
  // The claim belongs to a single turn. The second reply promised nothing, so the third prompt
  // does not mention it.
  EXPECT_THAT(prompts[2], Not(HasSubstr("You reported the goal as done")));
}

TEST_F(LoopRunTest, PromisesEndTheRun) {
  struct Case {
    std::string name, reply, verify;
    std::vector<std::string> steps;
  };
  // A BLOCKED promise ends the run before its check is started, so that case has no loop_verifying
  // step. DONE is enough when there is no check, and a passing check is enough without a promise.
  const Case cases[] = {
      {"blocked, lower case with a hyphen, after an earlier DONE",
       "<promise>DONE</promise> no wait <promise>blocked - need the staging credentials</promise>",
       "exit 1",
       {"loop_started 0 loop started", "loop_stopped 1 the agent is blocked: need the staging credentials"}},
      {"done without a check", "All green. <promise>DONE</promise>", "",
       {"loop_started 0 loop started", "loop_completed 1 the agent reported the goal is done"}},
      {"the check passes", "done?", "echo all 12 tests passed",
       {"loop_started 0 loop started", "loop_verifying 1 verifying", "loop_completed 1 verification passed"}},
  };
  for (const auto& c : cases) {
    Script(EchoTurn(c.reply));
    auto s = LoopSession({.VerifyCommand = c.verify});
    RZ_ASSERT_OK(manager_->SendPrompt(s->ID, "go"));
    // The cases end with different message types, so the test waits for the number of steps
    // instead of a particular type.
    ASSERT_TRUE(WaitFor([&] { return LoopSteps(s->ID).size() == c.steps.size(); })) << c.name;
    EXPECT_EQ(LoopSteps(s->ID), c.steps) << c.name;
    const auto last = Sent(s->ID, "loop_").back();
    if (c.name == "the check passes") {
      EXPECT_EQ(last["verify_output"], "all 12 tests passed\n");
      EXPECT_EQ(last["verify_passed"], true);
    }
    // The ended run's watchdog no longer holds a task for the run's time limit.
    EXPECT_TRUE(clock_->WaitForNoSleeper(std::chrono::minutes(30), 2s)) << c.name;
    RZ_ASSERT_OK(manager_->EndSession(s->ID));
  }
}

TEST_F(LoopRunTest, StopLoopLeavesTheTurnRunningAndIgnoresItsEnd) {
  // The pause in the second turn leaves time for the stop to arrive while that turn is still
  // running.
  Script(EchoTurn("first") + "echo\nsleep 1500\n" + testing::AssistantReply("second") +
         std::string(testing::kTurnResult));
  auto s = LoopSession({.VerifyCommand = "exit 1"});
  RZ_ASSERT_OK(manager_->SendPrompt(s->ID, "go"));
  ASSERT_TRUE(WaitFor([&] { return Prompts().size() == 2; })) << "the retry prompt reached the agent";
  RZ_ASSERT_OK(manager_->StopLoop(s->ID));
  EXPECT_EQ(Status(s), "processing") << "the turn goes on";
  // Three rows are the user's prompt and both replies, which shows that the second turn finished
  // normally after the stop.
  ASSERT_TRUE(WaitFor([&] { return Rows(s->ID).size() == 3; }));
  ASSERT_TRUE(WaitFor([&] { return Status(s) == "idle"; }));
  std::this_thread::sleep_for(300ms);  // the end of the turn has been looked at
  // The check would fail again after the second turn, so a missing "loop_verifying 2" proves that
  // the end of that turn was ignored.
  EXPECT_THAT(LoopSteps(s->ID),
              ElementsAre("loop_started 0 loop started", "loop_verifying 1 verifying",
                          "loop_iteration 1 verification failed, retrying", "loop_stopped 1 stopped by user"));
  // The user's stop says nothing about a check, so the field is absent and not false.
  EXPECT_FALSE(Sent(s->ID, "loop_stopped")[0].contains("verify_passed"));
  // A second stop says nothing; an unknown session is an error.
  RZ_ASSERT_OK(manager_->StopLoop(s->ID));
  EXPECT_EQ(Sent(s->ID, "loop_stopped").size(), 1u);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager_->StopLoop("missing"));
  EXPECT_EQ(err.message(), "session not found: missing");
}

TEST_F(LoopRunTest, WatchdogInterruptsARunningTurn) {
  Script("echo\n");  // the turn never ends
  auto s = LoopSession({.VerifyCommand = "exit 1"});
  RZ_ASSERT_OK(manager_->SendPrompt(s->ID, "go"));
  ASSERT_TRUE(WaitFor([&] { return Prompts().size() == 1; }));
  ASSERT_TRUE(clock_->WaitForSleeper(std::chrono::minutes(30)));
  // One minute before the default limit of 30 nothing may happen. The short real pause gives a
  // watchdog that fired too early time to show itself.
  clock_->Advance(std::chrono::minutes(29));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Sent(s->ID, "loop_").empty());
  clock_->Advance(std::chrono::minutes(1));
  ASSERT_TRUE(WaitForLoopMessage(s->ID, "loop_failed"));
  // There is no loop_started here: it is announced when the first turn has ended, and this turn
  // never did. For the same reason the iteration is 0.
  EXPECT_THAT(LoopSteps(s->ID), ElementsAre("loop_failed 0 timeout after 30 min"));
  EXPECT_EQ(Sent(s->ID, "loop_failed")[0]["verify_passed"], false);
  ASSERT_TRUE(WaitFor([&] { return Status(s) == "idle"; }));
  EXPECT_EQ(s->GetClient(), nullptr) << "the turn's CLI was closed";
  EXPECT_THAT(Rows(s->ID), ElementsAre("1 user go", "2 system ⚠️ Session interrupted by user"));
}

TEST_F(LoopRunTest, AnAgentErrorStopsTheRunOnce) {
  auto s = LoopSession({.VerifyCommand = "exit 1", .MaxIterations = 4});
  const std::string error = std::string(200, 'a') + std::string(200, 'b');
  // The hook is called directly with an error, so no agent is needed. The text has 400 bytes and
  // is shortened to 300 like the output of a check: 75 at the head and 225 at the tail.
  loop_->loopAfterTurn(s, error);
  // The run has already ended, so a second error must not produce a second loop_failed.
  loop_->loopAfterTurn(s, "again");
  EXPECT_THAT(LoopSteps(s->ID), ElementsAre("loop_failed 0 the agent hit an error: " + std::string(75, 'a') +
                                            "\n... (100 bytes omitted) ...\n" + std::string(25, 'a') +
                                            std::string(200, 'b')));
  EXPECT_EQ(Sent(s->ID)[0]["max_iterations"], 4);
  // Outside loop mode nothing happens.
  auto plain = NewSession({});
  loop_->loopAfterTurn(plain, "boom");
  EXPECT_TRUE(Sent(plain->ID).empty());
}

// Without a check or a promise nothing can confirm the goal, so reaching the maximum counts as
// completion and not as failure. The steps keep the wording of a failed verification between the
// iterations.
TEST_F(LoopRunTest, WithoutACheckTheRunCompletesAtTheMaximum) {
  Script(EchoTurn("step") + EchoTurn("step"));
  auto s = LoopSession({.Goal = "write docs", .MaxIterations = 2});
  RZ_ASSERT_OK(manager_->SendPrompt(s->ID, "go"));
  ASSERT_TRUE(WaitForLoopMessage(s->ID, "loop_completed"));
  EXPECT_THAT(LoopSteps(s->ID), ElementsAre("loop_started 0 loop started", "loop_verifying 1 verifying",
                                            "loop_iteration 1 verification failed, retrying",
                                            "loop_verifying 2 verifying", "loop_completed 2 completed 2 iterations"));
  // The closing message reports verify_passed as true although no command was run.
  EXPECT_EQ(Sent(s->ID, "loop_completed")[0]["verify_passed"], true);
  ASSERT_TRUE(WaitFor([&] { return Prompts().size() == 2; }));
  // The goal is followed directly by the request to continue; no section about a failing check
  // comes between them.
  EXPECT_THAT(Prompts()[1], HasSubstr("## Goal\nwrite docs\n\nContinue working toward the goal."));
}

}  // namespace
}  // namespace rezaza::server::agents

// Automatic hand-off: its fixed texts, the end-of-turn check (threshold, once per live
// session, deadline, chain depth), and a whole hand-off over the scripted stand-in CLI: the
// continuation's prompt, options and owner, the source's end and notifications, and no CLI of
// the source left running.
#include "automation/auto_handoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_text.h"
#include "automation/automation_clock.h"
#include "engine/agent_session.h"
#include "automation/automation_test_support.h"
#include "automation/handover.h"
#include "automation/loop_mode.h"

namespace rezaza::server::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using testing::AutomationTest;
using testing::EchoTurn;
using namespace std::chrono_literals;

// Pins the texts exactly, because the agents act on their wording and layout. The size counts
// bytes, so the dash in the closing sentence adds three, and an edit that changes the length must
// change the number here as well.
TEST(AutoHandoffTextTest, SummaryRequestAndContinuationPrompt) {
  EXPECT_EQ(kAutoHandoffSummaryRequest.size(), 1012u);
  EXPECT_THAT(std::string(kAutoHandoffSummaryRequest), StartsWith("SYSTEM: AUTO-HANDOFF TRIGGERED. This session"));
  EXPECT_THAT(std::string(kAutoHandoffSummaryRequest), EndsWith("DETAILED — the next agent has no other context."));

  // The source id is cut to its first eight characters. The time and context texts bring their own
  // leading line breaks, so the builder can append them directly and an empty one leaves no gap.
  EXPECT_EQ(buildContinuationPrompt({.depth = 1,
                                     .max_depth = 10,
                                     .source_id = "3f2a9c1e-0000-4000-8000-000000000001",
                                     .message_count = 50,
                                     .remaining = 9,
                                     .time_text = "\nTime remaining: 50m0s (deadline: 17:30)",
                                     .context_text = autoHandoffContextText("Build the parser", "Done: lexer.")}),
            "# Auto-Handoff Continuation (chain 1/10)\n\n"
            "This session was automatically created because the previous session (3f2a9c1e) reached its message "
            "limit (50 messages).\n"
            "You have 9 remaining auto-handoffs before the chain stops.\n"
            "Time remaining: 50m0s (deadline: 17:30)\n\n"
            "## Instructions\n"
            "- Review the conversation context below to understand what was being worked on\n"
            "- Continue the task from where it left off\n"
            "- If the task appears to be complete, summarize what was accomplished and stop\n"
            "- Do NOT restart the task from scratch\n\n"
            "## Original Task:\nBuild the parser\n\n"
            "## Previous Agent's Handoff Summary:\nDone: lexer.");
  // Without a task or a summary there is no section at all; with only a summary, the task heading
  // is left out as well.
  EXPECT_EQ(autoHandoffContextText("", ""), "");
  EXPECT_EQ(autoHandoffContextText("", "s"), "\n\n## Previous Agent's Handoff Summary:\ns");
}

// The time left is rounded to whole minutes: 49m50s gives 50m0s, 1h5m29s gives 1h5m0s, and 40
// seconds past the deadline gives -1m0s. The time of day is printed in the deadline's own offset,
// so 17:30+02:00 stays 17:30. A deadline that cannot be parsed gives no text.
TEST(AutoHandoffTextTest, TimeRemaining) {
  constexpr std::string_view kDeadline = "2026-12-16T17:30:00+02:00";
  const base::Time deadline = *base::ParseRFC3339(kDeadline);
  struct Case {
    std::string_view deadline;
    base::Duration before;  // now is this long before the deadline
    std::string_view want;
  };
  for (const auto& c : {
           Case{kDeadline, std::chrono::minutes(49) + std::chrono::seconds(50), "\nTime remaining: 50m0s (deadline: 17:30)"},
           Case{kDeadline, std::chrono::minutes(65) + std::chrono::seconds(29), "\nTime remaining: 1h5m0s (deadline: 17:30)"},
           Case{kDeadline, -std::chrono::seconds(40), "\nTime remaining: -1m0s (deadline: 17:30)"},
           Case{"2026-12-16T08:05:00Z", std::chrono::minutes(5), "\nTime remaining: 5m0s (deadline: 08:05)"},
           Case{"half past five", std::chrono::minutes(5), ""},
           Case{"", std::chrono::minutes(5), ""},
       }) {
    // The empty and the unparseable deadline cannot be turned into a time, so these two cases
    // borrow the fixed one just to have a "now".
    const base::Time at = c.deadline.empty() || c.deadline == "half past five" ? deadline : *base::ParseRFC3339(c.deadline);
    // Adding the negated span puts "now" before the deadline; the case of -40 seconds therefore
    // lands 40 seconds after it.
    EXPECT_EQ(autoHandoffTimeText(c.deadline, at.Add(-c.before)), c.want) << c.deadline;
  }
}

TEST(AutoHandoffTextTest, TextContentAndCuts) {
  struct Case {
    std::string_view content, want;
  };
  // The texts of an array's parts are joined by line breaks. Empty ones are skipped, and a part
  // needs no type to count. An array of parts without text gives nothing, while content that is
  // broken JSON, or an array of plain numbers, comes back unchanged.
  for (const auto& c : {
           Case{"", ""},
           Case{R"([{"type":"text","text":"a"},{"type":"image"},{"text":""},{"text":"b"}])", "a\nb"},
           Case{R"([{"type":"image"}])", ""},
           Case{"[1, 2]", "[1, 2]"},
           Case{"[not json", "[not json"},
           Case{R"({"text":"hi"})", "hi"},
           Case{R"({"text":5})", ""},
           Case{"{not json", "{not json"},
           Case{"plain words", "plain words"},
       }) {
    EXPECT_EQ(extractTextContent(c.content), c.want) << c.content;
  }
  struct Cut {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // The limit counts bytes of the text kept, and the three dots come on top of it: "abcd" cut at 3
  // becomes six bytes. In "a€b" byte 3 falls inside the euro sign, so the cut moves back to just
  // after the "a". "ab€" is exactly five bytes and stays whole.
  for (const auto& c : {
           Cut{"abc", 3, "abc"},
           Cut{"abcd", 3, "abc..."},
           Cut{"abé", 3, "ab..."},             // "é" is two bytes: never cut in half
           Cut{"a€b", 3, "a..."},              // "€" is three
           Cut{"ab€", 5, "ab€"},
       }) {
    EXPECT_EQ(cutWithEllipsis(c.text, c.limit), c.want) << c.text;
  }
}

// Runs the hand-off against a real session manager. A test either lets the whole hand-off happen
// or calls RecordStarts first, to look at the check's decision alone.
class AutoHandoffTest : public AutomationTest {
 protected:
  // The base set-up comes first because it provides the manager, repository and clock used here.
  // The hand-off keeps working through the handovers, so these are built before it.
  void SetUp() override {
    AutomationTest::SetUp();
    handovers_ = std::make_unique<Handovers>(*manager_, repo_->Handover,
                                             [this](const std::string& id, const std::string& prompt) {
                                               // Runs after the new session exists but before its
                                               // prompt is sent, so a test can change the
                                               // conditions that the continuation's first turn will
                                               // meet.
                                               if (before_continuation_) before_continuation_();
                                               return manager_->SendPrompt(id, prompt, std::nullopt);
                                             });
    handoff_ = std::make_unique<AutoHandoff>(*manager_, *handovers_, clock_);
    loop_ = std::make_unique<LoopMode>(*manager_, clock_);
    // Starts from the loop mode's hooks and sets only the hand-off check, so that both automations
    // act on the same sessions, as the loop test needs.
    AutomationHooks hooks = loop_->Hooks();
    hooks.checkAutoHandoff = [this](const std::shared_ptr<AgentSession>& s) { (void)handoff_->checkAutoHandoff(s); };
    manager_->SetAutomationHooks(hooks);
  }
  // The hand-off is closed before the handovers it uses. The null checks cover a set-up that ended
  // before everything was built.
  void StopAutomations() override {
    if (handoff_) handoff_->Close();
    if (loop_) loop_->Close();
    if (handovers_) handovers_->Close();
  }

  // Replaces the real starter with one that only notes the call: no summary is asked for and no
  // continuation is created. The whole record is copied too, so a test can see which options the
  // starter was given.
  void RecordStarts() {
    handoff_->SetStarterForTesting([this](std::int64_t threshold, std::int64_t depth, const Session& source) {
      std::lock_guard lock(mu_);
      starts_.push_back(fmt::format("{} threshold={} depth={}", source.ID, threshold, depth));
      started_records_.push_back(source);
    });
  }
  // Reaches a threshold without running any turns. The count belongs to a live session, so it is
  // changed under the manager's write lock.
  void SetCount(const std::shared_ptr<AgentSession>& s, std::int64_t count) {
    SessionManagerTestAccess::WithWriteLock(*manager_, [&] { s->MessageCount = count; });
  }

  std::function<void()> before_continuation_;
  std::unique_ptr<Handovers> handovers_;
  std::unique_ptr<AutoHandoff> handoff_;
  std::unique_ptr<LoopMode> loop_;
  std::vector<std::string> starts_;
  std::vector<Session> started_records_;
};

// The threshold is inclusive: with 50 set, a count of 49 is too early and 50 starts the hand-off.
// After that the session is marked, and higher counts such as 51 or 80 do not start a second one.
TEST_F(AutoHandoffTest, TheCheckTriggersOncePerLiveSession) {
  RecordStarts();
  auto s = NewSession({.AutoHandoffAfterMessages = 50});
  struct Step {
    std::int64_t count;
    AutoHandoffCheck want;
  };
  for (const auto& step : {Step{49, AutoHandoffCheck::kNotYet}, Step{50, AutoHandoffCheck::kStarted},
                           Step{51, AutoHandoffCheck::kAlreadyTriggered}, Step{80, AutoHandoffCheck::kAlreadyTriggered}}) {
    SetCount(s, step.count);
    EXPECT_EQ(handoff_->checkAutoHandoff(s), step.want) << step.count;
  }
  EXPECT_THAT(starts_, ElementsAre(s->ID + " threshold=50 depth=0"));

  // A threshold of zero or below turns the feature off, however many messages there are.
  for (std::int64_t off : {0, -3}) {
    auto plain = NewSession({.AutoHandoffAfterMessages = off});
    SetCount(plain, 500);
    EXPECT_EQ(handoff_->checkAutoHandoff(plain), AutoHandoffCheck::kOff);
  }
}

TEST_F(AutoHandoffTest, ChainDepthAndDeadlineBlock) {
  RecordStarts();
  struct Case {
    std::string name;
    SessionOptions options;
    base::Duration age;  // of the session when its threshold is reached
    AutoHandoffCheck want;
  };
  // A session may hand off while its depth is below the maximum, so 9 of 10 starts and 10 of 10 is
  // blocked; an unset maximum also blocks at 10. Minutes count from the session's creation. The
  // largest possible number of minutes must not overflow into a deadline in the past, and a
  // deadline that is no time sets no limit.
  const Case cases[] = {
      {"depth 9 of 10", {.AutoHandoffAfterMessages = 5, .AutoHandoffMaxChainDepth = 10, .AutoHandoffChainDepth = 9},
       std::chrono::minutes(1), AutoHandoffCheck::kStarted},
      {"depth 10 of 10", {.AutoHandoffAfterMessages = 5, .AutoHandoffMaxChainDepth = 10, .AutoHandoffChainDepth = 10},
       std::chrono::minutes(1), AutoHandoffCheck::kBlockedDepth},
      {"depth 10 of the default", {.AutoHandoffAfterMessages = 5, .AutoHandoffChainDepth = 10}, std::chrono::minutes(1),
       AutoHandoffCheck::kBlockedDepth},
      {"30 minutes, reached after 31", {.AutoHandoffAfterMessages = 5, .AutoHandoffMaxMinutes = 30},
       std::chrono::minutes(31), AutoHandoffCheck::kBlockedDeadline},
      {"60 minutes, reached after 10", {.AutoHandoffAfterMessages = 5, .AutoHandoffMaxMinutes = 60},
       std::chrono::minutes(10), AutoHandoffCheck::kStarted},
      {"a maximum of minutes past any clock", {.AutoHandoffAfterMessages = 5, .AutoHandoffMaxMinutes = INT64_MAX},
       std::chrono::minutes(10), AutoHandoffCheck::kStarted},
      {"a deadline that is no time", {.AutoHandoffAfterMessages = 5, .AutoHandoffDeadline = "soon"},
       std::chrono::minutes(10), AutoHandoffCheck::kStarted},
  };
  for (const auto& c : cases) {
    // Each case needs a new session, because a session is checked through to a decision only once.
    auto s = NewSession(c.options);
    SetCount(s, 5);
    // The time is set from this session's own creation, so its age is exact however long the
    // earlier cases took.
    clock_->Set(s->CreatedAt.Add(c.age));
    EXPECT_EQ(handoff_->checkAutoHandoff(s), c.want) << c.name;
    EXPECT_TRUE(s->auto_handoff_triggered) << c.name << ": a blocked session is not looked at again";
    if (c.options.AutoHandoffMaxMinutes) {
      // The computed deadline is kept with the session's stored options.
      const std::string want = base::FormatRFC3339(s->CreatedAt.Add(AutomationMinutes(*c.options.AutoHandoffMaxMinutes)));
      RZ_ASSERT_OK_AND_ASSIGN(auto row, store_->GetSession(s->ID));
      EXPECT_THAT(row.OptionsJSON, ::testing::HasSubstr("\"auto_handoff_deadline\":\"" + want + "\"")) << c.name;
      // The starter must already see the computed deadline, since the continuation inherits it
      // from this record. A blocked case adds no record, and back() would then belong to an
      // earlier case.
      if (c.want == AutoHandoffCheck::kStarted) {
        EXPECT_EQ(started_records_.back().Options.AutoHandoffDeadline, std::optional<std::string>(want));
      }
    }
  }
  // Four of the seven cases expect a start; the blocked ones must not have called the starter.
  EXPECT_EQ(starts_.size(), 4u);
}

// With a threshold of 1 the first turn is already enough for a hand-off, so only the loop mode can
// be what prevents it.
TEST_F(AutoHandoffTest, ALoopSessionNeverHandsOff) {
  RecordStarts();
  Script(EchoTurn("done"));
  SessionOptions o{.AutoHandoffAfterMessages = 1};
  o.Mode = "loop";
  // The shell command "true" succeeds at once, which lets the loop complete after its first
  // verification.
  o.Loop = LoopConfig{.VerifyCommand = "true"};
  auto s = NewSession(o);
  RZ_ASSERT_OK(manager_->SendPrompt(s->ID, "go"));
  // The checks below expect that nothing happened, so they have to wait until the loop is over;
  // before that they would pass without proving anything.
  ASSERT_TRUE(WaitForLoopMessage(s->ID, "loop_completed"));
  EXPECT_TRUE(starts_.empty());
  EXPECT_FALSE(s->auto_handoff_triggered);
}

TEST_F(AutoHandoffTest, HandsOffToAContinuationThatCarriesTheChain) {
  clock_->real_step = 200ms;
  const auto marks = home_.path() / "clis";
  // Longer than the 10000 bytes of summary that fit into the continuation's prompt, so that the
  // cut shows.
  const std::string summary(12000, 'S');
  // Every CLI started from this script leaves its process id in the marks file, which is read at
  // the end of the test.
  Script("mark " + marks.string() + "\n" + EchoTurn(summary));
  // The prompt and its reply make two messages, so the first turn already reaches the threshold.
  SessionOptions o{.AutoHandoffAfterMessages = 2, .AutoHandoffMaxMinutes = 60};
  o.DangerouslySkipPermissions = true;
  auto source = NewSession(o);
  RZ_ASSERT_OK(pool().Exec("INSERT INTO users (username, id) VALUES ('alice', 'u-alice')"));
  RZ_ASSERT_OK(manager_->SetSessionOwner(source->ID, std::string("alice")));
  const base::Time deadline = source->CreatedAt.Add(std::chrono::minutes(60));
  // Ten of the sixty minutes are used up, which leaves the 50m0s expected in the continuation's
  // prompt.
  clock_->Set(source->CreatedAt.Add(std::chrono::minutes(10)));
  // By the time the continuation's own first turn ends, the chain's deadline has passed.
  before_continuation_ = [&] { clock_->Set(deadline.Add(std::chrono::minutes(1))); };

  RZ_ASSERT_OK(manager_->SendPrompt(source->ID, "Build the parser"));
  ASSERT_TRUE(WaitFor([&] { return !Sent(source->ID, "auto_handoff").empty(); }, 40s));

  // The source's connections hear of the accepted handover, then of the hand-off.
  std::vector<std::string> types;
  for (const auto& v : Sent(source->ID)) types.push_back(v["type"]);
  EXPECT_THAT(types, ElementsAre("handover_accepted", "auto_handoff"));
  const auto accepted = Sent(source->ID, "handover_accepted")[0];
  const std::string target = accepted["session_id"];
  // Compared as text, so the order of the fields counts as well as their values.
  EXPECT_EQ(Sent(source->ID, "auto_handoff")[0].dump(),
            fmt::format(R"({{"type":"auto_handoff","source_session_id":"{}","target_session_id":"{}",)"
                        R"("reason":"Message count 2 reached threshold 2","message_count":2,"threshold":2}})",
                        source->ID, target));
  EXPECT_TRUE(Sent(target).empty()) << "the continuation's connections get neither";

  // The continuation: its place in the chain, the shared deadline, permissions and owner.
  RZ_ASSERT_OK_AND_ASSIGN(auto cont, manager_->GetSessionRecord(target));
  EXPECT_EQ(cont.Options.AutoHandoffChainDepth, std::optional<std::int64_t>(1));
  // The chain keeps the deadline of its first session. Counting the 60 minutes anew from the
  // continuation's creation would give every link another hour.
  EXPECT_EQ(cont.Options.AutoHandoffDeadline, std::optional<std::string>(base::FormatRFC3339(deadline)));
  EXPECT_EQ(cont.Options.AutoHandoffMaxMinutes, std::optional<std::int64_t>(60));
  EXPECT_EQ(cont.Options.DangerouslySkipPermissions, std::optional<bool>(true));
  EXPECT_EQ(cont.ParentSessionID, source->ID);
  EXPECT_EQ(cont.ContextSummary,
            "Auto-handoff: session reached 2 messages (threshold: 2). Continue working on the same task.");
  // The owner is carried over as the username, not as the user's id "u-alice".
  EXPECT_EQ(cont.OwnerUserID, std::optional<std::string>("alice"));

  // Its first prompt, started at once.
  ASSERT_TRUE(WaitFor([&] { return !Rows(target).empty(); }));
  RZ_ASSERT_OK_AND_ASSIGN(auto first, store_->GetMessages(target, 1, 0));
  const std::string prompt = first.first[0].Content;
  // The deadline depends on when the test runs, so the expected hour and minute are computed
  // instead of written out.
  const base::CivilTime at = deadline.Civil();
  EXPECT_THAT(prompt, StartsWith(fmt::format(
                          "# Auto-Handoff Continuation (chain 1/10)\n\nThis session was automatically created because "
                          "the previous session ({}) reached its message limit (2 messages).\nYou have 9 remaining "
                          "auto-handoffs before the chain stops.\nTime remaining: 50m0s (deadline: {:02d}:{:02d})\n\n"
                          "## Instructions\n",
                          source->ID.substr(0, 8), at.hour, at.minute)));
  // Of the 12000 bytes of summary, 10000 are kept and the dots mark the cut.
  EXPECT_THAT(prompt, EndsWith("- Do NOT restart the task from scratch\n\n## Original Task:\nBuild the parser\n\n"
                               "## Previous Agent's Handoff Summary:\n" +
                               std::string(10000, 'S') + "..."));

  // The source: asked for its summary, then ended and out of the live table.
  const auto rows = Rows(source->ID);
  // The five rows are the first prompt and its reply, the interrupt notice, the summary request
  // and its answer.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2], "3 system ⚠️ Session interrupted by user");
  EXPECT_EQ(rows[3], "4 user " + std::string(kAutoHandoffSummaryRequest));
  // The source is gone from the live sessions, but its stored row remains and says that it ended.
  EXPECT_FALSE(manager_->GetSession(source->ID).ok());
  RZ_ASSERT_OK_AND_ASSIGN(auto stored, store_->GetSession(source->ID));
  EXPECT_EQ(stored.Status, "ended");

  // The continuation's own check ran and found the chain's deadline passed.
  auto live = manager_->GetSession(target);
  ASSERT_TRUE(live.ok());
  // The flag is set at the end of the continuation's turn, on another thread, so it is polled
  // under its mutex. It is also set when the check blocks, so the flag alone does not tell whether
  // a hand-off started.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock((*live)->auto_handoff_mu);
    return (*live)->auto_handoff_triggered;
  }));
  // Gives a wrongly started second hand-off some real time to show itself before the next line
  // expects none.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Sent(target, "auto_handoff").empty());

  // Three CLIs ran: the source's turn, its summary, the continuation. Only the last is left.
  std::vector<long> pids;
  std::ifstream in(marks);
  for (long pid; in >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 3u);
  // Processes may take a moment to exit, so this polls instead of looking once.
  EXPECT_TRUE(testing::Eventually([&] { return !testing::ProcessAlive(pids[0]) && !testing::ProcessAlive(pids[1]); }))
      << "no CLI of the source is left";
  EXPECT_TRUE(testing::ProcessAlive(pids[2]));
}

TEST_F(AutoHandoffTest, ASourceThatCannotBeAskedIsHandedOffWithWhatIsStored) {
  Script(EchoTurn("continuing"));
  // A session that is no longer live: neither the interrupt nor the summary request can reach
  // it, so the continuation starts from its stored messages.
  const std::string id = AddSession("idle", R"({"auto_handoff_after_messages":2,"auto_handoff_max_chain_depth":1})");
  // One message is stored as a JSON list of parts and the other as plain words; both must reach
  // the prompt as plain text.
  RZ_ASSERT_OK(store_->SaveMessage(Message(id, 1, "user", R"([{"type":"text","text":"Build the parser"}])")));
  RZ_ASSERT_OK(store_->SaveMessage(Message(id, 2, "assistant", "Lexer done, parser half way.")));
  // The hand-off is called directly, without the check before it, so the record must carry the
  // count and options itself.
  Session record;
  record.ID = id;
  record.MessageCount = 2;
  record.Options.AutoHandoffAfterMessages = 2;
  record.Options.AutoHandoffMaxChainDepth = 1;
  handoff_->executeAutoHandoff(2, 0, record, base::Background());

  std::string target;
  // The new session's id is not known beforehand, so it is found through its parent. There is no
  // wait here: the call above has to create the session before it returns.
  for (const auto& s : manager_->ListSessions()) {
    if (s.ParentSessionID == id) target = s.ID;
  }
  ASSERT_FALSE(target.empty()) << "the hand-off went on without the summary";
  ASSERT_TRUE(WaitFor([&] { return !Rows(target).empty(); }));
  RZ_ASSERT_OK_AND_ASSIGN(auto first, store_->GetMessages(target, 1, 0));
  // The last stored reply takes the place of the summary that could not be asked for.
  EXPECT_THAT(first.first[0].Content,
              EndsWith("## Original Task:\nBuild the parser\n\n## Previous Agent's Handoff Summary:\nLexer done, "
                       "parser half way."));
  // Depth 0 plus one gives link 1 of 1: the last link may still be created, and only its own
  // hand-off would be blocked.
  EXPECT_THAT(first.first[0].Content, StartsWith("# Auto-Handoff Continuation (chain 1/1)"));
  EXPECT_THAT(Sent(id), ::testing::SizeIs(2)) << "handover_accepted and auto_handoff";
}

}  // namespace
}  // namespace rezaza::server::agents

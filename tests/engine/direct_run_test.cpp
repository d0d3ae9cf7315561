// The direct-provider path end to end: prompts of a live session on a real database, the
// loopback chat-completions stand-in scripted per request, and the tool server on the pinned
// MCP SDK; the test plays the prompt's streaming task and reads what the run handed over,
// what it stored, what it asked the model and what it logged.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/task.h"
#include "chat_completions_standin.h"
#include "engine/direct_run.h"
#include "engine/session_test_support.h"
#include "logging/broadcaster.h"
#include "logging/logger.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Access = SessionManagerTestAccess;
using Standin = fixtures::ChatCompletionsStandIn;
namespace types = sdk::claude::types;

// The script that node runs as the tool server; its directory is fixed when the test is built.
const std::string kDirectToolsServer = std::string(REZAZA_MCP_SERVERS) + "/tools_server.mjs";

// One prompt's streaming task as the test plays it: it counts itself as the prompt's
// streamer and takes every message the run hands over.
struct DirectTurn {
  // Set by the callback in Prompt, and needed before Start, whose loop reads from it at once.
  ResponseChan chan;
  // Cancelling this context is what frees a reader that waits in Receive; joining it without that
  // could wait for a message that never comes.
  std::pair<base::ContextPtr, base::CancelFunc> life = base::WithCancel(base::Background());
  // Guards got while the reader runs. Once the reader is joined, got is read without it.
  std::mutex mu;
  std::vector<types::MessagePtr> got;
  // Declared last, so it is destroyed first, while the channel, context, mutex and vector its loop
  // uses still exist.
  base::Task reader;

  ~DirectTurn() { life.second(); }  // before the reader is joined
  void Start() {
    // The task captures this, so a started turn must stay at its address; Prompt therefore keeps
    // it on the heap.
    reader = base::Task([this] {
      for (;;) {
        auto m = chan->Receive(life.first);
        if (!m.ok()) return;
        // Taken only after a message has arrived, so that Taken is not blocked while the reader
        // waits for the next one.
        std::lock_guard lock(mu);
        got.push_back(*m);
      }
    });
  }
  // Everything taken so far and what still waits in the channel.
  std::vector<std::string> Messages() {
    // The reader has to be stopped and joined before got is touched without the lock and before
    // the rest of the channel is drained, or the two threads would compete for messages and mix up
    // their order. A turn that was never started works too: everything then comes from the drain.
    life.second();
    reader.Join();
    while (auto m = chan->TryReceive()) got.push_back(*m);
    std::vector<std::string> out;
    for (const auto& m : got) out.push_back(testing::DescribeBackendMessage(m));
    return out;
  }
  // A look at the messages so far that leaves the reader running, for tests that must act in the
  // middle of a run.
  std::vector<std::string> Taken() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& m : got) out.push_back(testing::DescribeBackendMessage(m));
    return out;
  }
};

class DirectRunTest : public testing::SessionDbTest {
 protected:
  static void SetUpTestSuite() {
    // The run's log lines are part of what it does; the process's logger writes them (once
    // made, it serves every later test of this program).
    static rezaza::testing::TempDir logs;
    (void)logging::Initialize(logs.str(), /*verbose=*/false);
  }
  // The base comes first because the manager is built on its pool; TearDown goes the other way
  // round, so the manager is gone before the base takes its parts down.
  void SetUp() override {
    SessionDbTest::SetUp();
    manager_ = NewSessionManager(Config{.Model = "sonnet"}, pool(), nullptr);
    manager_->SetToolServerCommandForTesting("node", {kDirectToolsServer});
    manager_->SetReaderDelaysForTesting({.recovery = 50ms});
  }
  void TearDown() override {
    manager_.reset();
    SessionDbTest::TearDown();
  }

  // A live, stored session on the stand-in; allow-all unless `options` says otherwise.
  std::shared_ptr<AgentSession> Live(SessionOptions options = {.PermissionMode = "allow-all"}) {
    Session record;
    // The id of the stored row is given to the live session, so that what the run stores can be
    // read back under it by Rows.
    record.ID = AddSession("idle", "", "gpt-test", "openai");
    record.Status = "idle";
    record.ModelName = "gpt-test";
    record.Provider = "openai";
    options.BaseURL = standin_.base_url();
    options.WorkingDirectory = home_.path().string();
    record.Options = std::move(options);
    return Access::AddLive(*manager_, record);
  }
  // Sends a stored prompt with the test as its streamer.
  std::unique_ptr<DirectTurn> Prompt(const std::shared_ptr<AgentSession>& s, std::string_view text,
                                     bool drain = true) {
    auto turn = std::make_unique<DirectTurn>();
    // The callback has to have run by the time this call returns, because Start uses the channel
    // it stores. The test counts itself as a streamer there and does not lower the count
    // afterwards.
    RZ_EXPECT_OK(manager_->sendPromptInternal(s->ID, text, true, std::nullopt,
                                             [&](const std::shared_ptr<AgentSession>& live, const ResponseChan& ch) {
                                               live->active_streamer_count.fetch_add(1);
                                               turn->chan = ch;
                                             }));
    // With drain false nobody reads, so the channel fills up and later messages find no room.
    if (drain) turn->Start();
    return turn;
  }
  Session Record(const std::shared_ptr<AgentSession>& s) {
    Session copy;
    // The run's task changes status and error while the test looks on, so the Session part is
    // copied under the manager's lock and compared afterwards without it.
    Access::WithWriteLock(*manager_, [&] { copy = static_cast<const Session&>(*s); });
    return copy;
  }
  std::string StatusOf(const std::shared_ptr<AgentSession>& s) { return Record(s).Status; }
  // Waits until the run has left "processing".
  void WaitDone(const std::shared_ptr<AgentSession>& s, std::chrono::seconds bound = 60s) {
    // The loop ends at once if the status is not "processing", so this belongs after Prompt, which
    // starts the run.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (StatusOf(s) == "processing" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // A fatal failure leaves only this helper; the calling test goes on to its own checks.
    ASSERT_NE(StatusOf(s), "processing");
  }
  // The request bodies the stand-in received.
  std::vector<json> Bodies() {
    // Covers every request since the fixture was made, not just those of the latest session.
    std::vector<json> out;
    for (const auto& r : standin_.Requests()) out.push_back(json::parse(r.body));
    return out;
  }
  // The stored rows of the session as "role:content:tool_uses".
  std::vector<std::string> Rows(const std::string& id) {
    // Messages are written behind the run, so without the flush the page could lack the newest
    // rows.
    RZ_EXPECT_OK(Access::FlushMessages(*manager_));
    auto page = store_->GetMessages(id, 1000, 0);
    EXPECT_TRUE(page.ok());
    std::vector<std::string> out;
    if (page.ok()) {
      for (const auto& r : page->first) out.push_back(r.Role + ":" + r.Content + ":" + r.ToolUses);
    }
    return out;
  }
  // The finish reason "stop" makes this a final answer: the run ends after it.
  static Standin::Answer Text(std::string_view text) {
    return {.pieces = {Standin::RoleChunk(), Standin::ContentChunk(text), Standin::FinishChunk("stop"),
                       Standin::DoneLine()}};
  }
  // The finish reason "tool_calls" makes the run carry out the calls and ask the model again, so
  // one more answer is needed after this one.
  static Standin::Answer Calls(std::vector<std::string> call_chunks) {
    Standin::Answer a{.pieces = {Standin::RoleChunk()}};
    for (auto& c : call_chunks) a.pieces.push_back(std::move(c));
    a.pieces.push_back(Standin::FinishChunk("tool_calls"));
    a.pieces.push_back(Standin::DoneLine());
    return a;
  }
  // A whole call in one chunk: Echo(0, "c1", "hi") has the arguments {"text":"hi"}, and the tool
  // gives back hi.
  static std::string Echo(int index, std::string_view id, std::string_view text) {
    return Standin::ToolCallChunk(index, id, "echo", json{{"text", text}}.dump());
  }

  rezaza::testing::ScopedEnv sdk_{"MCP_SDK_DIR", REZAZA_MCP_SDK};
  Standin standin_;
  std::unique_ptr<SessionManager> manager_;
};

TEST_F(DirectRunTest, AnAnswerWithoutToolCallsIsOneStoredTextAndAResult) {
  // Subscribed before the session exists, so that no line of the run is missed.
  auto logs = logging::GetBroadcaster().Subscribe();
  standin_.Push({.pieces = {Standin::RoleChunk(), Standin::ContentChunk("Hello "), Standin::ContentChunk("there"),
                            Standin::FinishChunk("stop"), Standin::UsageChunk(12, 5), Standin::DoneLine()}});
  auto s = Live();
  auto turn = Prompt(s, "hi");
  WaitDone(s);
  EXPECT_EQ(StatusOf(s), "idle");
  const std::vector<std::string> got = turn->Messages();
  // The number after "result:" counts requests to the model: 1 for an answer without tools, 2
  // after one round of calls.
  EXPECT_THAT(got, ::testing::ElementsAre("text:Hello there", "result:1"));
  // The description leaves out the usage, so the message itself is read. The lock is not needed
  // because Messages has joined the reader.
  const auto* result = dynamic_cast<const types::ResultMessage*>(turn->got.back().get());
  ASSERT_NE(result, nullptr);
  // The usage of the chunk after the finish reason, kept through the end marker.
  EXPECT_EQ(result->Usage.Dump(), R"({"input_tokens":12,"output_tokens":5,"total_tokens":17})");
  EXPECT_THAT(Rows(s->ID), ::testing::ElementsAre("user:hi:", "assistant:Hello there:"));

  const std::vector<json> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "gpt-test");
  EXPECT_EQ(bodies[0]["tool_choice"], "auto");
  EXPECT_FALSE(bodies[0].contains("temperature"));
  EXPECT_FALSE(bodies[0]["tools"].empty());
  // The system prompt comes first and the user's text second; both are indexed below, hence the
  // fatal check.
  ASSERT_EQ(bodies[0]["messages"].size(), 2u);
  EXPECT_EQ(bodies[0]["messages"][0]["role"], "system");
  EXPECT_EQ(bodies[0]["messages"][1], (json{{"role", "user"}, {"content", "hi"}}));

  // The run's last line comes after its status; read until it came.
  const std::string last = "Direct provider: Session " + s->ID + " execution completed (err=<nil>)";
  std::vector<std::string> lines;
  // The awaited line holds this session's id, so another session's line cannot end the loop. If
  // nothing arrives for 20 s the loop gives up, and the check for the last line then fails.
  while (lines.empty() || lines.back() != last) {
    auto e = logs->ReceiveFor(20s);
    if (!e.ok()) break;
    lines.push_back(e->Message);
  }
  logging::GetBroadcaster().Unsubscribe(logs);
  EXPECT_THAT(lines, ::testing::Contains("Direct provider: Completed after 1 turns (finish_reason=stop)"));
  EXPECT_THAT(lines, ::testing::Contains(last));
}

// Slot 1 joins "ec" and "ho" to echo, and its two argument pieces to {"text":"two"}. The slot
// number, not the order of arrival, decides what runs first, so call_a comes before call_b.
TEST_F(DirectRunTest, ToolCallDeltasJoinBySlotAndRunInSlotOrder) {
  // Slot 1 opens before slot 0; each call's id comes first, its name and arguments in pieces.
  standin_.Push(Calls({Standin::ToolCallChunk(1, "call_b", "ec", ""), Standin::ToolCallChunk(0, "call_a", "echo", ""),
                       Standin::ToolCallChunk(1, "", "ho", R"({"text":)"), Standin::ToolCallChunk(1, "", "", R"("two"})")}));
  standin_.Push(Text("done"));
  auto s = Live();
  auto turn = Prompt(s, "go");
  WaitDone(s);
  EXPECT_EQ(StatusOf(s), "idle");
  // Empty arguments are shown as they came and run as {} (the echo of no text).
  EXPECT_THAT(turn->Messages(),
              ::testing::ElementsAre(R"(tool_use:call_a:echo:{"_raw":""})", "tool_result:call_a:undefined",
                                     R"(tool_use:call_b:echo:{"text":"two"})", "tool_result:call_b:two", "text:done",
                                     "result:2"));
  // Each call is stored as an assistant row of its own and the results appear in no row, whereas
  // the model is sent both calls in a single assistant message.
  EXPECT_THAT(Rows(s->ID),
              ::testing::ElementsAre("user:go:", R"(assistant::[{"id":"call_a","input":{"_raw":""},"name":"echo"}])",
                                     R"(assistant::[{"id":"call_b","input":{"text":"two"},"name":"echo"}])",
                                     "assistant:done:"));

  const std::vector<json> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const json& messages = bodies[1]["messages"];
  // System, user, one assistant message with both calls and two tool results make five. The empty
  // arguments of call_a go back to the model as "", not as {}.
  ASSERT_EQ(messages.size(), 5u) << messages.dump();
  // The assistant's turn carries its calls and no content; each result follows by id.
  EXPECT_EQ(messages[2], json::parse(R"({"role":"assistant","tool_calls":[
      {"id":"call_a","type":"function","function":{"name":"echo","arguments":""}},
      {"id":"call_b","type":"function","function":{"name":"echo","arguments":"{\"text\":\"two\"}"}}]})"));
  EXPECT_EQ(messages[3], (json{{"role", "tool"}, {"content", "undefined"}, {"tool_call_id", "call_a"}}));
  EXPECT_EQ(messages[4], (json{{"role", "tool"}, {"content", "two"}, {"tool_call_id", "call_b"}}));
}

TEST_F(DirectRunTest, ToolPermissionWithoutASocket) {
  // The parameter is raw JSON, so the string brings its own quotes. It equals the text argument of
  // the call below, which is what an exact match needs.
  AlwaysAllowRule echo_hi{.ID = "r1", .Tool = "echo", .MatchMode = std::string(kRuleMatchExact),
                          .Parameters = {{"text", base::RawJson(std::string(R"("hi")"))}}, .Description = "echo hi"};
  struct Case {
    std::string name;
    SessionOptions options;
    std::string result;  // what the model is given back
  };
  const std::vector<Case> cases = {
      {"allow-all", {.PermissionMode = "allow-all"}, "tool_result:c1:hi"},
      {"skip flag", {.DangerouslySkipPermissions = true}, "tool_result:c1:hi"},
      {"always-allow rule", {.AlwaysAllowRules = std::vector<AlwaysAllowRule>{echo_hi}}, "tool_result:c1:hi"},
      {"nobody to ask", {.PermissionMode = "default"}, "tool_result:c1:Tool call denied by user: echo:error"},
  };
  // A refusal does not end the run: the model gets it as an error result, answers "ok", and the
  // session still ends idle after two requests.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.Push(Calls({Echo(0, "c1", "hi")}));
    standin_.Push(Text("ok"));
    auto s = Live(c.options);
    auto turn = Prompt(s, "go");
    WaitDone(s);
    EXPECT_THAT(turn->Messages(),
                ::testing::ElementsAre(R"(tool_use:c1:echo:{"text":"hi"})", c.result, "text:ok", "result:2"));
    EXPECT_EQ(StatusOf(s), "idle");
  }
}

TEST_F(DirectRunTest, AModelThatAlwaysCallsAToolStopsAfterTwoHundredRequests) {
  // One answer more than the limit is queued, so a request past it would be served with yet
  // another call and show up in the count.
  for (int i = 0; i <= kMaxDirectToolIterations; ++i) standin_.Push(Calls({Echo(0, "c" + std::to_string(i), "x")}));
  auto s = Live();
  auto turn = Prompt(s, "loop");
  // Two hundred rounds, each with a request and a tool call, need more than the usual minute's
  // bound.
  WaitDone(s, 300s);
  EXPECT_EQ(standin_.Requests().size(), 200u);
  const Session record = Record(s);
  EXPECT_EQ(record.Status, "error");
  EXPECT_EQ(record.ErrorMessage, std::optional<std::string>("max tool loop iterations (200) exceeded"));
  const std::vector<std::string> got = turn->Messages();
  // 200 rounds of a call and its result make 400 messages, and the error is the last. Ids start at
  // c0, so round 199 sits at 2 * 199 = 398 and 399.
  ASSERT_EQ(got.size(), 401u);
  EXPECT_EQ(got[398], R"(tool_use:c199:echo:{"text":"x"})");
  EXPECT_EQ(got[399], "tool_result:c199:x");
  EXPECT_EQ(got[400], "error:max tool loop iterations (200) exceeded");
}

TEST_F(DirectRunTest, AnInterruptedRunAsksNothingMoreAndReportsNothing) {
  struct Case {
    std::string name;
    Standin::Answer first;
    // Tells when the run has reached the point where it is to be interrupted.
    std::function<bool(DirectTurn&)> under_way;
    std::vector<std::string> shown;  // what reached the prompt's streamer
  };
  // The tool case shows its call but no result. The stream case shows nothing, because text
  // reaches the streamer only as one finished message and "partial" never becomes one.
  const std::vector<Case> cases = {
      {"during a slow tool call",
       Calls({Standin::ToolCallChunk(0, "c1", "slow", R"({"ms":5000,"text":"late"})")}),
       [](DirectTurn& t) { return !t.Taken().empty(); },
       {R"(tool_use:c1:slow:{"ms":5000,"text":"late"})"}},
      {"during a slow stream",
       {.pieces = {Standin::RoleChunk(), Standin::ContentChunk("partial")}, .hold = true},
       [this](DirectTurn&) { return standin_.bytes_written() > 0; },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = standin_.Requests().size();
    // A run that went on would be answered at once (the stand-in's default answer).
    standin_.Push(c.first);
    auto s = Live();
    auto turn = Prompt(s, "go");
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!c.under_way(*turn) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // Asked again because the loop above also ends at its deadline.
    ASSERT_TRUE(c.under_way(*turn));
    // The signs awaited above come slightly before the run waits in the call or the stream; the
    // pause lets it get there.
    std::this_thread::sleep_for(100ms);
    RZ_ASSERT_OK(manager_->InterruptSession(s->ID));
    // Leaves time for a stray request or message to show. The tool needs 5000 ms, more than both
    // pauses together, so an idle status here comes from the interrupt and not from a tool that
    // finished.
    std::this_thread::sleep_for(700ms);

    EXPECT_EQ(standin_.Requests().size(), before + 1);
    EXPECT_EQ(turn->Messages(), c.shown);
    const Session record = Record(s);
    EXPECT_EQ(record.Status, "idle");
    EXPECT_EQ(record.ErrorMessage, std::nullopt);
  }
}

TEST_F(DirectRunTest, HowARunEndsIsItsStatusItsLastMessageAndWhatLoopModeHears) {
  // What loop mode hears; shared with the hook, which a run's task calls.
  struct Heard {
    std::mutex mu;
    std::vector<std::optional<std::string>> ends;
  };
  auto heard = std::make_shared<Heard>();
  // The manager is destroyed in TearDown, after the test's locals, so the hook holds its own
  // reference to what it writes.
  manager_->SetAutomationHooks({.loopAfterTurn = [heard](const std::shared_ptr<AgentSession>&, std::optional<std::string> err) {
    std::lock_guard lock(heard->mu);
    heard->ends.push_back(std::move(err));
  }});
  // The run puts "chat completion stream failed: " before the client's text, and the session keeps
  // that longer form as its error.
  const std::string api_error = R"(llmclient: API error (status 500): {"error":"boom"})";
  struct Case {
    std::string name;
    std::vector<Standin::Answer> answers;
    std::function<void(std::string_view)> probe;
    std::vector<std::string> shown;
    std::string error;  // the session's error, "" for an idle end
  };
  const std::vector<Case> cases = {
      {"a final answer", {Text("fine")}, {}, {"text:fine", "result:1"}, ""},
      // The user sees the client's own error first, then the run's.
      {"the service answers 500",
       {{.status = 500, .content_type = "application/json", .pieces = {R"({"error":"boom"})"}}},
       {},
       {"error:" + api_error, "error:chat completion stream failed: " + api_error},
       "chat completion stream failed: " + api_error},
      {"a failure inside the run",
       {Calls({Echo(0, "c1", "x")})},
       [](std::string_view label) {
         // Thrown before the message is handed over, so no tool_use is shown. The run turns the
         // exception into an error message and an error status instead of letting it escape its
         // task.
         if (label == "tool use message") throw std::runtime_error("injected");
       },
       {"error:direct provider: unexpected failure: injected"},
       "direct provider: unexpected failure: injected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& a : c.answers) standin_.Push(a);
    // Set for every case before its run starts; an empty probe replaces one left by the case
    // before.
    manager_->SetDirectEmitProbeForTesting(c.probe);
    auto s = Live();
    auto turn = Prompt(s, "go");
    WaitDone(s);
    EXPECT_EQ(turn->Messages(), c.shown);
    const Session record = Record(s);
    EXPECT_EQ(record.Status, c.error.empty() ? "idle" : "error");
    EXPECT_EQ(record.ErrorMessage.value_or(""), c.error);
    // Loop mode hears of the end after the status was set.
    const auto until = std::chrono::steady_clock::now() + 20s;
    // The lock is released for each sleep because the hook needs it to add its entry, and it is
    // held again whenever ends is read.
    std::unique_lock lock(heard->mu);
    while (heard->ends.empty() && std::chrono::steady_clock::now() < until) {
      lock.unlock();
      std::this_thread::sleep_for(5ms);
      lock.lock();
    }
    ASSERT_EQ(heard->ends.size(), 1u);
    EXPECT_EQ(heard->ends.back().value_or(""), c.error);
    // The list is shared by all cases, and the check for exactly one end needs it empty at the
    // start of the next.
    heard->ends.clear();
  }
}

TEST_F(DirectRunTest, AnswersTheRunCannotTake) {
  // 17 pieces make 17,000,000 characters, just past 16 MiB (16,777,216); 16 pieces would stay
  // below it.
  const std::string megabyte(1'000'000, 'a');
  struct Case {
    std::string name;
    Standin::Answer first;
    std::vector<std::string> shown;
    std::string error;  // "" when the run goes on to the final answer
  };
  // The first three end the run, each with two messages: the bare error, then the same text after
  // "stream error: ", which the session keeps. Slot 128 is refused for its number alone, though no
  // other slot is in use.
  const std::vector<Case> cases = {
      {"a tool call slot past the bound",
       Calls({Echo(128, "c1", "x")}),
       {"error:tool call index 128 out of range", "error:stream error: tool call index 128 out of range"},
       "stream error: tool call index 128 out of range"},
      {"tool call arguments past 16 MiB",
       {.pieces = {Standin::RoleChunk(), Standin::ToolCallChunk(0, "c1", "echo", "")},
        .repeated = Standin::ToolCallChunk(0, "", "", megabyte),
        .repeat = 17},
       {"error:tool call 0 is longer than 16 MiB", "error:stream error: tool call 0 is longer than 16 MiB"},
       "stream error: tool call 0 is longer than 16 MiB"},
      {"answer text past 16 MiB",
       {.pieces = {Standin::RoleChunk()}, .repeated = Standin::ContentChunk(megabyte), .repeat = 17},
       {"error:the answer's text is longer than 16 MiB", "error:stream error: the answer's text is longer than 16 MiB"},
       "stream error: the answer's text is longer than 16 MiB"},
      // Arguments that hold no object are shown as they came and given back without a call.
      {"arguments that are no object",
       Calls({Standin::ToolCallChunk(0, "c1", "echo", "[1,2]")}),
       {R"(tool_use:c1:echo:{"_raw":"[1,2]"})",
        "tool_result:c1:Failed to parse tool arguments: json: cannot unmarshal array into Go value of type "
        "map[string]interface {}:error",
        "text:Hello", "result:2"},
       ""},
      {"arguments that are no JSON",
       Calls({Standin::ToolCallChunk(0, "c1", "echo", "{oops")}),
       {R"(tool_use:c1:echo:{"_raw":"{oops"})",
        "tool_result:c1:Failed to parse tool arguments: invalid character 'o' looking for beginning of object key "
        "string:error",
        "text:Hello", "result:2"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.Push(c.first);
    auto s = Live();
    auto turn = Prompt(s, "go");
    WaitDone(s);
    EXPECT_EQ(turn->Messages(), c.shown);
    EXPECT_EQ(Record(s).ErrorMessage.value_or(""), c.error);
  }
}

TEST_F(DirectRunTest, MessagesTheResponseChannelMissedAreSentAgainAfterTheDelay) {
  manager_->SetReaderDelaysForTesting({.recovery = 100ms, .hand_over = 20ms});
  manager_->SetResponseQueueCapacityForTesting(kSessionQueueCapacity);
  // What the broadcast callback got; shared with the callback, which the recovery's task calls.
  struct Resent {
    std::mutex mu;
    std::vector<std::string> messages;
  };
  auto resent = std::make_shared<Resent>();
  manager_->SetBroadcastMessageCallback([resent](const std::string&, const types::MessagePtr& m) {
    std::lock_guard lock(resent->mu);
    resent->messages.push_back(testing::DescribeBackendMessage(m));
  });
  std::vector<std::string> calls;
  // Six calls with their results, the final text and the result message make the fourteen messages
  // of this run.
  for (int i = 0; i < 6; ++i) calls.push_back(Echo(i, "c" + std::to_string(i), "x"));
  standin_.Push(Calls(calls));
  standin_.Push(Text("done"));
  auto s = Live();
  // A streamer that takes nothing: the channel holds ten, the last four of the fourteen miss.
  auto turn = Prompt(s, "go", /*drain=*/false);
  WaitDone(s);
  // The resend follows the stored rows and not the gap: the prompt, all six calls and the text
  // come again, eight in all, even those the channel did take. Tool results and the result message
  // have no row and are not among them.
  std::vector<std::string> want = {"user:?"};
  for (int i = 0; i < 6; ++i) want.push_back("tool_use:c" + std::to_string(i) + R"(:echo:{"text":"x"})");
  want.push_back("text:done");
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The lock is held only for each look, so the callback can add messages between them. At the
  // deadline the loop stops and the comparison below shows what is lacking.
  for (;;) {
    {
      std::lock_guard lock(resent->mu);
      if (resent->messages.size() >= want.size() || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(resent->mu);
  EXPECT_EQ(resent->messages, want);
  // This turn has no reader, so Messages finds just what was left waiting in the channel.
  EXPECT_EQ(turn->Messages().size(), kSessionQueueCapacity);  // the channel's capacity
}

TEST_F(DirectRunTest, TheFirstRequestIsWhatAModelSwitchRecordsAsSent) {
  manager_->SetPromptBackends(NewSessionPromptBackends(*manager_));
  auto s = Live();
  // Turns the session into a Claude one without a URL of its own, so the change below really
  // crosses providers. The count of 2 matches the two rows stored next.
  Access::WithWriteLock(*manager_, [&] {
    s->ModelName = "claude-sonnet-4-5";
    s->Provider = "anthropic";
    s->Options.BaseURL.reset();
    s->MessageCount = 2;
  });
  // The history has to be stored before the switch, which rebuilds the conversation from it:
  // "before" turns up as the second message of the request.
  RZ_ASSERT_OK(store_->SaveMessage(Message(s->ID, 1, "user", "before")));
  RZ_ASSERT_OK(store_->SaveMessage(Message(s->ID, 2, "assistant", "answered")));
  RZ_ASSERT_OK_AND_ASSIGN(auto reply, manager_->ChangeSessionModel(s->ID, "openai", "gpt-test", standin_.base_url()));
  ASSERT_EQ(reply.HistoryMode, "rebuilt");

  auto turn = Prompt(s, "after");
  WaitDone(s);
  EXPECT_EQ(StatusOf(s), "idle");
  // Read after the run, because the context counts as "sent" only once a request has carried it.
  // The id in the reply names the switch it belongs to.
  RZ_ASSERT_OK_AND_ASSIGN(ModelSwitchContext sent, manager_->GetModelSwitchContext(s->ID, reply.MessageID));
  EXPECT_EQ(sent.Status, "sent");
  EXPECT_EQ(sent.Format, "json");
  // The stored context is indented by two spaces, which the comparison of parsed JSON below would
  // not notice.
  EXPECT_THAT(sent.Context, ::testing::HasSubstr("\n  {\n    \"role\": \"system\","));
  const std::vector<json> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(json::parse(sent.Context), bodies[0]["messages"]);
  EXPECT_EQ(bodies[0]["messages"][1], (json{{"role", "user"}, {"content", "before"}}));
  // The new prompt comes last, after the rebuilt history.
  EXPECT_EQ(bodies[0]["messages"].back(), (json{{"role", "user"}, {"content", "after"}}));
}

}  // namespace
}  // namespace rezaza::server::agents

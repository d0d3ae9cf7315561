/*
 * Drives a Query over a fake transport: a test emits lines as the CLI would and reads back the
 * lines the query writes. Outgoing calls block until their reply arrives, so a test runs them in
 * std::async, takes the written line, replies with its id and only then awaits the result.
 * Incoming control requests run the other way, with a callback or registered server supplying the
 * answer. Other messages go to the queue of the current turn. The remaining tests cover stopping,
 * cancelled contexts, a CLI that exits and callbacks that are still running.
 */
#include "sdk/claude/query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/try.h"
#include "fake_transport.h"
#include "sdk/claude/types/errors.h"
#include "testing/status_matchers.h"

namespace rezaza::sdk::claude {
namespace {

using fakes::FakeTransport;
using fakes::kHangGuard;
using types::Json;
using types::JsonValue;
using namespace std::chrono_literals;

// A query over a scripted transport, started.
class QueryTest : public ::testing::Test {
 protected:
  // The loop must be gone before the options and the log capture it uses.
  void TearDown() override {
    // query_ is null when the test has reset it itself. A test may also have stopped the query
    // already, so this can be a second Stop and its result is ignored.
    if (query_) (void)query_->Stop(base::Background());
  }

  // The query is given the address of options_, not a copy, so the tests fill in callbacks and
  // hooks before they call this.
  void StartQuery(Streaming streaming = Streaming::kOn) {
    query_ = NewQuery(base::Background(), transport_, &options_, log_.Logger(), streaming);
    RZ_ASSERT_OK(query_->Start(base::Background()));
  }

  // The queue of the turn being read (the next one once a turn has ended).
  std::shared_ptr<MessageQueue> Messages() {
    // A closed queue is kept until its last message has been read, or those messages would be
    // lost. Once the query has ended it is kept for good, so the caller sees the closed queue
    // instead of asking for another turn.
    if (!turn_ || (turn_->Closed() && turn_->Len() == 0 && !query_->Ended())) {
      turn_ = query_->ReceiveTurn(base::Background());
    }
    return turn_;
  }

  // The next message handed to the client.
  types::MessagePtr NextMessage() {
    // The wait is bounded, so a message that does not come fails the test. The error text is read
    // only when the expectation fails, which is the one case where an error exists.
    auto msg = Messages()->ReceiveFor(kHangGuard);
    EXPECT_TRUE(msg.has_value()) << msg.error().message();
    return msg ? *msg : nullptr;
  }

  std::shared_ptr<MessageQueue> turn_;

  // Emits an incoming control request and returns the driver's reply line.
  std::string Ask(const std::string& request_line) {
    // NextWrite returns whatever line comes next, so this gives the matching reply only while no
    // other write is outstanding.
    transport_->Emit(request_line);
    return transport_->NextWrite();
  }

  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  types::ClaudeAgentOptions options_;
  fakes::LogCapture log_;
  std::shared_ptr<Query> query_;
};

// An empty id leaves the request_id key out altogether instead of sending an empty string, which
// is how a request without an id is made.
std::string RequestLine(const std::string& id, const std::string& request) {
  std::string line = R"({"type":"control_request",)";
  if (!id.empty()) line += R"("request_id":")" + id + R"(",)";
  return line + R"("request":)" + request + "}";
}

// The replies are compared as text, so the keys are spelled here in the sorted order in which the
// query writes them. The response is pasted in unchanged, and its caller has to get the order
// right too.
std::string SuccessLine(const std::string& id, const std::string& response) {
  return R"({"response":{"request_id":")" + id + R"(","response":)" + response +
         R"(,"subtype":"success"},"type":"control_response"})";
}

std::string ErrorLine(const std::string& id, const std::string& error) {
  return R"({"response":{"error":")" + error + R"(","request_id":")" + id +
         R"(","subtype":"error"},"type":"control_response"})";
}

TEST_F(QueryTest, OutgoingRequestsWriteTheirLineAndReturnTheAnswer) {
  using Op = std::function<base::Result<JsonValue>(Query&)>;
  // Adapts calls that return only a Status, so that one table can hold both kinds. A failure is
  // passed on by RZ_TRY, and success becomes an empty JsonValue.
  auto status = [](std::function<base::Status(Query&, const base::ContextPtr&)> fn) -> Op {
    return [fn](Query& q) -> base::Result<JsonValue> {
      RZ_TRY(fn(q, base::Background()));
      return JsonValue();
    };
  };
  struct Case {
    std::string name;
    Op op;
    std::string request;  // as written, with its keys sorted
    bool returns_object;
  };
  const std::vector<Case> cases = {
      {"SetModel", status([](Query& q, auto ctx) { return q.SetModel(ctx, "opus"); }),
       R"({"model":"opus","subtype":"set_model"})", false},
      {"Interrupt", status([](Query& q, auto ctx) { return q.Interrupt(ctx); }), R"({"subtype":"interrupt"})",
       false},
      {"SetPermissionMode", status([](Query& q, auto ctx) { return q.SetPermissionMode(ctx, "plan"); }),
       R"({"mode":"plan","subtype":"set_permission_mode"})", false},
      {"StopTask", status([](Query& q, auto ctx) { return q.StopTask(ctx, "task-1"); }),
       R"({"subtype":"stop_task","task_id":"task-1"})", false},
      {"RewindFiles", status([](Query& q, auto ctx) { return q.RewindFiles(ctx, "msg-1"); }),
       R"({"subtype":"rewind_files","user_message_id":"msg-1"})", false},
      {"ReconnectMcpServer", status([](Query& q, auto ctx) { return q.ReconnectMcpServer(ctx, "fs"); }),
       R"({"serverName":"fs","subtype":"mcp_reconnect"})", false},
      {"ToggleMcpServer", status([](Query& q, auto ctx) { return q.ToggleMcpServer(ctx, "fs", false); }),
       R"({"enabled":false,"serverName":"fs","subtype":"mcp_toggle"})", false},
      {"GetMcpStatus", [](Query& q) { return q.GetMcpStatus(base::Background()); }, R"({"subtype":"mcp_status"})",
       true},
      {"GetServerInfo", [](Query& q) { return q.GetServerInfo(base::Background()); },
       R"({"subtype":"get_server_info"})", true},
  };
  StartQuery();
  int n = 0;
  for (const auto& c : cases) {
    // Ids count up from 1 within a query and nothing else takes a number here, so the first case
    // must write req_1 and the ninth req_9.
    const std::string id = "req_" + std::to_string(++n);
    // The call returns only after Reply below, so it needs a thread of its own. Capturing c and
    // query_ by reference is fine because the result is awaited within the same pass.
    auto result = std::async(std::launch::async, [&] { return c.op(*query_); });
    EXPECT_EQ(transport_->NextWrite(), R"({"request":)" + c.request + R"(,"request_id":")" + id +
                                           R"(","type":"control_request"})")
        << c.name;
    transport_->Reply(id, {{"op", c.name}});
    auto got = fakes::Await(result);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    // For the other calls the body of the reply is dropped and only success counts.
    if (c.returns_object) {
      EXPECT_EQ(got->get(), Json({{"op", c.name}})) << c.name;
    }
  }
}

TEST_F(QueryTest, RepliesInOppositeOrderReachTheirOwnCallers) {
  StartQuery();
  auto info = std::async(std::launch::async, [&] { return query_->GetServerInfo(base::Background()); });
  auto status = std::async(std::launch::async, [&] { return query_->GetMcpStatus(base::Background()); });
  // Either thread may write first, so which id belongs to which subtype is read from the written
  // lines and not assumed.
  std::map<std::string, std::string> subtype_by_id;
  for (int i = 0; i < 2; ++i) {
    auto line = Json::parse(transport_->NextWrite());
    subtype_by_id[line["request_id"]] = line["request"]["subtype"];
  }
  ASSERT_EQ(subtype_by_id.size(), 2u);
  // Walking the map backwards answers req_2 before req_1. If replies were matched by arrival
  // instead of by id, the two callers would get each other's answer.
  for (auto it = subtype_by_id.rbegin(); it != subtype_by_id.rend(); ++it) {
    transport_->Reply(it->first, {{"answer_to", it->second}});
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto info_answer, fakes::Await(info));
  RZ_ASSERT_OK_AND_ASSIGN(auto status_answer, fakes::Await(status));
  EXPECT_EQ(info_answer.get()["answer_to"], "get_server_info");
  EXPECT_EQ(status_answer.get()["answer_to"], "mcp_status");
}

TEST_F(QueryTest, ErrorRepliesFailTheRequestWithTheirText) {
  struct Case {
    std::string response;
    std::string want;
  };
  // An empty error text and a missing one both give the same general message, so the caller is not
  // left with an empty error.
  const std::vector<Case> cases = {
      {R"({"subtype":"error","request_id":"ID","error":"model not available"})", "model not available"},
      {R"({"subtype":"error","request_id":"ID","error":""})", "unknown control protocol error"},
      {R"({"subtype":"error","request_id":"ID"})", "unknown control protocol error"},
  };
  StartQuery();
  for (const auto& c : cases) {
    auto result = std::async(std::launch::async, [&] { return query_->SetModel(base::Background(), "x"); });
    const std::string id = Json::parse(transport_->NextWrite())["request_id"];
    std::string response = c.response;
    // The search is case-sensitive, so it passes over the key request_id and finds the placeholder
    // value "ID".
    response.replace(response.find("ID"), 2, id);
    transport_->Emit(R"({"type":"control_response","response":)" + response + "}");
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, fakes::Await(result));
    EXPECT_TRUE(types::IsControlProtocolError(err));
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST_F(QueryTest, MalformedOrUnknownRepliesAreLoggedOrIgnoredAndTheLoopGoesOn) {
  StartQuery();
  auto result = std::async(std::launch::async, [&] { return query_->GetServerInfo(base::Background()); });
  ASSERT_FALSE(transport_->NextWrite().empty());
  // Three bad replies: an id nobody is waiting for, no id at all, and no response field. The last
  // two must each leave a warning in the log.
  transport_->Emit(R"({"type":"control_response","response":{"subtype":"success","request_id":"req_77"}})");
  transport_->Emit(R"({"type":"control_response","response":{"subtype":"success"}})");
  transport_->Emit(R"({"type":"control_response"})");
  // An ordinary message sent behind the bad replies serves as a marker. Lines are handled in
  // order, so once it arrives the earlier ones are done with and the log can be checked without a
  // race.
  transport_->Emit(R"({"type":"system","subtype":"status"})");
  auto msg = NextMessage();
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(dynamic_cast<const types::SystemMessage&>(*msg).Subtype, "status");
  EXPECT_TRUE(log_.Has("[SDK WARNING] Message routing error: missing request_id in control response"));
  EXPECT_TRUE(
      log_.Has("[SDK WARNING] Message routing error: invalid control response format: response field is nil"));
  // The request is still waiting for its own reply.
  transport_->Reply("req_1", {{"ok", true}});
  RZ_ASSERT_OK_AND_ASSIGN(auto answer, fakes::Await(result));
  EXPECT_EQ(answer.get()["ok"], true);
}

TEST_F(QueryTest, WaitingRequestFailsWhenTheCliExitsInsteadOfHanging) {
  StartQuery();
  auto result = std::async(std::launch::async, [&] { return query_->SetModel(base::Background(), "opus"); });
  ASSERT_FALSE(transport_->NextWrite().empty());
  // The error has to be recorded before the output ends, because the end of the output is what
  // makes the loop fail the waiting request, with this error as the cause.
  transport_->RecordError(types::NewProcessError("subprocess exited with error", 1));
  transport_->EndOutput();
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, fakes::Await(result));
  EXPECT_TRUE(types::IsControlProtocolError(err));
  EXPECT_TRUE(err.message().starts_with(Query::kLoopEndedMessage)) << err.message();
  EXPECT_TRUE(types::IsProcessError(err));  // the transport's error is the cause
  // The queue is closed, and a request made afterwards fails at once without writing.
  EXPECT_FALSE(Messages()->Receive().has_value());
  // Called on the test's own thread: there is no reply to wait for, since the request must fail
  // before it writes.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto later, query_->Interrupt(base::Background()));
  EXPECT_TRUE(later.message().starts_with(Query::kLoopEndedMessage));
  EXPECT_EQ(transport_->PendingWrites(), 0u);
}

TEST_F(QueryTest, WaitingRequestFailsWhenTheQueryStops) {
  StartQuery();
  auto result = std::async(std::launch::async, [&] { return query_->GetMcpStatus(base::Background()); });
  ASSERT_FALSE(transport_->NextWrite().empty());
  RZ_ASSERT_OK(query_->Stop(base::Background()));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, fakes::Await(result));
  // A plain stop has no cause to add, so the text is exactly the constant. After a CLI exit the
  // same text is only the beginning of the message.
  EXPECT_EQ(err.message(), Query::kLoopEndedMessage);
}

TEST_F(QueryTest, CallerContextEndsTheWaitAndTheLateReplyIsIgnored) {
  StartQuery();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The lambda gets its own copy of ctx, while cancel stays with the test and ends the wait from
  // outside.
  auto result = std::async(std::launch::async, [&, ctx = ctx] { return query_->SetModel(ctx, "opus"); });
  ASSERT_FALSE(transport_->NextWrite().empty());
  cancel();
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, fakes::Await(result));
  EXPECT_TRUE(base::IsContextCanceled(err));
  // The caller of req_1 has gone by now, so this reply has nobody to go to. The request that
  // follows shows that the loop survived it.
  transport_->Reply("req_1", Json::object());
  auto next = std::async(std::launch::async, [&] { return query_->SetModel(base::Background(), "haiku"); });
  // The number of the abandoned request is not used again. With a reused req_1 the late reply
  // could be taken for the answer to this new request.
  EXPECT_EQ(Json::parse(transport_->NextWrite())["request_id"], "req_2");
  transport_->Reply("req_2", Json::object());
  RZ_EXPECT_OK(fakes::Await(next));
}

TEST_F(QueryTest, WriteFailureEndsTheRequestAtOnce) {
  StartQuery();
  transport_->fail_writes = true;
  // No second thread is needed here: a line that could not be written gets no reply, so the call
  // must return by itself. The error keeps its connection kind behind the added prefix.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, query_->Interrupt(base::Background()));
  EXPECT_EQ(err.message(), "failed to send control request: failed to write to subprocess stdin");
  EXPECT_TRUE(types::IsCLIConnectionError(err));
}

TEST_F(QueryTest, WithoutStreamingEveryRequestFailsAndInitializeSendsNothing) {
  StartQuery(Streaming::kOff);
  // Initialize counts as a success without an answer here, so callers need not treat this mode
  // specially. The calls that need a reply from the CLI fail instead, and the count at the end
  // shows that none of them wrote anything.
  RZ_ASSERT_OK_AND_ASSIGN(auto init, query_->Initialize(base::Background()));
  EXPECT_FALSE(init.has_value());
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, query_->SetModel(base::Background(), "opus"));
  EXPECT_EQ(err.message(), "control requests require streaming mode");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto usage_err, query_->GetContextUsage(base::Background()));
  EXPECT_EQ(usage_err.message(), "control requests require streaming mode");
  EXPECT_EQ(transport_->PendingWrites(), 0u);
}

TEST_F(QueryTest, InitializeWithoutHooksOrAgentsSendsOnlyItsSubtypeAndKeepsTheAnswer) {
  options_.Hooks["PreToolUse"] = {};  // an event without matchers is left out
  StartQuery();
  auto result = std::async(std::launch::async, [&] { return query_->Initialize(base::Background()); });
  EXPECT_EQ(transport_->NextWrite(), R"({"request":{"subtype":"initialize"},"request_id":"req_1","type":"control_request"})");
  transport_->Reply("req_1", {{"commands", Json::array()}});
  RZ_ASSERT_OK_AND_ASSIGN(auto answer, fakes::Await(result));
  EXPECT_EQ(answer.get(), Json({{"commands", Json::array()}}));
  // This second call runs on the test's thread with nobody to reply. It can return only because
  // the first answer was kept, and no further line is written.
  RZ_ASSERT_OK_AND_ASSIGN(auto again, query_->Initialize(base::Background()));
  EXPECT_EQ(again, answer);
  EXPECT_EQ(transport_->PendingWrites(), 0u);
}

TEST_F(QueryTest, InitializeRegistersHooksAndAgentsAndTheCliCallsTheHooksBack) {
  std::vector<std::string> calls;
  // The hooks may run on another thread than the test, so calls is read and written under this
  // lock.
  std::mutex calls_mu;
  // Makes a hook that records its name, input, tool use id and whether a signal was set, then
  // approves. The name is captured by value because the parameter is gone once this lambda
  // returns.
  auto hook = [&](std::string name) -> types::HookCallbackFunc {
    return [&, name](const base::ContextPtr&, const JsonValue& input, const std::optional<std::string>& tool_use_id,
                     const types::HookContext& hc) -> base::Result<JsonValue> {
      std::lock_guard lock(calls_mu);
      calls.push_back(name + " " + input.Dump() + " " + tool_use_id.value_or("-") + " " +
                      (hc.Signal.has_value() ? "signal" : "empty"));
      return JsonValue(Json{{"decision", "approve"}, {"continue", true}});
    };
  };
  // Callback ids are numbered across matchers in the order given: a is hook_1, b is hook_2 and c,
  // from the second matcher, is hook_3. That second entry has neither a matcher nor a timeout, so
  // both keys are left out of the line.
  options_.WithHook("PreToolUse", {.Matcher = "Bash", .Hooks = {hook("a"), hook("b")}, .Timeout = 30})
      .WithHook("PreToolUse", {.Hooks = {hook("c")}})
      .WithAgent("reviewer", {.Description = "Reviews", .Prompt = "Review it", .Tools = {"Read"}, .Model = "sonnet"});
  StartQuery();
  auto result = std::async(std::launch::async, [&] { return query_->Initialize(base::Background()); });
  EXPECT_EQ(transport_->NextWrite(),
            R"({"request":{"agents":{"reviewer":{"description":"Reviews","model":"sonnet","prompt":"Review it",)"
            R"("tools":["Read"]}},"hooks":{"PreToolUse":[{"hookCallbackIds":["hook_1","hook_2"],"matcher":"Bash",)"
            R"("timeout":30},{"hookCallbackIds":["hook_3"]}]},"subtype":"initialize"},"request_id":"req_1",)"
            R"("type":"control_request"})");
  transport_->Reply("req_1", Json::object());
  RZ_ASSERT_OK(fakes::Await(result));

  // hook_2 must reach b, the second callback of the first matcher. The hook builds decision first,
  // but the reply is written with sorted keys, so continue comes before it.
  EXPECT_EQ(Ask(RequestLine("h1", R"({"subtype":"hook_callback","callback_id":"hook_2",)"
                                  R"("input":{"tool_name":"Bash"},"tool_use_id":"toolu_1"})")),
            SuccessLine("h1", R"({"continue":true,"decision":"approve"})"));
  // The input is a list this time, to show that a hook receives whatever JSON was sent. The
  // request has no tool_use_id, which the hook records as "-".
  EXPECT_EQ(Ask(RequestLine("h2", R"({"subtype":"hook_callback","callback_id":"hook_3","input":[1]})")),
            SuccessLine("h2", R"({"continue":true,"decision":"approve"})"));
  std::lock_guard lock(calls_mu);
  EXPECT_EQ(calls, (std::vector<std::string>{R"(b {"tool_name":"Bash"} toolu_1 empty)", "c [1] - empty"}));
}

TEST_F(QueryTest, InitializeFailureIsWrapped) {
  StartQuery();
  auto result = std::async(std::launch::async, [&] { return query_->Initialize(base::Background()); });
  ASSERT_FALSE(transport_->NextWrite().empty());
  transport_->Emit(R"({"type":"control_response","response":{"subtype":"error","request_id":"req_1","error":"bad"}})");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, fakes::Await(result));
  // The prefix is added around the CLI's text, while the kind of the error stays the same. Callers
  // can therefore still test for a control protocol error after the wrapping.
  EXPECT_EQ(err.message(), "initialization failed: bad");
  EXPECT_TRUE(types::IsControlProtocolError(err));
  EXPECT_TRUE(log_.Has("[SDK ERROR] Control protocol initialization failed: bad"));
}

TEST_F(QueryTest, PermissionDecisionsBecomeTheirReplies) {
  struct Case {
    std::string name;
    base::Result<types::PermissionResult> result;
    std::string reply;
  };
  types::PermissionUpdate update{.Type = "addRules",
                                 .Rules = {{.ToolName = "Bash", .RuleContent = "ls *"}},
                                 .Behavior = "allow",
                                 .Destination = "session"};
  // An allow without its own input sends the original input back. The Behavior "whatever" shows
  // that the reply's word comes from the type of the result and not from that field. A bare deny
  // leaves out its unset message and interrupt. The entries of updatedPermissions begin with type,
  // unlike the sorted keys around them.
  const std::vector<Case> cases = {
      {"allow echoes the input", types::PermissionResultAllow{.Behavior = "allow"},
       SuccessLine("p1", R"({"behavior":"allow","updatedInput":{"command":"ls","path":"/w"}})")},
      {"allow with its own input and updates",
       types::PermissionResultAllow{.Behavior = "whatever",
                                    .UpdatedInput = Json{{"path", "/x"}, {"command", "ls -la"}},
                                    .UpdatedPermissions = {update}},
       SuccessLine("p1", R"({"behavior":"allow","updatedInput":{"command":"ls -la","path":"/x"},)"
                         R"("updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Bash",)"
                         R"("ruleContent":"ls *"}],"behavior":"allow","destination":"session"}]})")},
      {"bare deny", types::PermissionResultDeny{.Behavior = "deny"}, SuccessLine("p1", R"({"behavior":"deny"})")},
      {"deny with message and interrupt",
       types::PermissionResultDeny{.Behavior = "deny", .Message = "Denied by user", .Interrupt = true},
       SuccessLine("p1", R"({"behavior":"deny","interrupt":true,"message":"Denied by user"})")},
      {"callback error", base::Error("the user went away"), ErrorLine("p1", "the user went away")},
  };
  // Holds the answer for the next question. It is set before each Ask, and Ask returns only after
  // the reply has been written, so the callback does not read it while it is being changed.
  std::optional<base::Result<types::PermissionResult>> next;
  options_.CanUseTool = [&](const base::ContextPtr&, const std::string&, const JsonValue&,
                            const types::ToolPermissionContext&) { return *next; };
  StartQuery();
  for (const auto& c : cases) {
    next = c.result;
    EXPECT_EQ(Ask(RequestLine("p1", R"({"subtype":"can_use_tool","tool_name":"Bash",)"
                                    R"("input":{"command":"ls","path":"/w"}})")),
              c.reply)
        << c.name;
  }
}

TEST_F(QueryTest, VerboseDebugLinesDoNotShowToolInputs) {
  options_.CanUseTool = [](const base::ContextPtr&, const std::string&, const JsonValue&,
                           const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    return types::PermissionResultAllow{.Behavior = "allow"};
  };
  // Built by hand instead of with StartQuery, because the debug lines checked below need the
  // logger that Logger(true) gives.
  query_ = NewQuery(base::Background(), transport_, &options_, log_.Logger(true), Streaming::kOn);
  RZ_ASSERT_OK(query_->Start(base::Background()));
  const std::string reply = Ask(RequestLine("p1", R"({"subtype":"can_use_tool","tool_name":"Bash",)"
                                                  R"("input":{"command":"export TOKEN=sk-hidden-4242"}})"));
  EXPECT_NE(reply.find("sk-hidden-4242"), std::string::npos);  // the CLI still gets it
  // Guards against an empty pass: with no debug line in the log, the search for the hidden text
  // would succeed without having tested anything.
  bool any_debug = false;
  for (const auto& line : log_.Lines()) {
    any_debug = any_debug || line.starts_with("[SDK DEBUG] handlePermissionRequest");
    EXPECT_EQ(line.find("sk-hidden-4242"), std::string::npos) << line;
  }
  EXPECT_TRUE(any_debug);
}

TEST_F(QueryTest, PermissionCallbackGetsTheToolInputAndTheSuggestionsThatDecode) {
  // These need no lock: the callback fills them before it returns, and Ask below returns only
  // after the reply that follows from it.
  std::string seen_tool;
  JsonValue seen_input;
  types::ToolPermissionContext seen_context;
  options_.CanUseTool = [&](const base::ContextPtr& ctx, const std::string& tool, const JsonValue& input,
                            const types::ToolPermissionContext& pc) -> base::Result<types::PermissionResult> {
    // The context given to the callback must still be live while the question is open.
    EXPECT_FALSE(ctx->Done());
    seen_tool = tool;
    seen_input = input;
    seen_context = pc;
    return types::PermissionResultDeny{.Behavior = "deny"};
  };
  StartQuery();
  // The suggestions as the real CLI sends them, plus two that cannot be read.
  Ask(RequestLine("f54ed496", R"({"subtype":"can_use_tool","tool_name":"Bash","display_name":"Bash",)"
                              R"("input":{"command":"echo hi > f"},"permission_suggestions":[)"
                              R"({"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"echo hi *"}],)"
                              R"("behavior":"allow","destination":"localSettings"},"not an object",{"type":5},)"
                              R"({"type":"addDirectories","directories":["/w"],"destination":"session"}]})"));
  EXPECT_EQ(seen_tool, "Bash");
  EXPECT_EQ(seen_input.get(), Json({{"command", "echo hi > f"}}));
  // Four suggestions are sent. The plain string and the object whose type is a number are dropped
  // without failing the request, and the two that are left keep their order.
  ASSERT_EQ(seen_context.Suggestions.size(), 2u);
  const auto& rules = seen_context.Suggestions[0];
  EXPECT_EQ(rules.Type, "addRules");
  ASSERT_EQ(rules.Rules.size(), 1u);
  EXPECT_EQ(rules.Rules[0].ToolName, "Bash");
  EXPECT_EQ(rules.Rules[0].RuleContent, "echo hi *");
  EXPECT_EQ(rules.Behavior, "allow");
  EXPECT_EQ(rules.Destination, "localSettings");
  EXPECT_EQ(seen_context.Suggestions[1].Type, "addDirectories");
  EXPECT_EQ(seen_context.Suggestions[1].Directories, std::vector<std::string>{"/w"});
  EXPECT_FALSE(seen_context.Signal.has_value());
}

TEST_F(QueryTest, EveryIncomingRequestIsAnswered) {
  struct Case {
    std::string request;
    std::string reply;
  };
  // A subtype that is not a string reads as empty, so the error for c4 ends right after the colon.
  // In c9 the message is a string where an object is needed. An unknown MCP server, as in c10, is
  // still a successful control reply: the JSON-RPC error sits inside it and carries the inner id
  // 7, not c10.
  const std::vector<Case> cases = {
      {RequestLine("c1", R"({"subtype":"interrupt"})"), SuccessLine("c1", "{}")},
      {RequestLine("c2", R"({"subtype":"set_permission_mode","mode":"plan"})"), SuccessLine("c2", "{}")},
      {RequestLine("c3", R"({"subtype":"rewind_everything"})"),
       ErrorLine("c3", "unsupported control request subtype: rewind_everything")},
      {RequestLine("c4", R"({"subtype":5})"), ErrorLine("c4", "unsupported control request subtype: ")},
      {R"({"type":"control_request","request_id":"c5"})", ErrorLine("c5", "invalid control request format")},
      {RequestLine("c6", R"({"subtype":"can_use_tool","tool_name":"Bash","input":{}})"),
       ErrorLine("c6", "canUseTool callback is not provided")},
      {RequestLine("c7", R"({"subtype":"hook_callback","input":{}})"),
       ErrorLine("c7", "missing callback_id in hook callback request")},
      {RequestLine("c8", R"({"subtype":"hook_callback","callback_id":"hook_9"})"),
       ErrorLine("c8", "no hook callback found for ID: hook_9")},
      {RequestLine("c9", R"({"subtype":"mcp_message","server_name":"calc","message":"x"})"),
       ErrorLine("c9", "missing server_name or message in MCP request")},
      {RequestLine("c10", R"({"subtype":"mcp_message","server_name":"calc","message":{"id":7,"method":"m"}})"),
       SuccessLine("c10", R"({"mcp_response":{"error":{"code":-32601,"message":"Server 'calc' not found"},)"
                          R"("id":7,"jsonrpc":"2.0"}})")},
  };
  StartQuery();
  // No permission callback, hook or server has been set up in this test, which is why c6, c8 and
  // c10 are answered with errors. Each request must still get its one reply, or the CLI would keep
  // waiting.
  for (const auto& c : cases) EXPECT_EQ(Ask(c.request), c.reply) << c.request;
}

TEST_F(QueryTest, PermissionRequestWithoutToolNameOrInputIsRefused) {
  // The callback would allow anything, so a refusal in this test can come only from the check of
  // the request's fields, which has to happen before the callback is asked.
  options_.CanUseTool = [](const base::ContextPtr&, const std::string&, const JsonValue&,
                           const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    return types::PermissionResultAllow{};
  };
  StartQuery();
  // The name is missing, then empty, and then the input is a string instead of an object. All
  // three get the same error.
  for (const char* request : {R"({"subtype":"can_use_tool","input":{}})",
                              R"({"subtype":"can_use_tool","tool_name":"","input":{}})",
                              R"({"subtype":"can_use_tool","tool_name":"Bash","input":"ls"})"}) {
    EXPECT_EQ(Ask(RequestLine("m1", request)), ErrorLine("m1", "missing tool_name or input in permission request"))
        << request;
  }
}

TEST_F(QueryTest, HookThatReturnsAListGetsAnErrorReply) {
  // A hook's answer has to be a JSON object. This one returns a list, which must turn into an
  // error reply and not be sent on as it is.
  options_.WithHook("Stop", {.Hooks = {[](const base::ContextPtr&, const JsonValue&, const std::optional<std::string>&,
                                          const types::HookContext&) -> base::Result<JsonValue> {
                       return JsonValue(Json::array({1, 2}));
                     }}});
  StartQuery();
  // Initialize has to run first, since it gives the hook the id hook_1 that the request below
  // refers to.
  auto init = std::async(std::launch::async, [&] { return query_->Initialize(base::Background()); });
  ASSERT_FALSE(transport_->NextWrite().empty());
  transport_->Reply("req_1", Json::object());
  RZ_ASSERT_OK(fakes::Await(init));
  EXPECT_EQ(Ask(RequestLine("h", R"({"subtype":"hook_callback","callback_id":"hook_1"})")),
            ErrorLine("h", "hook callback must return map[string]interface{}"));
}

// A small server with two outcomes: the method "fail" returns an error from HandleMessage, and any
// other method gets a complete JSON-RPC answer with a fixed sum and the id of the message. The
// first shows what the query builds by itself, the second what it passes through.
class Calculator : public MCPServer {
 public:
  base::Result<JsonValue> HandleMessage(const JsonValue& message) override {
    if (message.get().value("method", "") == "fail") return base::Error("calculator broke");
    return JsonValue(Json{{"jsonrpc", "2.0"}, {"id", message.get()["id"]}, {"result", {{"sum", 3}}}});
  }
  std::string Name() const override { return "calc"; }
  std::string Version() const override { return "1.0"; }
};

TEST_F(QueryTest, McpMessagesReachTheRegisteredServer) {
  StartQuery();
  // The server is added after Start, so a running query must accept it. It has to be there before
  // the first mcp_message, or the reply would say that calc was not found.
  query_->AddMCPServer("calc", std::make_shared<Calculator>());
  EXPECT_EQ(Ask(RequestLine("m1", R"({"subtype":"mcp_message","server_name":"calc",)"
                                  R"("message":{"jsonrpc":"2.0","id":1,"method":"add"}})")),
            SuccessLine("m1", R"({"mcp_response":{"id":1,"jsonrpc":"2.0","result":{"sum":3}}})"));
  // The server's error becomes a JSON-RPC error with code -32603 inside a successful control
  // reply. The message had no id, so the answer carries null.
  EXPECT_EQ(Ask(RequestLine("m2", R"({"subtype":"mcp_message","server_name":"calc",)"
                                  R"("message":{"jsonrpc":"2.0","method":"fail"}})")),
            SuccessLine("m2", R"({"mcp_response":{"error":{"code":-32603,"message":"calculator broke"},)"
                              R"("id":null,"jsonrpc":"2.0"}})"));
}

TEST_F(QueryTest, RequestWithoutIdIsAnsweredWithTheNextCounterValue) {
  StartQuery();
  // Uses up the numbers 1 and 2 with two ordinary outgoing requests, so that the number taken
  // below can be predicted.
  for (const char* id : {"req_1", "req_2"}) {
    auto done = std::async(std::launch::async, [&] { return query_->Interrupt(base::Background()); });
    EXPECT_EQ(Json::parse(transport_->NextWrite())["request_id"], id);
    transport_->Reply(id, Json::object());
    RZ_ASSERT_OK(fakes::Await(done));
  }
  // The CLI's request came without an id, so one is made from the same counter. Two numbers are
  // gone, which gives cli-request-3.
  EXPECT_EQ(Ask(RequestLine("", R"({"subtype":"interrupt"})")), SuccessLine("cli-request-3", "{}"));
}

TEST_F(QueryTest, StopReturnsOnlyAfterARunningPermissionCallbackHasReturned) {
  // Tells the test that the callback is running. If Stop came before that, there might be nothing
  // for it to wait for and the test would prove little.
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  options_.CanUseTool = [&](const base::ContextPtr& ctx, const std::string&, const JsonValue&,
                            const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    entered.set_value();
    ctx->Wait();  // the user's answer never comes; the stop ends the question
    // Cleanup after the end of the context still belongs to the callback: what it touches
    // (owned by the caller of Stop) must still be there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
    return types::PermissionResultDeny{};
  };
  StartQuery();
  transport_->Emit(RequestLine("p1", R"({"subtype":"can_use_tool","tool_name":"Bash","input":{}})"));
  auto in = entered.get_future();
  fakes::Await(in);
  RZ_ASSERT_OK(query_->Stop(base::Background()));
  // The flag is set 50 ms after the context ends. If Stop returned as soon as it had cancelled the
  // context, this would still read false.
  EXPECT_TRUE(finished.load());
}

TEST_F(QueryTest, SlowPermissionQuestionDoesNotHoldUpTheStream) {
  std::promise<void> release;
  // A plain future can only be moved. The shared one can be copied into the callback, which keeps
  // its own handle to it.
  std::shared_future<void> released = release.get_future().share();
  options_.CanUseTool = [released](const base::ContextPtr&, const std::string&, const JsonValue&,
                                   const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    released.wait();
    return types::PermissionResultAllow{};
  };
  StartQuery();
  // This question stays open until release is set. The status message and the GetServerInfo call
  // after it must both get through in the meantime, so the callback may not run on the thread that
  // reads the stream.
  transport_->Emit(RequestLine("slow", R"({"subtype":"can_use_tool","tool_name":"Bash","input":{"c":1}})"));
  transport_->Emit(R"({"type":"system","subtype":"status","n":1})");
  // An outgoing request completes meanwhile too.
  auto info = std::async(std::launch::async, [&] { return query_->GetServerInfo(base::Background()); });
  EXPECT_EQ(Json::parse(transport_->NextWrite())["request_id"], "req_1");
  transport_->Reply("req_1", {{"v", 1}});
  RZ_EXPECT_OK(fakes::Await(info));
  auto msg = NextMessage();
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->GetMessageType(), "system");
  EXPECT_EQ(transport_->PendingWrites(), 0u);  // the permission reply is still outstanding
  release.set_value();
  // Only now may the reply be written. The result was built without a Behavior, yet the reply says
  // allow, and the input is echoed because the callback gave none of its own.
  EXPECT_EQ(transport_->NextWrite(), SuccessLine("slow", R"({"behavior":"allow","updatedInput":{"c":1}})"));
}

TEST_F(QueryTest, OnlyNonControlMessagesReachTheQueueInOrder) {
  StartQuery();
  transport_->Emit(R"({"type":"system","subtype":"init","session_id":"s"})");
  // The interrupt sits between two ordinary messages. It is answered on the transport and must
  // leave no gap or extra entry in what the reader sees.
  transport_->Emit(RequestLine("i", R"({"subtype":"interrupt"})"));
  transport_->Emit(R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":"hi"}]}})");
  transport_->Emit(R"({"type":"result","subtype":"success","session_id":"s","is_error":false})");
  // The loop below receives without a time limit and goes on to the next turn after the result.
  // The end of the output is what finally closes the queue and lets it stop.
  transport_->EndOutput();
  std::vector<std::string> types;
  while (auto msg = Messages()->Receive()) types.push_back((*msg)->GetMessageType());
  EXPECT_EQ(types, (std::vector<std::string>{"system", "assistant", "result"}));
}

// The turn reader's consumer is offered a message only while the reader waits on the empty
// queue and only one that does not end the turn; what it declines is queued as it was, and
// a later turn read without a consumer is not offered to it.
TEST_F(QueryTest, TheTurnsConsumerIsOfferedMessagesOnlyWhileItsReaderWaits) {
  struct Consumer final : TurnConsumer {
    std::mutex mu;
    std::vector<std::string> offered;  // the types offered, in order
    std::vector<std::string> taken;
    std::vector<std::size_t> behind;
    // Returning true with msg reset means the message was taken here. Returning false leaves msg
    // untouched, and it then goes to the queue. Only assistant messages are taken, so both
    // outcomes occur in one turn.
    bool TakeHere(const MessageQueue& turn, types::MessagePtr& msg, const Arrival& arrival) override {
      EXPECT_TRUE(turn.ReceiverWaiting());
      std::lock_guard lock(mu);
      offered.push_back(msg->GetMessageType());
      behind.push_back(arrival.behind);
      if (msg->GetMessageType() != "assistant") return false;
      taken.push_back(msg->GetMessageType());
      msg.reset();
      return true;
    }
    // Takes the lock because the test polls this while the query may be offering a message on
    // another thread.
    std::size_t size() {
      std::lock_guard lock(mu);
      return offered.size();
    }
  };
  auto consumer = std::make_shared<Consumer>();
  StartQuery();
  auto turn = query_->ReceiveTurn(base::Background(), consumer);
  const std::string assistant = R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":"hi"}]}})";
  transport_->Emit(assistant);  // nobody receives yet: queued
  // Polls for at least two seconds in total, 20000 times 100 microseconds, and then gives up. The
  // assertion that follows turns a timeout into a failure instead of a hang.
  for (int i = 0; i < 20000 && turn->Len() == 0; ++i) std::this_thread::sleep_for(100us);
  ASSERT_EQ(turn->Len(), 1u);
  std::mutex got_mu;
  std::vector<std::string> got;
  std::atomic<int> received{0};
  // A jthread joins when it is destroyed, so a failed assertion further down still waits for the
  // reader. What it writes to is declared above it and therefore outlives it.
  std::jthread reader([&] {
    // Bounded, so that a failed step of the test does not leave it waiting.
    for (auto m = turn->ReceiveFor(kHangGuard); m.ok(); m = turn->ReceiveFor(kHangGuard)) {
      std::lock_guard lock(got_mu);
      got.push_back((*m)->GetMessageType());
      ++received;
    }
  });
  // True once the reader has received n messages and is waiting again. Both parts matter: right
  // after a receive the reader may not be back on the queue yet, and a message emitted then would
  // not be offered to the consumer.
  auto parked_after = [&](int n) {
    for (int i = 0; i < 20000 && !(received == n && turn->ReceiverWaiting()); ++i) std::this_thread::sleep_for(100us);
    return received == n && turn->ReceiverWaiting();
  };
  ASSERT_TRUE(parked_after(1));
  // The first message was already queued when the reader came, so it went straight to the reader
  // and the consumer was not asked.
  EXPECT_EQ(consumer->size(), 0u);
  transport_->Emit(assistant);
  // The consumer takes this message, so received stays at 1 and cannot be used to wait for it. The
  // number of offers is watched instead, before the next line is emitted.
  for (int i = 0; i < 20000 && consumer->size() < 1; ++i) std::this_thread::sleep_for(100us);
  transport_->Emit(R"({"type":"system","subtype":"status"})");
  // The status message was offered and declined, so it went through the queue and the reader
  // counts it as its second.
  ASSERT_TRUE(parked_after(2));
  // The result ends the turn, so it is queued without being offered. With the queue closed, the
  // reader's next receive fails and its loop ends.
  transport_->Emit(R"({"type":"result","subtype":"success","session_id":"s","is_error":false})");
  reader.join();
  {
    std::lock_guard lock(got_mu);
    // Four messages were emitted and the reader got three: the assistant entry is the first one,
    // since the second was taken by the consumer.
    EXPECT_EQ(got, (std::vector<std::string>{"assistant", "system", "result"}));
  }
  {
    std::lock_guard lock(consumer->mu);
    EXPECT_EQ(consumer->offered, (std::vector<std::string>{"assistant", "system"}));
    EXPECT_EQ(consumer->taken, (std::vector<std::string>{"assistant"}));
    EXPECT_EQ(consumer->behind, (std::vector<std::size_t>{0, 0}));
  }

  auto next = query_->ReceiveTurn(base::Background());
  std::jthread next_reader([&] { EXPECT_TRUE(next->ReceiveFor(kHangGuard).ok()); });
  // Waits until the new reader is parked, which is the state in which a message would be offered.
  // Only then does the unchanged count of 2 show that the consumer is no longer attached.
  for (int i = 0; i < 20000 && !next->ReceiverWaiting(); ++i) std::this_thread::sleep_for(100us);
  transport_->Emit(assistant);
  next_reader.join();
  EXPECT_EQ(consumer->size(), 2u) << "a turn read without the consumer";
}

TEST_F(QueryTest, StartAndStopLifecycle) {
  StartQuery();
  // The loop is already running, so a second Start is refused and the first one carries on as
  // before.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, query_->Start(base::Background()));
  EXPECT_EQ(err.message(), "query already started");
  EXPECT_TRUE(types::IsControlProtocolError(err));
  // Stop also ends a loop that is held by a full queue.
  for (std::size_t i = 0; i < 10'020; ++i) transport_->Emit(R"({"type":"system"})");
  // The test receives none of the messages emitted above, so the loop cannot count on a reader to
  // make room and must be ended by Stop itself.
  RZ_ASSERT_OK(query_->Stop(base::Background()));
  EXPECT_TRUE(Messages()->Closed());
  RZ_EXPECT_OK(query_->Stop(base::Background()));
}

TEST_F(QueryTest, StopWithoutStartClosesTheQueueAtOnce) {
  query_ = NewQuery(base::Background(), transport_, nullptr, log_.Logger(), Streaming::kOn);
  // No loop has been started, so there is none to close the queue on its way out. Stop has to do
  // that itself, or a reader would wait on it for ever. The query also has to cope with null
  // options here.
  RZ_ASSERT_OK(query_->Stop(base::Background()));
  EXPECT_TRUE(Messages()->Closed());
}

TEST_F(QueryTest, RequestAfterStopWithoutStartFailsInsteadOfHanging) {
  query_ = NewQuery(base::Background(), transport_, nullptr, log_.Logger(), Streaming::kOn);
  RZ_ASSERT_OK(query_->Stop(base::Background()));
  // There was no loop whose end could fail this request, so the call must notice the earlier Stop
  // by itself. It runs on another thread so that the test waits for it through Await.
  auto result = std::async(std::launch::async, [&] { return query_->Interrupt(base::Background()); });
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, fakes::Await(result));
  EXPECT_TRUE(err.message().starts_with(Query::kLoopEndedMessage)) << err.message();
}

TEST_F(QueryTest, EndOfTheGivenContextEndsTheLoop) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // This context governs the life of the query. Start below gets a separate one that is not
  // cancelled, so it must be this one that ends the loop. Logger(true) is used because the line
  // checked at the end is a debug line.
  query_ = NewQuery(ctx, transport_, nullptr, log_.Logger(true), Streaming::kOn);
  RZ_ASSERT_OK(query_->Start(base::Background()));
  cancel();
  EXPECT_FALSE(Messages()->ReceiveFor(kHangGuard).has_value());
  query_.reset();  // joins the loop
  // Read after the reset above, when the loop has ended and its last line is in the log.
  EXPECT_TRUE(log_.Has("[SDK DEBUG] Message loop stopped: context cancelled"));
}

TEST_F(QueryTest, ContextUsageIsDecoded) {
  StartQuery();
  auto result = std::async(std::launch::async, [&] { return query_->GetContextUsage(base::Background()); });
  EXPECT_EQ(Json::parse(transport_->NextWrite())["request"], Json({{"subtype", "get_context_usage"}}));
  transport_->Reply("req_1", Json::parse(R"({"categories":[{"name":"System prompt","tokens":3000,"color":"gray"},
      {"name":"MCP tools","tokens":10,"color":"cyan","isDeferred":true}],"totalTokens":3010,"maxTokens":200000,
      "rawMaxTokens":200000,"percentage":1.5,"model":"claude-opus","isAutoCompactEnabled":true,
      "memoryFiles":[{"path":"CLAUDE.md","tokens":5}],"gridRows":[[{"color":"gray"}]],"autoCompactThreshold":150000,
      "skills":{"b":1,"a":2},"unknownKey":1})"));
  RZ_ASSERT_OK_AND_ASSIGN(auto usage, fakes::Await(result));
  ASSERT_EQ(usage.Categories.size(), 2u);
  EXPECT_EQ(usage.Categories[1].Name, "MCP tools");
  EXPECT_EQ(usage.Categories[1].IsDeferred, true);
  // A key missing from the reply stays unset and does not become false, so encoding the value
  // again can leave it out as well.
  EXPECT_FALSE(usage.Categories[0].IsDeferred.has_value());
  EXPECT_EQ(usage.TotalTokens, 3010);
  EXPECT_EQ(usage.Percentage, 1.5);
  EXPECT_EQ(usage.AutoCompactThreshold, 150000);
  // Encoding follows the order of the reply at the top level, not an alphabetical one. The unknown
  // key is gone, the skills come out sorted as a, b, and isDeferred appears only on the category
  // that had it.
  EXPECT_EQ(base::json::Dump(ToJson(usage)),
            R"({"categories":[{"name":"System prompt","tokens":3000,"color":"gray"},{"name":"MCP tools",)"
            R"("tokens":10,"color":"cyan","isDeferred":true}],"totalTokens":3010,"maxTokens":200000,)"
            R"("rawMaxTokens":200000,"percentage":1.5,"model":"claude-opus","isAutoCompactEnabled":true,)"
            R"("memoryFiles":[{"path":"CLAUDE.md","tokens":5}],"gridRows":[[{"color":"gray"}]],)"
            R"("autoCompactThreshold":150000,"skills":{"a":2,"b":1}})");
}

TEST_F(QueryTest, ContextUsageOfTheWrongShapeFails) {
  StartQuery();
  auto result = std::async(std::launch::async, [&] { return query_->GetContextUsage(base::Background()); });
  ASSERT_FALSE(transport_->NextWrite().empty());
  // A string where a whole number is expected. The reply itself is a success, so the failure has
  // to come from decoding it.
  transport_->Reply("req_1", {{"totalTokens", "many"}});
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, fakes::Await(result));
  EXPECT_TRUE(types::IsControlProtocolError(err));
  // The text names both the field and the type it should have had, so a changed reply format can
  // be traced to its key.
  EXPECT_EQ(err.message(),
            "failed to unmarshal context usage response: json: cannot unmarshal string into Go struct field "
            "ContextUsageResponse.totalTokens of type int64");
}

}  // namespace
}  // namespace rezaza::sdk::claude

namespace rezaza::sdk::claude {
namespace {

// Every Stop returns only once the callbacks that run have finished.
TEST(QueryStopTest, ASecondStopWaitsLikeTheFirst) {
  // The transport, the log and the options are declared before the query, so they are destroyed
  // after it. The query is given only the address of options.
  auto transport = std::make_shared<fakes::FakeTransport>();
  fakes::LogCapture log;
  types::ClaudeAgentOptions options;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  options.WithCanUseTool([&](const base::ContextPtr&, const std::string&, const JsonValue&,
                             const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    entered.set_value();
    // The callback does not look at its context, so a stop cannot cut it short. Only the test's
    // release lets it return.
    released.wait();
    return types::PermissionResultAllow{};
  });
  auto query = NewQuery(base::Background(), transport, &options, log.Logger(), Streaming::kOn);
  RZ_ASSERT_OK(query->Start(base::Background()));
  transport->Emit(R"({"type":"control_request","request_id":"p","request":{"subtype":"can_use_tool",)"
                  R"("tool_name":"Bash","input":{}}})");
  // Both stops must begin while the callback is running, so the test waits for that first and
  // fails if it does not happen in time.
  ASSERT_EQ(entered.get_future().wait_for(fakes::kHangGuard), std::future_status::ready);
  auto first = std::async(std::launch::async, [&] { return query->Stop(base::Background()); });
  auto second = std::async(std::launch::async, [&] { return query->Stop(base::Background()); });
  // Neither call may have returned yet. The second is the point of the test: it must not return
  // early just because another Stop is already under way, since its caller may go on to destroy
  // what the callback uses.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // With the callback free to finish, both calls have to complete, and both must report success.
  release.set_value();
  RZ_EXPECT_OK(fakes::Await(first));
  RZ_EXPECT_OK(fakes::Await(second));
}

}  // namespace
}  // namespace rezaza::sdk::claude

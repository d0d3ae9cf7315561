/*
 * Drives a Client through connecting, querying, reading turns and closing, and checks what goes
 * out and what comes back. Most tests hold the other end themselves: Emit plays a line of CLI
 * output, ReceiveResponse hands out the queue of one turn, and NextWrite gives back what the
 * client wrote. A few run a fake program from a script, so that a real process and pipes take
 * part. The answer to initialize must be arranged before Connect, and the initialize line taken
 * out before a test looks at its own writes. Turn reads are bounded by kHangGuard, so a stuck turn
 * fails instead of hanging.
 */
#include "sdk/claude/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_transport.h"
#include "sdk/claude/turn.h"
#include "sdk/claude/types/errors.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::sdk::claude {
namespace {

using fakes::FakeTransport;
using fakes::kHangGuard;
using types::Json;
using types::JsonValue;

// A client over a scripted transport that answers "initialize".
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be in place before Connect, which writes initialize and then waits for the reply;
    // with no answer Connect would sit there until its context ended or the client was closed.
    transport_->SetOnWrite(fakes::AnswerInitialize({{"commands", Json::array()}}));
    // The fixture keeps its own reference to the transport, so a test can go on emitting lines and
    // counting closes while the client uses the same object.
    auto client = NewClientForTesting(base::Background(), options_, transport_, log_.Logger());
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = std::move(*client);
  }

  // An ASSERT in here returns from this helper only, so after a failed connect the calling test
  // still runs on and reports its own failures as well.
  void Connect() {
    RZ_ASSERT_OK(client_->Connect(base::Background()));
    // Taking this line out lets the next NextWrite return the test's own request, and lets
    // PendingWrites() be compared with zero.
    ASSERT_FALSE(transport_->NextWrite().empty());  // the initialize line
  }

  // Every message of one turn until its queue closes.
  std::vector<std::string> ReadTurn() {
    auto turn = client_->ReceiveResponse(base::Background());
    std::vector<std::string> types;
    for (;;) {
      // ReceiveFor gives an error both when the queue is closed and when the time runs out, so the
      // error itself has to be looked at to tell a finished turn from a stuck one.
      auto msg = turn->ReceiveFor(kHangGuard);
      if (!msg) {
        EXPECT_TRUE(base::IsChannelClosed(msg.error())) << msg.error().message();
        return types;
      }
      types.push_back((*msg)->GetMessageType());
    }
  }

  std::shared_ptr<types::ClaudeAgentOptions> options_ = types::NewClaudeAgentOptions();
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  fakes::LogCapture log_;
  // Declared last so that it is destroyed first, while the log capture whose logger it was given
  // still exists.
  std::unique_ptr<Client> client_;
};

constexpr const char* kResultLine = R"({"type":"result","subtype":"success","session_id":"s","is_error":false})";

// Four lines go in before anybody reads. The first read takes system, assistant and result and
// stops there; the status line sent after the result stays behind and becomes the first message of
// the second turn.
TEST_F(ClientTest, TurnsEndAfterTheirResultAndLaterMessagesWaitForTheNextTurn) {
  Connect();
  EXPECT_TRUE(client_->IsConnected());
  RZ_ASSERT_OK(client_->Query(base::Background(), "hello"));
  // The whole line is compared as text, so the order of the keys counts too, and "default" is the
  // session a query gets when the call names none.
  EXPECT_EQ(transport_->NextWrite(),
            R"({"message":{"content":"hello","role":"user"},"parent_tool_use_id":null,"session_id":"default",)"
            R"("type":"user"})");
  transport_->Emit(R"({"type":"system","subtype":"init","session_id":"s"})");
  transport_->Emit(R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":"hi"}]}})");
  transport_->Emit(kResultLine);
  transport_->Emit(R"({"type":"system","subtype":"status"})");
  EXPECT_EQ(ReadTurn(), (std::vector<std::string>{"system", "assistant", "result"}));

  // The innermost pairs make one object and the braces around them make it a single element of the
  // array, which is the list of content blocks seen in the expected line.
  RZ_ASSERT_OK(client_->QueryWithContent(base::Background(), Json::array({{{"type", "text"}, {"text", "again"}}})));
  EXPECT_EQ(transport_->NextWrite(),
            R"({"message":{"content":[{"type":"text","text":"again"}],"role":"user"},"parent_tool_use_id":null,)"
            R"("session_id":"default","type":"user"})");
  transport_->Emit(kResultLine);
  // The "system" here is the status line left over from before this query; only the result was
  // emitted after it.
  EXPECT_EQ(ReadTurn(), (std::vector<std::string>{"system", "result"}));
  RZ_EXPECT_OK(client_->Close(base::Background()));
}

TEST_F(ClientTest, LongTurnThroughFullQueuesKeepsEveryMessageInOrder) {
  Connect();
  RZ_ASSERT_OK(client_->Query(base::Background(), "hello"));
  // More than the turn's queue holds, and more than any count of held messages once bounded
  // reading, all waiting before the reader starts.
  const int count = 10'000 + static_cast<int>(kTurnQueueSize) + 30;
  // Each line carries its own index, so the reader can notice a lost, repeated or swapped message
  // and not just a wrong total.
  for (int i = 0; i < count; ++i) transport_->Emit(R"({"type":"system","subtype":"n","n":)" + std::to_string(i) + "}");
  transport_->Emit(kResultLine);
  auto turn = client_->ReceiveResponse(base::Background());
  int next = 0;
  for (;;) {
    auto msg = turn->ReceiveFor(kHangGuard);
    // Leaves on any error, a timeout included; numbered messages missing at the end then show up
    // in the count check after the loop.
    if (!msg) break;
    if ((*msg)->GetMessageType() == "result") {
      // The result may come only after the last numbered message. It is not counted itself, and
      // reading goes on so that the loop ends through the queue and not through this message.
      EXPECT_EQ(next, count);
      continue;
    }
    // A cast to a reference throws std::bad_cast for a message of another class, so an unexpected
    // kind of message fails the test here instead of being skipped.
    EXPECT_EQ(dynamic_cast<const types::SystemMessage&>(**msg).Data.get()["n"], next);
    ++next;
  }
  EXPECT_EQ(next, count);
}

TEST_F(ClientTest, ChildThatDiesMidTurnClosesTheTurnWithoutAResult) {
  Connect();
  RZ_ASSERT_OK(client_->Query(base::Background(), "hello"));
  transport_->Emit(R"({"type":"system","subtype":"init","session_id":"s"})");
  // The output ends with no result line. ReadTurn still has to see a closed queue and not a
  // timeout, since it checks which of the two errors it got.
  transport_->EndOutput();
  EXPECT_EQ(ReadTurn(), std::vector<std::string>{"system"});
  // A control request now fails at once instead of waiting for an answer that cannot come.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, client_->Interrupt(base::Background()));
  EXPECT_TRUE(types::IsControlProtocolError(err));
}

TEST_F(ClientTest, BeforeConnectNothingIsWritten) {
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, client_->Query(base::Background(), ""));
  EXPECT_EQ(err.message(), "not connected - call Connect() first");
  EXPECT_TRUE(types::IsCLIConnectionError(err));
  // A null content value is refused with another message once connected, as the test after this
  // one shows. Getting the connection error here means that the connection is checked before the
  // argument.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto content_err, client_->QueryWithContent(base::Background(), JsonValue()));
  EXPECT_EQ(content_err.message(), "not connected - call Connect() first");
  // ReceiveResponse has no error to return, so without a connection it hands out a queue that is
  // closed already, and a loop reading it ends at once.
  EXPECT_TRUE(client_->ReceiveResponse(base::Background())->Closed());
  RZ_ASSERT_ERROR_AND_ASSIGN(auto control_err, client_->GetServerInfo(base::Background()));
  EXPECT_EQ(control_err.message(), "client not connected");
  RZ_EXPECT_OK(client_->Close(base::Background()));
  EXPECT_EQ(transport_->PendingWrites(), 0u);
  // Close succeeds on a client that was never connected, but it must leave a transport alone that
  // was never started.
  EXPECT_EQ(transport_->closes, 0);
}

TEST_F(ClientTest, EmptyPromptOrContentIsRefused) {
  Connect();
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, client_->Query(base::Background(), ""));
  EXPECT_EQ(err.message(), "prompt cannot be empty");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto content_err, client_->QueryWithContent(base::Background(), JsonValue()));
  EXPECT_EQ(content_err.message(), "content cannot be nil");
  // Connect() has taken the initialize line out, so zero pending writes means that neither refused
  // call sent anything.
  EXPECT_EQ(transport_->PendingWrites(), 0u);
}

TEST_F(ClientTest, SecondConnectFailsAndTheFirstConnectionKeepsWorking) {
  Connect();
  // The refusal must leave the running connection as it was; the SetModel round trip below is the
  // proof.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, client_->Connect(base::Background()));
  EXPECT_EQ(err.message(), "client already connected");
  EXPECT_TRUE(types::IsControlProtocolError(err));
  // SetModel returns only when its reply arrives, and the reply comes from this thread, so the
  // call needs a thread of its own; called directly it would wait for a line nobody sends.
  auto done = std::async(std::launch::async, [&] { return client_->SetModel(base::Background(), "opus"); });
  auto line = Json::parse(transport_->NextWrite());
  // Initialize used the first request id, so req_2 shows that the refused second Connect did not
  // use up an id or send a request.
  EXPECT_EQ(line["request_id"], "req_2");
  transport_->Reply("req_2", Json::object());
  RZ_EXPECT_OK(fakes::Await(done));
}

TEST_F(ClientTest, CloseStopsEverythingOnceAndControlOperationsFailAfterwards) {
  Connect();
  RZ_ASSERT_OK(client_->Close(base::Background()));
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_EQ(transport_->closes, 1);
  // A second Close is a success that does nothing: the count of transport closes stays at 1.
  RZ_EXPECT_OK(client_->Close(base::Background()));
  EXPECT_EQ(transport_->closes, 1);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, client_->GetContextUsage(base::Background()));
  EXPECT_EQ(err.message(), "client not connected");
}

// Each row spoils a fresh transport in one way and then connects. The wanted messages show how the
// error is wrapped: a refused or unanswered initialize gets both prefixes, a transport that does
// not start gets one of its own, and a child that had already failed is reported with its plain
// process error.
TEST_F(ClientTest, ConnectFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeTransport&)> arrange;
    std::string want;
    int closes;  // transport closes the failed Connect made
  };
  // Closes is 0 only in the row where the transport did not start, since nothing is there to
  // close. In the other three the transport was up, so the failed Connect has to close it once.
  const std::vector<Case> cases = {
      {"transport does not start",
       [](FakeTransport& t) { t.connect_error = types::NewCLIConnectionError("failed to start subprocess"); },
       "failed to connect to Claude CLI: failed to start subprocess", 0},
      {"child already failed", [](FakeTransport& t) { t.RecordError(types::NewProcessError("exited", 2)); },
       "exited (exit code: 2)", 1},
      {"initialize refused",
       [](FakeTransport& t) {
         // The refusal repeats the request id found in the written line, which is how a reply is
         // tied to the request waiting for it.
         t.SetOnWrite([](FakeTransport& fake, const Json& line) {
           fake.Emit(R"({"type":"control_response","response":{"subtype":"error","request_id":")" +
                  line["request_id"].get<std::string>() + R"(","error":"no"}})");
         });
       },
       "failed to initialize control protocol: initialization failed: no", 1},
      {"child exits before answering",
       [](FakeTransport& t) { t.SetOnWrite([](FakeTransport& fake, const Json&) { fake.EndOutput(); }); },
       "failed to initialize control protocol: initialization failed: " + std::string(Query::kLoopEndedMessage), 1},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<FakeTransport>();
    c.arrange(*transport);
    // No options at all are accepted here: the client is built from a null record and fails only
    // later, in Connect.
    RZ_ASSERT_OK_AND_ASSIGN(auto client,
                            NewClientForTesting(base::Background(), nullptr, transport, log_.Logger()));
    auto connect = std::async(std::launch::async, [&] { return client->Connect(base::Background()); });
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, fakes::Await(connect));
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_FALSE(client->IsConnected()) << c.name;
    EXPECT_EQ(transport->closes, c.closes) << c.name;
  }
}

// A CLI that exits at once may close its stdin before the initialize line is written; the
// exit, seen a moment later by the reader, is what Connect reports, not the broken pipe.
TEST_F(ClientTest, AnInitializeWriteThatFailsReportsTheExitThatFollows) {
  auto transport = std::make_shared<FakeTransport>();
  // The write fails while nothing is known about the child yet, so Connect has to hold its error
  // back for a while and see whether an exit explains it.
  transport->fail_writes = true;
  RZ_ASSERT_OK_AND_ASSIGN(auto client, NewClientForTesting(base::Background(), nullptr, transport, log_.Logger()));
  auto connect = std::async(std::launch::async, [&] { return client->Connect(base::Background()); });
  // Lets the failed write happen first, so that Connect is already waiting when the exit comes.
  // The pause has to stay shorter than kExitAfterFailedWrite; after that time Connect gives up and
  // reports the write error, as the second half shows.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Recorded before the output ends, so that the cause is there when the end of the output is
  // noticed and can be added to the message.
  transport->RecordError(types::NewProcessError("subprocess exited with error: exit status 1 (stderr: bad flag)", 1));
  transport->EndOutput();
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, fakes::Await(connect));
  EXPECT_EQ(err.message(), "failed to initialize control protocol: initialization failed: " +
                               std::string(Query::kLoopEndedMessage) +
                               ": subprocess exited with error: exit status 1 (stderr: bad flag) (exit code: 1)");
  // The process error stays reachable under the prefixes put around it, so a caller can read the
  // exit code without taking the text apart.
  const auto* died = base::FindDetail<types::ProcessError>(err);
  ASSERT_NE(died, nullptr);
  EXPECT_EQ(died->ExitCode, 1);

  // A failed write with no exit behind it keeps its own error, after the bounded wait.
  auto alive = std::make_shared<FakeTransport>();
  alive->fail_writes = true;
  RZ_ASSERT_OK_AND_ASSIGN(auto other, NewClientForTesting(base::Background(), nullptr, alive, log_.Logger()));
  const auto start = std::chrono::steady_clock::now();
  // Called straight from this thread, since nothing has to happen at the other end while it waits.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto write_err, other->Connect(base::Background()));
  // The lower bound shows that Connect did wait for an exit and did not return the write error at
  // once. A steady clock is used because a change of the system time must not alter the measure.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kExitAfterFailedWrite);
  EXPECT_EQ(write_err.message(),
            "failed to initialize control protocol: initialization failed: failed to send control request: failed "
            "to write to subprocess stdin");
}

// The caller's deadline ends Connect with a deadline error, although it also ends the
// query's loop (which fails the waiting request as if the output had ended).
TEST_F(ClientTest, ACliThatNeverAnswersEndsAtTheCallersDeadline) {
  auto transport = std::make_shared<FakeTransport>();  // never answers "initialize"
  RZ_ASSERT_OK_AND_ASSIGN(auto client, NewClientForTesting(base::Background(), nullptr, transport, log_.Logger()));
  // Two ends race here, the deadline and the loop it stops, so one round could pass by luck.
  // Twenty rounds of 20 ms take at least 0.4 s. Using the same client throughout also shows that a
  // failed Connect can be tried again and does not count as "already connected".
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(20));
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, client->Connect(ctx));
    cancel();
    EXPECT_TRUE(base::IsDeadlineExceeded(err)) << err.message();
    EXPECT_EQ(err.message(), "failed to initialize control protocol: initialization failed: context deadline exceeded");
    EXPECT_FALSE(client->IsConnected());
  }
}

TEST_F(ClientTest, ConnectAfterTheClientContextEndedFails) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto transport = std::make_shared<FakeTransport>();
  RZ_ASSERT_OK_AND_ASSIGN(auto client, NewClientForTesting(ctx, nullptr, transport, log_.Logger()));
  // Only the context the client was made with has ended; Connect gets a live one. The client's own
  // context must be enough to stop it, and the transport must be closed all the same.
  cancel();
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, client->Connect(base::Background()));
  EXPECT_TRUE(base::IsContextCanceled(err));
  EXPECT_EQ(transport->closes, 1);
}

TEST_F(ClientTest, PermissionCallbackSelectsTheStdioPromptTool) {
  auto allow = [](const base::ContextPtr&, const std::string&, const JsonValue&,
                  const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    return types::PermissionResultAllow{};
  };
  auto options = types::NewClaudeAgentOptions();
  options->WithCLIPath(REZAZA_FAKE_CLAUDE).WithCanUseTool(allow);
  RZ_ASSERT_OK(NewClient(base::Background(), options));
  // The client works on its own copy: the record can serve another client as it is.
  EXPECT_FALSE(options->PermissionPromptToolName.has_value());
  // Had the first call written a prompt tool name into the shared record, this one would find a
  // callback and a name together, the pair that is refused below.
  RZ_ASSERT_OK(NewClient(base::Background(), options));

  auto both = types::NewClaudeAgentOptions();
  both->WithCLIPath(REZAZA_FAKE_CLAUDE).WithCanUseTool(allow).WithPermissionPromptToolName("mcp__perm");
  // The conflict is found when the client is built, before any connection is tried.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, NewClient(base::Background(), both));
  EXPECT_EQ(err.message(), "can_use_tool callback cannot be used with permission_prompt_tool_name");
}

// The client against the fake `claude` program, over real pipes.
class ClientWithFakeCliTest : public ::testing::Test {
 protected:
  std::shared_ptr<types::ClaudeAgentOptions> Options(const std::string& script) {
    return fakes::FakeCliOptions(dir_, script);
  }

  // Both members outlive the clients, which are local to the test bodies, so the home and the
  // script directory are still there while a client shuts its child down.
  rezaza::testing::TempHome home_;
  rezaza::testing::TempDir dir_;
};

TEST_F(ClientWithFakeCliTest, ConversationWithAPermissionQuestion) {
  // The steps follow the calls below in order: initialize, the prompt, the permission question,
  // its answer, then the tool result and the end of the turn. Five lines are sent but only three
  // reach the reader: the reply to initialize and the permission question are control traffic,
  // which the client handles itself.
  auto options = Options(
      "expect \"subtype\":\"initialize\"\n"
      "send {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"req_1\","
      "\"response\":{\"commands\":[]}}}\n"
      "expect \"content\":\"please make a file\"\n"
      "send {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s1\"}\n"
      "send {\"type\":\"control_request\",\"request_id\":\"f54ed496\",\"request\":{\"subtype\":\"can_use_tool\","
      "\"tool_name\":\"Bash\",\"input\":{\"command\":\"echo hi > f\"},\"permission_suggestions\":[]}}\n"
      "expect \"behavior\":\"allow\"\n"
      "send {\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\","
      "\"tool_use_id\":\"t1\",\"content\":\"hi\",\"is_error\":false}]},\"session_id\":\"s1\"}\n"
      "send {\"type\":\"result\",\"subtype\":\"success\",\"session_id\":\"s1\",\"is_error\":false,\"num_turns\":1}\n"
      "wait-eof\n");
  // The callback runs on a pool thread; what orders it before the check below passes through
  // the CLI process, which a race detector cannot see, so the list has a lock of its own.
  std::mutex asked_mu;
  // The callback holds references to the list and its lock. They are declared before the client,
  // so the client is destroyed first and no callback outlives what it points to.
  std::vector<std::string> asked;
  options->WithCanUseTool([&](const base::ContextPtr&, const std::string& tool, const JsonValue&,
                              const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    std::lock_guard lock(asked_mu);
    asked.push_back(tool);
    return types::PermissionResultAllow{};
  });
  RZ_ASSERT_OK_AND_ASSIGN(auto client, NewClient(base::Background(), options));
  RZ_ASSERT_OK(client->Connect(base::Background()));
  RZ_ASSERT_OK(client->Query(base::Background(), "please make a file"));
  auto turn = client->ReceiveResponse(base::Background());
  std::vector<types::MessagePtr> messages;
  while (auto msg = turn->ReceiveFor(kHangGuard)) messages.push_back(*msg);
  // The loop above stops on any error, so this count is what shows that the turn was complete:
  // system, user, result.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]->GetMessageType(), "system");
  const auto& user = dynamic_cast<const types::UserMessage&>(*messages[1]);
  // The script sent the content as an array, so the variant must hold blocks and not plain text.
  ASSERT_TRUE(std::holds_alternative<types::ContentBlocks>(user.Content));
  const auto& result = dynamic_cast<const types::ResultMessage&>(*messages[2]);
  EXPECT_EQ(result.SessionID, "s1");
  {
    std::lock_guard lock(asked_mu);
    EXPECT_EQ(asked, std::vector<std::string>{"Bash"});
  }
  RZ_EXPECT_OK(client->Close(base::Background()));
}

// True once process `pid` (a child of this process) has ended: gone, or a zombie nobody
// has reaped yet.
bool ProcessEnded(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // No such file means that the process has been reaped already, which counts as ended.
  if (!std::getline(stat, text)) return true;
  // The line reads: pid, name in brackets, state. The name may itself hold spaces and brackets, so
  // the last ')' is the one to look for. In "12 (a) b) Z" it sits at index 8, and the state letter
  // two further on, at 10.
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' ||
         text[paren + 2] == 'X';
}

// The context given to Connect is the conversation's: its end alone ends the turn being
// read, the context of a permission question still waiting, and the CLI child, although
// the client itself lives under a context that never ends.
TEST_F(ClientWithFakeCliTest, CancellingTheConnectContextEndsTheQueryItsCallbacksAndTheCli) {
  // The pid line goes out before the prompt is expected, so it is the first message of the turn,
  // and the question comes only after the query. The script then hangs, so the end of the child
  // has to come from the cancel.
  auto options = Options(
      "expect \"subtype\":\"initialize\"\n"
      "send {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"req_1\","
      "\"response\":{\"commands\":[]}}}\n"
      "pid\n"
      "expect \"content\":\"go\"\n"
      "send {\"type\":\"control_request\",\"request_id\":\"q1\",\"request\":{\"subtype\":\"can_use_tool\","
      "\"tool_name\":\"Bash\",\"input\":{\"command\":\"ls\"},\"permission_suggestions\":[]}}\n"
      "hang\n");
  // A promise can be set only once, so the test relies on the callback running a single time. Both
  // promises are declared before the client, which is therefore destroyed before them.
  std::promise<void> asked;
  std::promise<base::Status> callback_end;
  options->WithCanUseTool([&](const base::ContextPtr& ctx, const std::string&, const JsonValue&,
                              const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    asked.set_value();
    (void)ctx->WaitFor(kHangGuard);
    // Read after the wait: if the wait ran out without a cancel, the context has no error, the
    // status is a success, and the assertion on it below fails.
    callback_end.set_value(ctx->Err());
    return types::PermissionResultDeny{};
  });
  RZ_ASSERT_OK_AND_ASSIGN(auto client, NewClient(base::Background(), options));
  auto [conversation, cancel] = base::WithCancel(base::Background());
  RZ_ASSERT_OK(client->Connect(conversation));
  RZ_ASSERT_OK(client->Query(base::Background(), "go"));
  // The query and this read use a context that never ends, so the turn can close only because the
  // context given to Connect did.
  auto turn = client->ReceiveResponse(base::Background());
  RZ_ASSERT_OK_AND_ASSIGN(auto first, turn->ReceiveFor(kHangGuard));
  const auto& pid_line = dynamic_cast<const types::SystemMessage&>(*first);
  ASSERT_EQ(pid_line.Subtype, "fake_pid");
  const int pid = pid_line.Data.get().at("pid").get<int>();
  auto asked_future = asked.get_future();
  ASSERT_EQ(asked_future.wait_for(kHangGuard), std::future_status::ready);
  // The child must still be running at this point, or finding it gone after the cancel would prove
  // nothing.
  ASSERT_FALSE(ProcessEnded(pid));

  // Cancelled only once the callback is known to be inside its wait; earlier, the question might
  // never have reached it.
  cancel();
  auto ended_future = callback_end.get_future();
  base::Status seen = fakes::Await(ended_future);
  ASSERT_FALSE(seen.has_value()) << "the permission callback's context did not end";
  EXPECT_TRUE(base::IsContextCanceled(seen.error())) << seen.error().message();
  // The script sent nothing more for this turn, so the next thing to come out must be the closing
  // of the queue.
  auto rest = turn->ReceiveFor(kHangGuard);
  ASSERT_FALSE(rest.has_value()) << (*rest)->GetMessageType();
  EXPECT_TRUE(base::IsChannelClosed(rest.error())) << rest.error().message();
  EXPECT_FALSE(client->IsConnected());
  // Nothing above waits for the process itself to end, so it is polled every 5 ms, for at most
  // kHangGuard.
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  while (!ProcessEnded(pid) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ProcessEnded(pid)) << "the CLI child still runs";
  RZ_EXPECT_OK(client->Close(base::Background()));
}

TEST_F(ClientWithFakeCliTest, CliThatExitsBeforeAnsweringFailsConnect) {
  RZ_ASSERT_OK_AND_ASSIGN(auto client, NewClient(base::Background(), Options("expect initialize\nexit 1\n")));
  auto connect = std::async(std::launch::async, [&] { return client->Connect(base::Background()); });
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, fakes::Await(connect));
  EXPECT_FALSE(client->IsConnected());
  // The exit can show up as the process's error or as the failure of the waiting request, so
  // either kind is accepted.
  EXPECT_TRUE(types::IsControlProtocolError(err) || types::IsProcessError(err)) << err.message();
}

}  // namespace
}  // namespace rezaza::sdk::claude

namespace rezaza::sdk::claude {
namespace {

using fakes::FakeTransport;
using fakes::kHangGuard;
using types::Json;
using types::JsonValue;

// Same text as kResultLine. The two unnamed namespaces are one and the same within a source file,
// so this constant needs a name of its own.
constexpr const char* kTurnResult = R"({"type":"result","subtype":"success","session_id":"s","is_error":false})";
constexpr const char* kAssistantLine =
    R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":"hi"}]}})";

// Arranges the answer to initialize, connects, and takes the initialize line out, so that the
// caller's next NextWrite sees its own traffic. Returns null if the client could not be built; a
// failed Connect is recorded but the client is still returned. The log must outlive the client, so
// callers declare it first.
std::unique_ptr<Client> ConnectedClient(const std::shared_ptr<FakeTransport>& transport,
                                        std::shared_ptr<types::ClaudeAgentOptions> options, fakes::LogCapture& log) {
  transport->SetOnWrite(fakes::AnswerInitialize());
  auto client = NewClientForTesting(base::Background(), std::move(options), transport, log.Logger());
  EXPECT_TRUE(client.has_value());
  // A fatal ASSERT needs a function that returns void, so the failure is recorded above and the
  // null is returned by hand.
  if (!client) return nullptr;
  auto connected = (*client)->Connect(base::Background());
  EXPECT_TRUE(connected.has_value()) << connected.error().message();
  (void)transport->NextWrite();  // the initialize line
  return std::move(*client);
}

// A second reader in the middle of a turn takes over the rest of it: nothing is lost and
// nothing goes to the wrong turn.
TEST(ClientTurnTest, ASecondReaderMidTurnTakesOverTheRestOfTheTurn) {
  auto transport = std::make_shared<FakeTransport>();
  fakes::LogCapture log;
  auto client = ConnectedClient(transport, types::NewClaudeAgentOptions(), log);
  ASSERT_NE(client, nullptr);
  transport->Emit(R"({"type":"system","subtype":"one"})");
  transport->Emit(R"({"type":"system","subtype":"two"})");
  transport->Emit(R"({"type":"system","subtype":"three"})");
  transport->Emit(kTurnResult);
  transport->Emit(R"({"type":"system","subtype":"next"})");
  auto first = client->ReceiveResponse(base::Background());
  auto got = first->ReceiveFor(kHangGuard);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(dynamic_cast<const types::SystemMessage&>(**got).Subtype, "one");
  auto second = client->ReceiveResponse(base::Background());
  // Messages already queued for the first reader come out there and the rest goes to the second.
  // Where the split falls is not fixed, so the test joins both, first reader first, and expects
  // two, three and the result.
  std::vector<std::string> rest;
  while (auto msg = first->ReceiveFor(kHangGuard)) rest.push_back((*msg)->GetMessageType());
  while (auto msg = second->ReceiveFor(kHangGuard)) rest.push_back((*msg)->GetMessageType());
  EXPECT_EQ(rest, (std::vector<std::string>{"system", "system", "result"}));
  // A third reader gets the line after the result, so the turn that changed hands still ended
  // exactly at its result.
  auto next = client->ReceiveResponse(base::Background());
  auto after = next->ReceiveFor(kHangGuard);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(dynamic_cast<const types::SystemMessage&>(**after).Subtype, "next");
}

// A reader that gives up (its context ends) leaves what it did not take to the next one.
TEST(ClientTurnTest, AReaderThatGivesUpLeavesTheRestToTheNext) {
  auto transport = std::make_shared<FakeTransport>();
  fakes::LogCapture log;
  auto client = ConnectedClient(transport, types::NewClaudeAgentOptions(), log);
  ASSERT_NE(client, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto first = client->ReceiveResponse(ctx);
  transport->Emit(kAssistantLine);
  transport->Emit(kTurnResult);
  auto got = first->ReceiveFor(kHangGuard);
  ASSERT_TRUE(got.has_value());
  cancel();
  std::vector<std::string> types;
  while (auto msg = first->ReceiveFor(kHangGuard)) types.push_back((*msg)->GetMessageType());
  // The result (read by the first reader, or left for the next) and then the next turn.
  transport->Emit(R"({"type":"system","subtype":"next"})");
  // If the first reader got the result, one more reader finds the next line. If not, one takes the
  // result, its turn closes, and another takes the line; the third is spare. The inner loop stops
  // at two messages because the last turn has no result, and a further read would wait out the
  // whole hang guard.
  for (int reader = 0; reader < 3 && types.size() < 2; ++reader) {
    auto next = client->ReceiveResponse(base::Background());
    while (types.size() < 2) {
      auto msg = next->ReceiveFor(kHangGuard);
      if (!msg) break;
      types.push_back((*msg)->GetMessageType());
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"result", "system"}));
}

// A line that could not be read (it may have been the result) ends the turn with its error.
TEST(ClientTurnTest, AnUnreadableLineEndsTheTurn) {
  auto transport = std::make_shared<FakeTransport>();
  fakes::LogCapture log;
  auto client = ConnectedClient(transport, types::NewClaudeAgentOptions(), log);
  ASSERT_NE(client, nullptr);
  transport->Emit(kAssistantLine);
  transport->EmitStreamError(types::NewJSONDecodeError("failed to determine message type", "{\"type\":\"res"));
  transport->Emit(kTurnResult);
  auto turn = client->ReceiveResponse(base::Background());
  std::vector<types::MessagePtr> messages;
  while (auto msg = turn->ReceiveFor(kHangGuard)) messages.push_back(*msg);
  // The assistant message and the error make up this turn. The result line sent after them belongs
  // to the next one, which is read below.
  ASSERT_EQ(messages.size(), 2u);
  const auto* failed = dynamic_cast<const types::StreamErrorMessage*>(messages[1].get());
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(types::IsJSONDecodeError(failed->Error));
  // The next turn goes on.
  auto next = client->ReceiveResponse(base::Background());
  auto result = next->ReceiveFor(kHangGuard);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)->GetMessageType(), "result");
}

// A permission callback that calls the client while it closes: neither waits for the other.
TEST(ClientTurnTest, ACallbackMayCallTheClientWhileItCloses) {
  // The order is enforced in steps: the callback reports that it has started, the closing thread
  // gives its signal just before it calls Close, and only then does the callback use the client.
  // Were Close to hold something the callback needs while waiting for it, both would be stuck and
  // the bounded waits below would fail.
  auto transport = std::make_shared<FakeTransport>();
  fakes::LogCapture log;
  std::promise<void> entered;
  std::promise<void> closing;
  auto closing_seen = closing.get_future().share();
  // The callback has to exist before the client it calls, so it captures this pointer by
  // reference. It is filled in before the permission request is emitted, so the callback does not
  // see it null.
  Client* self = nullptr;
  std::promise<std::pair<bool, std::string>> seen;
  auto options = types::NewClaudeAgentOptions();
  options->WithCanUseTool([&](const base::ContextPtr&, const std::string&, const JsonValue&,
                              const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    entered.set_value();
    closing_seen.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // Close is waiting for us now
    const bool connected = self->IsConnected();
    auto interrupted = self->Interrupt(base::Background());
    seen.set_value({connected, interrupted ? "" : interrupted.error().message()});
    return types::PermissionResultDeny{.Behavior = "deny", .Interrupt = true};
  });
  auto client = ConnectedClient(transport, options, log);
  ASSERT_NE(client, nullptr);
  self = client.get();
  transport->Emit(R"({"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool",)"
                  R"("tool_name":"Bash","input":{"command":"ls"}}})");
  ASSERT_EQ(entered.get_future().wait_for(kHangGuard), std::future_status::ready);
  auto closed = std::async(std::launch::async, [&] {
    // Close cannot signal from inside itself, so this is sent just before the call; the short
    // sleep in the callback covers the gap.
    closing.set_value();
    return client->Close(base::Background());
  });
  RZ_EXPECT_OK(fakes::Await(closed));
  auto answers = seen.get_future();
  ASSERT_EQ(answers.wait_for(kHangGuard), std::future_status::ready);
  auto [connected, interrupt_error] = answers.get();
  // The client stops being connected as soon as closing begins, not when it is finished: the
  // callback saw this while Close was still waiting.
  EXPECT_FALSE(connected);
  EXPECT_EQ(interrupt_error, "client not connected");
}

// Connect, IsConnected and Close do not wait for a CLI that never answers initialize.
TEST(ClientTurnTest, ACliThatNeverAnswersBlocksNothingButConnect) {
  auto transport = std::make_shared<FakeTransport>();
  fakes::LogCapture log;
  auto client_or = NewClientForTesting(base::Background(), types::NewClaudeAgentOptions(), transport, log.Logger());
  ASSERT_TRUE(client_or.has_value());
  auto client = std::move(*client_or);
  // This Connect has no deadline and gets no answer, so only the Close below can end it.
  auto connecting = std::async(std::launch::async, [&] { return client->Connect(base::Background()); });
  // Also makes sure that Connect is past its write and waiting before the other calls are tried.
  ASSERT_FALSE(transport->NextWrite().empty());  // initialize went out; no answer comes
  auto others = std::async(std::launch::async, [&] {
    const bool connected = client->IsConnected();
    auto closed = client->Close(base::Background());
    return std::make_pair(connected, closed.has_value());
  });
  auto [connected, closed_ok] = fakes::Await(others);
  EXPECT_FALSE(connected);
  EXPECT_TRUE(closed_ok);
  // The close ends the connect that waits.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, fakes::Await(connecting));
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(err.message().starts_with("failed to initialize control protocol: ")) << err.message();
}

// A callback that throws gives the CLI an error reply; the process goes on.
TEST(ClientTurnTest, ACallbackThatThrowsBecomesAnErrorReply) {
  auto transport = std::make_shared<FakeTransport>();
  fakes::LogCapture log;
  auto options = types::NewClaudeAgentOptions();
  options->WithCanUseTool([](const base::ContextPtr&, const std::string&, const JsonValue&,
                             const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    // The callback is run by the client, not by the test. An exception that left the function of a
    // plain thread would end the whole process, so it has to be caught and turned into a reply.
    throw std::runtime_error("policy exploded");
  });
  types::HookMatcher matcher;
  matcher.Hooks.push_back([](const base::ContextPtr&, const JsonValue&, const std::optional<std::string>&,
                             const types::HookContext&) -> base::Result<JsonValue> {
    throw std::logic_error("hook exploded");
  });
  options->WithHook("PreToolUse", matcher);
  auto client = ConnectedClient(transport, options, log);
  ASSERT_NE(client, nullptr);
  struct Case {
    std::string request, want;
  };
  // The two kinds of callback throw different standard exceptions, and hook_1 names the only hook
  // registered, so each row reaches exactly one of them.
  for (const auto& c : {Case{R"({"subtype":"can_use_tool","tool_name":"Bash","input":{}})", "policy exploded"},
                        Case{R"({"subtype":"hook_callback","callback_id":"hook_1","input":{}})", "hook exploded"}}) {
    // Both rows use the id "r"; the first request has been answered by the time the second goes
    // out, because its reply is read in between.
    transport->Emit(R"({"type":"control_request","request_id":"r","request":)" + c.request + "}");
    auto reply = Json::parse(transport->NextWrite());
    EXPECT_EQ(reply["response"]["subtype"], "error") << reply.dump();
    EXPECT_NE(reply["response"]["error"].get<std::string>().find(c.want), std::string::npos) << reply.dump();
  }
  RZ_EXPECT_OK(client->Close(base::Background()));
}

}  // namespace
}  // namespace rezaza::sdk::claude

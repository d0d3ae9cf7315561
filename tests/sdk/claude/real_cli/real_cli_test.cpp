// The driver against the real Claude Code CLI, with the Messages API stand-in in place of
// the model: what the client sends must be what the CLI understands, and what the CLI prints
// must come back as the typed messages the callers rely on.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <future>
#include <iterator>
#include <sstream>
#include <chrono>
#include <thread>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "messages_api_standin.h"
#include "sdk/claude/client.h"
#include "sdk/claude/one_shot_query.h"
#include "sdk/claude/types/errors.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::sdk::claude {
namespace {

using types::JsonValue;
using types::MessagePtr;

// Each wait is bounded so that a CLI that stops talking fails the test instead of hanging it.
constexpr auto kGuard = std::chrono::seconds(90);

class RealCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(REZAZA_REAL_CLAUDE))
        << "the Claude Code CLI is not installed; run tests/sdk/claude/real_cli/install-claude-cli";
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kGuard);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override { cancel_(); }

  // Options every test starts from. HOME points at the temporary home, which is how
  // CloseLetsTheCliEndItsSession can plant a settings file for the CLI. The working directory is
  // where a tool's relative path such as made-by-tool.txt ends up.
  std::shared_ptr<types::ClaudeAgentOptions> Options() {
    auto options = types::NewClaudeAgentOptions();
    options->WithCLIPath(REZAZA_REAL_CLAUDE)
        .WithCWD(work_.str())
        .WithEnv(fixtures::OfflineCliEnvironment(api_.base_url()))
        .WithEnvVar("HOME", home_.path().string());
    return options;
  }

  // Returns null when creating or connecting the client fails. The checks are EXPECT because
  // gtest's ASSERT macros only work in functions returning void, so each caller has to stop on
  // null itself.
  std::unique_ptr<Client> Connected(std::shared_ptr<types::ClaudeAgentOptions> options) {
    auto client = NewClient(ctx_, std::move(options));
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(client.has_value()) << client.error().message();
    if (!client) return nullptr;
    auto connected = (*client)->Connect(ctx_);
    EXPECT_TRUE(connected.has_value()) << connected.error().message();
    return connected ? std::move(*client) : nullptr;
  }

  // The messages of one turn until its queue closes.
  std::vector<MessagePtr> Turn(Client& client) {
    // Blocks until the turn's queue closes. The list can come back empty, for instance when the
    // deadline passes first, so check that before using back().
    std::vector<MessagePtr> out;
    auto turn = client.ReceiveResponse(ctx_);
    while (auto msg = turn->Receive()) out.push_back(*msg);
    return out;
  }

  // Keeps the messages whose dynamic type is T, in their original order. The pointers are borrowed
  // from the given vector and are valid only while its messages live.
  template <class T>
  static std::vector<const T*> All(const std::vector<MessagePtr>& messages) {
    std::vector<const T*> out;
    for (const auto& m : messages) {
      if (const auto* t = dynamic_cast<const T*>(m.get())) out.push_back(t);
    }
    return out;
  }

  // Joins the text blocks of all assistant messages with nothing between them. Comparing the
  // result for equality therefore also proves that the turn brought no further text.
  static std::string Texts(const std::vector<MessagePtr>& messages) {
    std::string out;
    for (const auto* a : All<types::AssistantMessage>(messages)) {
      for (const auto& block : a->Content) {
        if (const auto* t = dynamic_cast<const types::TextBlock*>(block.get())) out += t->Text;
      }
    }
    return out;
  }

  // The tool results the CLI reported back in user messages.
  static std::vector<const types::ToolResultBlock*> ToolResults(const std::vector<MessagePtr>& messages) {
    std::vector<const types::ToolResultBlock*> out;
    for (const auto* u : All<types::UserMessage>(messages)) {
      // User content is a variant. When it holds something other than blocks, get_if yields null
      // and the message adds no tool results.
      if (const auto* blocks = std::get_if<types::ContentBlocks>(&u->Content)) {
        for (const auto& block : *blocks) {
          if (const auto* r = dynamic_cast<const types::ToolResultBlock*>(block.get())) out.push_back(r);
        }
      }
    }
    return out;
  }

  rezaza::testing::TempHome home_;
  rezaza::testing::TempDir work_;
  fixtures::MessagesApiStandIn api_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
};

TEST_F(RealCliTest, PlainTextTurn) {
  auto client = Connected(Options());
  ASSERT_NE(client, nullptr);
  RZ_ASSERT_OK(client->Query(ctx_, "hello"));
  auto messages = Turn(*client);
  ASSERT_FALSE(messages.empty());
  auto systems = All<types::SystemMessage>(messages);
  ASSERT_FALSE(systems.empty());
  // The first system message has to be the init one; a later init would not satisfy this.
  EXPECT_TRUE(systems.front()->IsInit());
  EXPECT_EQ(Texts(messages), "Hello from the stand-in.");
  // A completed turn ends with its result message, so the last element is cast instead of
  // searching the list. Anything arriving after the result would fail the test.
  const auto* result = dynamic_cast<const types::ResultMessage*>(messages.back().get());
  ASSERT_NE(result, nullptr) << messages.back()->GetMessageType();
  EXPECT_FALSE(result->IsError);
  EXPECT_FALSE(result->SessionID.empty());
  EXPECT_EQ(result->Result, "Hello from the stand-in.");
  // The CLI writes its per-model usage as "modelUsage".
  EXPECT_TRUE(result->ModelUsage.is_object());
  RZ_EXPECT_OK(client->Close(ctx_));
}

TEST_F(RealCliTest, AllowedToolWritesTheFile) {
  auto options = Options();
  // The callback refers to these two by reference, so they are declared before the client and
  // outlive it. The mutex lets the callback run on another thread than the test.
  std::mutex mu;
  std::vector<std::string> asked;
  options->WithCanUseTool([&](const base::ContextPtr&, const std::string& tool, const JsonValue& input,
                              const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    std::lock_guard lock(mu);
    // A tool input without a "command" gives an empty string here, which then shows up as a
    // mismatch in the comparison below.
    asked.push_back(tool + " " + input.get().value("command", ""));
    return types::PermissionResultAllow{.Behavior = "allow"};
  });
  auto client = Connected(options);
  ASSERT_NE(client, nullptr);
  RZ_ASSERT_OK(client->Query(ctx_, "please make a file"));
  auto messages = Turn(*client);
  {
    std::lock_guard lock(mu);
    // Comparing the whole vector checks the tool's name, its exact command and that permission was
    // asked once, not twice.
    EXPECT_EQ(asked, std::vector<std::string>{"Bash echo hi > made-by-tool.txt && cat made-by-tool.txt"});
  }
  std::ifstream made(work_.path() / "made-by-tool.txt");
  std::string content;
  // getline drops the newline that echo writes, leaving "hi". If the file was never made, the
  // stream fails and content stays empty.
  std::getline(made, content);
  EXPECT_EQ(content, "hi");
  auto results = ToolResults(messages);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0]->IsError, true);
  EXPECT_EQ(Texts(messages), "Tool said: hi");
  ASSERT_NE(dynamic_cast<const types::ResultMessage*>(messages.back().get()), nullptr);
  RZ_EXPECT_OK(client->Close(ctx_));
}

// A denial has to show in three places: the command leaves no file, the tool result is marked as
// an error, and the callback's message turns up in the model's final text.
TEST_F(RealCliTest, DeniedToolTellsTheModel) {
  auto options = Options();
  options->WithCanUseTool([](const base::ContextPtr&, const std::string&, const JsonValue&,
                             const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    return types::PermissionResultDeny{.Behavior = "deny", .Message = "Denied by the test"};
  });
  auto client = Connected(options);
  ASSERT_NE(client, nullptr);
  RZ_ASSERT_OK(client->Query(ctx_, "please make a file"));
  auto messages = Turn(*client);
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "made-by-tool.txt"));
  auto results = ToolResults(messages);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->IsError, true);
  EXPECT_NE(Texts(messages).find("Denied by the test"), std::string::npos) << Texts(messages);
  ASSERT_NE(dynamic_cast<const types::ResultMessage*>(messages.back().get()), nullptr);
  RZ_EXPECT_OK(client->Close(ctx_));
}

TEST_F(RealCliTest, InterruptEndsTheTurnAndTheNextTurnWorks) {
  auto client = Connected(Options());
  ASSERT_NE(client, nullptr);
  RZ_ASSERT_OK(client->Query(ctx_, "please be slow"));
  auto turn = client->ReceiveResponse(ctx_);
  // The interrupt must hit a model request that is already running. Sent earlier, it could arrive
  // before there was anything to stop.
  ASSERT_TRUE(api_.WaitForSlowAnswer(60));
  RZ_ASSERT_OK(client->Interrupt(ctx_));
  // Checks from the server's side that the CLI dropped its request, which the client's messages
  // alone would not prove.
  ASSERT_TRUE(api_.WaitForSlowAnswerAbandoned(30)) << "the model request went on after the interrupt";
  std::vector<MessagePtr> messages;
  while (auto msg = turn->Receive()) messages.push_back(*msg);
  // The interrupted turn is read to its end before the next Query, so its leftovers cannot mix
  // into the second turn's text. It still has to close with a result message.
  ASSERT_FALSE(messages.empty());
  ASSERT_NE(dynamic_cast<const types::ResultMessage*>(messages.back().get()), nullptr);

  RZ_ASSERT_OK(client->Query(ctx_, "hello again"));
  auto next = Turn(*client);
  EXPECT_EQ(Texts(next), "Hello from the stand-in.");
  RZ_EXPECT_OK(client->Close(ctx_));
}

TEST_F(RealCliTest, TwoTurnsOnOneClientShareTheSession) {
  auto client = Connected(Options());
  ASSERT_NE(client, nullptr);
  std::vector<std::string> sessions;
  for (const char* prompt : {"hello", "hello again"}) {
    RZ_ASSERT_OK(client->Query(ctx_, prompt));
    auto messages = Turn(*client);
    EXPECT_EQ(Texts(messages), "Hello from the stand-in.") << prompt;
    const auto* result = dynamic_cast<const types::ResultMessage*>(messages.back().get());
    ASSERT_NE(result, nullptr) << prompt;
    sessions.push_back(result->SessionID);
  }
  // Both elements exist at this point, because the assertions in the loop leave the test before a
  // session could be skipped.
  EXPECT_EQ(sessions[0], sessions[1]);
  // The second request carried the whole conversation.
  auto requests = api_.MessageRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().find("hello again"), std::string::npos);
  // The prompt "hello again" does not contain this sentence, so it can only be in the request as
  // the first turn's answer.
  EXPECT_NE(requests.back().find("Hello from the stand-in."), std::string::npos);
  RZ_EXPECT_OK(client->Close(ctx_));
}

TEST_F(RealCliTest, OneShotQuery) {
  // QueryOnce takes the prompt and options together, so the test makes no Connect or Close call.
  // The end of the answer is the closing of the Messages() queue.
  RZ_ASSERT_OK_AND_ASSIGN(auto q, QueryOnce(ctx_, "hello", Options()));
  std::vector<MessagePtr> messages;
  while (auto msg = q->Messages()->Receive()) messages.push_back(*msg);
  EXPECT_EQ(Texts(messages), "Hello from the stand-in.");
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(dynamic_cast<const types::ResultMessage*>(messages.back().get()), nullptr);
}

TEST_F(RealCliTest, ResumingAnUnknownConversationFailsConnectInsteadOfHanging) {
  const std::string session = "00000000-0000-4000-8000-000000000000";
  auto options = Options();
  options->WithResume(session);
  // Connected() would record the refused connection as a test failure, so the client is made
  // directly. Creating it must succeed; only Connect may fail.
  RZ_ASSERT_OK_AND_ASSIGN(auto client, NewClient(ctx_, options));
  // The CLI prints that it cannot find the conversation and exits without answering
  // "initialize".
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, client->Connect(ctx_));
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(types::IsControlProtocolError(err));
  EXPECT_TRUE(err.message().starts_with("failed to initialize control protocol: initialization failed: ") &&
              err.message().find(Query::kLoopEndedMessage) != std::string::npos)
      << err.message();
  // Shows that the CLI's exit ended Connect, not the test's 90 second guard running out.
  EXPECT_FALSE(base::IsDeadlineExceeded(err));
  // The cause is the CLI's exit: its status and what it said on stderr.
  const auto* died = base::FindDetail<types::ProcessError>(err);
  ASSERT_NE(died, nullptr) << err.message();
  EXPECT_EQ(died->ExitCode, 1);
  EXPECT_NE(err.message().find("exit status 1"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("No conversation found with session ID: " + session), std::string::npos)
      << err.message();
  // What the transport read on stderr stays in the chain.
  const auto* found = base::FindDetail<types::SessionNotFoundError>(err);
  // The same error carries both details: ProcessError says how the CLI ended, SessionNotFoundError
  // why. A caller can look up either by type without parsing the message.
  ASSERT_NE(found, nullptr) << err.message();
  EXPECT_EQ(found->SessionID, session);
}

// The pids of this process's children whose command line holds `what`.
std::vector<pid_t> ChildrenRunning(std::string_view what) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries that are not processes, such as "meminfo"; the ones named by a
    // number are pids.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field of stat is the command name in parentheses, and it may itself hold spaces
    // or a ')'. Searching from the end finds the real closing one: in "42 (a) b) S 7" the text two
    // places after the last ')' is "S 7", so the state is S and the parent is 7.
    const auto paren = text.rfind(')');
    // A process can end between the listing and the read. Its stat then reads as empty, has no
    // parenthesis and is skipped.
    if (paren == std::string::npos) continue;
    std::istringstream rest(text.substr(paren + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Looks at direct children only; a process started by the CLI has the CLI as its parent and is
    // left out.
    if (ppid != ::getpid()) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // The arguments in cmdline are separated by NUL bytes, which std::string keeps, so the search
    // covers all of them and not just the program's name.
    if (args.find(what) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

TEST_F(RealCliTest, ACliKilledMidTurnEndsTheTurnWithItsDeath) {
  auto client = Connected(Options());
  ASSERT_NE(client, nullptr);
  RZ_ASSERT_OK(client->Query(ctx_, "please be slow"));
  auto turn = client->ReceiveResponse(ctx_);
  ASSERT_TRUE(api_.WaitForSlowAnswer(60));
  auto pids = ChildrenRunning("claude");
  // Exactly one match is required before the kill, so the signal cannot go to the wrong child.
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  std::vector<MessagePtr> messages;
  while (auto msg = turn->Receive()) messages.push_back(*msg);
  ASSERT_FALSE(messages.empty());
  // A turn cut off by the CLI's death ends with a stream error message in the place where a result
  // message would be.
  const auto* died = dynamic_cast<const types::StreamErrorMessage*>(messages.back().get());
  ASSERT_NE(died, nullptr) << messages.back()->GetMessageType();
  const auto* process = base::FindDetail<types::ProcessError>(died->Error);
  ASSERT_NE(process, nullptr) << died->Error.message();
  // A process killed by a signal has no exit status of its own and is reported as -1; the signal
  // is named in the error text.
  EXPECT_EQ(process->ExitCode, -1);
  EXPECT_NE(died->Error.message().find("signal: killed"), std::string::npos) << died->Error.message();
  // The death ends the turn as soon as its message is handed over; the query itself ends a
  // moment later, once the reader has let go of what it held.
  for (int i = 0; i < 500 && client->IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above polls every 10 ms, at most 500 times, so the client gets about 5 seconds to
  // notice before this check.
  EXPECT_FALSE(client->IsConnected());
  // Close passes on a death the driver did not cause. CloseSucceedsForACliItEnded covers the
  // opposite case, where the driver ends the CLI and Close succeeds.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto closed, client->Close(ctx_));
  EXPECT_TRUE(types::IsProcessError(closed)) << closed.message();
}

TEST_F(RealCliTest, CloseLetsTheCliEndItsSession) {
  // A SessionEnd hook of the user's settings runs only when the CLI ends its session itself.
  const auto marker = work_.path() / "session-ended";
  std::filesystem::create_directories(home_.path() / ".claude");
  // Writes {"hooks":{"SessionEnd":[{"hooks":[{"type":"command","command":"touch <marker>"}]}]}};
  // the extra braces make the two arrays. The stream is a temporary, so the file is flushed and
  // closed at the end of this statement, before the CLI starts.
  std::ofstream(home_.path() / ".claude" / "settings.json")
      << nlohmann::json{{"hooks",
                         {{"SessionEnd",
                           {{{"hooks", {{{"type", "command"}, {"command", "touch " + marker.string()}}}}}}}}}}
             .dump();
  auto options = Options();
  // Names the user's settings as a source, so that the file planted under HOME takes effect.
  options->WithSettingSources({"user"});
  auto client = Connected(options);
  ASSERT_NE(client, nullptr);
  RZ_ASSERT_OK(client->Query(ctx_, "hello"));
  auto messages = Turn(*client);
  ASSERT_FALSE(messages.empty());
  RZ_EXPECT_OK(client->Close(ctx_));
  // Checked right after Close with no waiting, so Close may return only once the CLI has run its
  // hook.
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(RealCliTest, AnInterruptedPermissionQuestionIsCancelled) {
  auto options = Options();
  // Each promise can be set only once, so this callback supports a single permission question; a
  // second set_value would throw.
  std::promise<void> asked;
  std::promise<bool> ended;
  options->WithCanUseTool([&](const base::ContextPtr& ctx, const std::string&, const JsonValue&,
                              const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    asked.set_value();
    // A person who never answers: only the CLI's cancel ends the wait.
    auto [guard, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
    // Nothing is ever sent on this channel, so Receive returns only when guard ends, through the
    // CLI's cancel or after 30 seconds.
    base::Channel<char> never(0);
    (void)never.Receive(guard);
    // Asks ctx and not guard, because guard is done in both cases. If only the 30 seconds ran out,
    // ctx is still live and the value is false.
    ended.set_value(ctx->Done());
    cancel();
    return types::PermissionResultDeny{.Behavior = "deny", .Message = "too late"};
  });
  auto client = Connected(options);
  ASSERT_NE(client, nullptr);
  RZ_ASSERT_OK(client->Query(ctx_, "please make a file"));
  auto turn = client->ReceiveResponse(ctx_);
  // Waits until the callback is running; otherwise the interrupt could come before the question it
  // is meant to cancel.
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  RZ_ASSERT_OK(client->Interrupt(ctx_));
  auto cancelled = ended.get_future();
  // The 40 seconds outlast the callback's own 30, so a missing cancel is reported by the value
  // below and not as a timeout here.
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(40)), std::future_status::ready);
  EXPECT_TRUE(cancelled.get()) << "the callback's context was not cancelled";
  std::vector<MessagePtr> messages;
  while (auto msg = turn->Receive()) messages.push_back(*msg);
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(dynamic_cast<const types::ResultMessage*>(messages.back().get()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "made-by-tool.txt"));
  // This CLI ends with exit status 1 after an interrupted question; that is its own verdict.
  (void)client->Close(ctx_);
}

// A CLI that the driver ends closes as asked, whatever status it exits with then: 1 after a
// turn that ended in an error result, 143 when it had to be terminated mid-turn.
TEST_F(RealCliTest, CloseSucceedsForACliItEnded) {
  struct Case {
    std::string name;
    std::string prompt;
    std::optional<std::int64_t> max_turns;
  };
  const Case cases[] = {
      // The tool call needs a second turn of the model, which the limit refuses.
      {"after an error result", "please make a file", 1},
      // The answer never ends: the CLI is still in its turn when its input closes.
      {"mid-turn", "please be slow", std::nullopt},
  };
  for (const auto& c : cases) {
    auto options = Options();
    if (c.max_turns) options->WithMaxTurns(*c.max_turns);
    options->WithCanUseTool([](const base::ContextPtr&, const std::string&, const JsonValue&,
                               const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
      return types::PermissionResultAllow{.Behavior = "allow"};
    });
    auto client = Connected(options);
    ASSERT_NE(client, nullptr) << c.name;
    RZ_ASSERT_OK(client->Query(ctx_, c.prompt));
    // The limit also selects the path: with one, the turn is read to its error result before
    // Close; without one, Close comes while the answer is still running.
    if (c.max_turns) {
      auto messages = Turn(*client);
      ASSERT_FALSE(messages.empty()) << c.name;
      const auto* result = dynamic_cast<const types::ResultMessage*>(messages.back().get());
      ASSERT_NE(result, nullptr) << c.name;
      EXPECT_TRUE(result->IsError) << c.name << ": " << result->Subtype;
    } else {
      // Makes sure the CLI is really in the middle of its turn; closing earlier would test an idle
      // CLI.
      ASSERT_TRUE(api_.WaitForSlowAnswer(60)) << c.name;
    }
    auto closed = client->Close(ctx_);
    EXPECT_TRUE(closed.ok()) << c.name << ": " << (closed.ok() ? "" : closed.error().message());
  }
}

// More unread turn messages than any count bound allows (12,000 stream events): the
// transport reads on, so the interrupt's reply reaches the driver.
TEST_F(RealCliTest, InterruptIsAnsweredBehindTensOfThousandsOfUnreadMessages) {
  auto options = Options();
  // Partial messages make the CLI report the answer piece by piece as stream events, which is what
  // builds up the large backlog.
  options->WithIncludePartialMessages(true);
  auto client = Connected(options);
  ASSERT_NE(client, nullptr);
  RZ_ASSERT_OK(client->Query(ctx_, "please be very chatty"));
  ASSERT_TRUE(api_.WaitForAnswers(1, 60));
  // Leaves the CLI's output time to pile up unread before the interrupt is sent behind it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A shorter limit than the test's own, so a reply stuck behind the backlog fails this call while
  // time remains to read the turn.
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(20));
  RZ_EXPECT_OK(client->Interrupt(ctx));
  cancel();
  auto messages = Turn(*client);
  // The backlog must also arrive in full: reading on for the reply's sake may not drop events
  // nobody has read yet.
  EXPECT_GT(All<types::StreamEvent>(messages).size(), 12000u);
  EXPECT_NE(dynamic_cast<const types::ResultMessage*>(messages.back().get()), nullptr);
  RZ_EXPECT_OK(client->Close(ctx_));
}

// A CLI that refuses its command line exits at once: Connect reports that exit, its status
// and what the CLI said, however the initialize write fared against it.
TEST_F(RealCliTest, ACliThatExitsAtOnceFailsConnectWithItsStatusAndWords) {
  // Whether the initialize write beats the CLI's exit can differ from run to run, so the case is
  // repeated to give both orders a chance.
  for (int round = 0; round < 3; ++round) {
    auto options = Options();
    options->WithPermissionMode("no-such-mode");
    RZ_ASSERT_OK_AND_ASSIGN(auto client, NewClient(ctx_, options));
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, client->Connect(ctx_));
    EXPECT_FALSE(client->IsConnected());
    const auto* died = base::FindDetail<types::ProcessError>(err);
    ASSERT_NE(died, nullptr) << err.message();
    EXPECT_EQ(died->ExitCode, 1) << err.message();
    EXPECT_NE(err.message().find("exit status 1"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("argument 'no-such-mode' is invalid"), std::string::npos) << err.message();
    // A write to a CLI that is already gone may fail as a broken pipe; that side effect must not
    // appear in place of the real cause.
    EXPECT_EQ(err.message().find("broken pipe"), std::string::npos) << err.message();
  }
}

// The caller's deadline ends a Connect the CLI has not answered yet, and the error says so.
TEST_F(RealCliTest, TheCallersDeadlineEndsConnect) {
  RZ_ASSERT_OK_AND_ASSIGN(auto client, NewClient(ctx_, Options()));
  // Only this derived context gets the 100 ms, which is meant to be shorter than the CLI needs to
  // start and answer. ctx_ keeps its own deadline.
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(100));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, client->Connect(ctx));
  cancel();
  EXPECT_TRUE(base::IsDeadlineExceeded(err)) << err.message();
  // The deadline must not be reported as the CLI ending, which is the error an early exit gives.
  EXPECT_EQ(err.message().find(Query::kLoopEndedMessage), std::string::npos) << err.message();
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(RealCliTest, ServerInfoComesFromTheInitializeAnswer) {
  auto client = Connected(Options());
  ASSERT_NE(client, nullptr);
  RZ_ASSERT_OK_AND_ASSIGN(auto info, client->GetServerInfo(ctx_));
  ASSERT_TRUE(info.is_object());
  // Looks for a key the CLI itself supplies, so an empty object made up by the driver would not
  // pass.
  EXPECT_TRUE(info.get().contains("commands")) << info.Dump();
  RZ_EXPECT_OK(client->Close(ctx_));
}

TEST_F(RealCliTest, ControlRepliesDoNotWaitForTheTurnReader) {
  auto options = Options();
  options->WithIncludePartialMessages(true);
  auto client = Connected(options);
  ASSERT_NE(client, nullptr);
  RZ_ASSERT_OK(client->Query(ctx_, "please be chatty"));
  // Hundreds of messages come and nobody reads them yet.
  ASSERT_TRUE(api_.WaitForAnswers(1, 60));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(20));
  // Any control request with a reply would serve here. Its answer comes after hundreds of unread
  // messages and must still arrive within 20 seconds.
  RZ_EXPECT_OK(client->SetPermissionMode(ctx, "default"));
  cancel();
  auto messages = Turn(*client);
  // The messages that were waiting during the control request are still delivered to the reader
  // that comes later.
  EXPECT_GT(All<types::StreamEvent>(messages).size(), 300u);
  EXPECT_NE(dynamic_cast<const types::ResultMessage*>(messages.back().get()), nullptr);
  RZ_EXPECT_OK(client->Close(ctx_));
}

TEST_F(RealCliTest, OneShotQueryReachesThePermissionCallback) {
  auto options = Options();
  // Atomic because the callback may run on another thread than the test, and declared before the
  // query so that it outlives it.
  std::atomic<int> asked{0};
  options->WithCanUseTool([&](const base::ContextPtr&, const std::string&, const JsonValue&,
                              const types::ToolPermissionContext&) -> base::Result<types::PermissionResult> {
    ++asked;
    return types::PermissionResultAllow{.Behavior = "allow"};
  });
  RZ_ASSERT_OK_AND_ASSIGN(auto q, QueryOnce(ctx_, "please make a file", options));
  std::vector<MessagePtr> messages;
  while (auto msg = q->Messages()->Receive()) messages.push_back(*msg);
  // Read only after the queue has closed, when the turn is over and the count is final.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_TRUE(std::filesystem::exists(work_.path() / "made-by-tool.txt"));
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(dynamic_cast<const types::ResultMessage*>(messages.back().get()), nullptr);
}

}  // namespace
}  // namespace rezaza::sdk::claude

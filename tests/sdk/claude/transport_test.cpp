/*
 * Runs the subprocess transport against a scripted fake CLI and checks what comes back as
 * messages, errors and log lines. Most tests write a scenario, connect, drain the queue until it
 * closes, then call Close and look at the status and the recorded error. Draining before Close
 * lets the child finish its script by itself; closing first tests how a live child is brought to
 * an end. A scenario that hangs needs a cancelled context or a Close before its queue can be
 * drained. One test leaves the process out and drives the message feed with a recording sink.
 */
#include "sdk/claude/transport/subprocess_cli_transport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "fake_transport.h"
#include "sdk/claude/transport/json_line_reader.h"
#include "sdk/claude/transport/message_feed.h"
#include "sdk/claude/types/errors.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::sdk::claude::transport {
namespace {

using types::ClaudeAgentOptions;
using types::MessagePtr;
using types::SystemMessage;

// A fake CLI run: the scenario file, the options, the transport and what it logged.
class FakeCli {
 public:
  // A null `options` gives the defaults. The constructor body must use `options_`, because the
  // parameter may have been moved from by then.
  explicit FakeCli(const std::string& script, std::shared_ptr<ClaudeAgentOptions> options = nullptr)
      : options_(options ? std::move(options) : types::NewClaudeAgentOptions()) {
    const auto path = dir_.Write("scenario.txt", script);
    // The callback keeps `this` and takes the lock, since lines may be logged from a thread other
    // than the test's.
    auto logger = log::Logger::ForTesting(false, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    });
    transport_ = NewSubprocessCLITransport(REZAZA_FAKE_CLAUDE, options_->CWD.value_or(""),
                                           {{"FAKE_CLAUDE_SCRIPT", path.string()}}, logger, "", options_);
  }

  SubprocessCLITransport& t() { return *transport_; }
  const testing::TempDir& dir() const { return dir_; }

  // Every message until the queue closes.
  std::vector<MessagePtr> Drain() {
    // Reads with a background context, so the loop ends when the queue closes and not before. On a
    // child that hangs with nothing to stop it, this would block.
    std::vector<MessagePtr> out;
    auto queue = transport_->ReadMessages(base::Background());
    while (auto m = queue->Receive()) out.push_back(std::move(*m));
    return out;
  }

  std::vector<std::string> Log() {
    // Returns a copy made under the lock, so callers can walk the lines while more are being
    // logged.
    std::lock_guard lock(mu_);
    return log_;
  }
  int Count(std::string_view line) {
    int n = 0;
    // Adds one for each line equal to the whole text, level prefix included; a partial match does
    // not count.
    for (const auto& l : Log()) n += l == line;
    return n;
  }

 private:
  testing::TempDir dir_;
  std::shared_ptr<ClaudeAgentOptions> options_;
  std::mutex mu_;
  std::vector<std::string> log_;
  // Declared last so that it is destroyed first: the logger callback writes to `mu_` and `log_`,
  // which must outlive the transport.
  std::unique_ptr<SubprocessCLITransport> transport_;
};

// The cast to a reference throws std::bad_cast when the message is of another type, so a wrong
// type fails the test instead of giving a null to read through. The result lives only as long as
// the message.
const SystemMessage& Sys(const MessagePtr& m) { return dynamic_cast<const SystemMessage&>(*m); }

TEST(SubprocessTransportTest, DeliversTypedMessagesInOrderAndEndsAtEof) {
  FakeCli cli(
      "send {\"type\":\"system\",\"subtype\":\"init\",\"cwd\":\"/w\"}\n"
      "send {\"type\":\"assistant\",\"message\":{\"model\":\"m\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}}\n"
      "send {\"type\":\"result\",\"subtype\":\"success\",\"session_id\":\"s\",\"is_error\":false}\n");
  RZ_ASSERT_OK(cli.t().Connect(base::Background()));
  EXPECT_TRUE(cli.t().IsReady());
  auto messages = cli.Drain();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(Sys(messages[0]).IsInit());
  EXPECT_EQ(messages[1]->GetMessageType(), "assistant");
  EXPECT_EQ(messages[2]->GetMessageType(), "result");
  EXPECT_TRUE(cli.t().IsReady());  // the child ended by itself: ready until a write fails
  RZ_EXPECT_OK(cli.t().Close(base::Background()));
  EXPECT_FALSE(cli.t().IsReady());
  EXPECT_FALSE(cli.t().GetError().has_value());
  RZ_EXPECT_OK(cli.t().Close(base::Background()));  // a second Close does nothing
}

// Each offer of a held message tells the sink how many the reader holds behind it (a burst
// read at once against a message that came alone); a control message comes alone.
TEST(MessageFeedTest, EachOfferTellsHowManyMessagesAreHeldBehindIt) {
  struct Sink final : MessageSink {
    std::vector<std::pair<std::string, std::size_t>> offers;
    std::size_t refuse = 0;  // offers to refuse (left with the feed)
    bool Offer(MessagePtr& msg, std::size_t behind) override {
      // Recorded before the refusal is decided, so a refused offer shows up in the list too.
      offers.emplace_back(msg->GetMessageType(), behind);
      if (refuse > 0) {
        --refuse;
        return false;
      }
      // Taking a message means emptying the caller's pointer and returning true; a refusal leaves
      // the pointer as it was.
      msg.reset();
      return true;
    }
    bool OfferFor(MessagePtr&, std::chrono::milliseconds) override { return false; }
    std::size_t ReadAhead() const override { return 16; }
    void End() override {}
  };
  auto sink = std::make_shared<Sink>();
  MessageFeed feed(sink);
  auto message = [](std::string type) {
    auto m = std::make_shared<SystemMessage>();
    m->Type = std::move(type);
    return m;
  };
  // These three pushes make no offer yet: the messages are held until a Flush.
  for (const char* type : {"a", "b", "c"}) feed.Push(message(type));
  // Goes to the sink at once, past the three held messages, which is why it heads the expected
  // list with 0 behind it.
  feed.Push(message("control_response"));
  sink->refuse = 1;
  feed.Flush(std::chrono::milliseconds(0));  // "a" refused: the burst stays held
  feed.Flush(std::chrono::milliseconds(0));
  feed.Push(message("d"));
  feed.Flush(std::chrono::milliseconds(0));
  using Offers = std::vector<std::pair<std::string, std::size_t>>;
  // The first Flush offers "a" with "b" and "c" behind it (2), is refused and stops there. The
  // second starts again at "a" with 2, then "b" with 1 and "c" with 0. "d" came alone, so it has
  // 0.
  EXPECT_EQ(sink->offers, (Offers{{"control_response", 0}, {"a", 2}, {"a", 2}, {"b", 1}, {"c", 0}, {"d", 0}}));
  EXPECT_FALSE(feed.holding());
}

TEST(SubprocessTransportTest, WritesLinesToTheChild) {
  // The first written line has to match the expect step; the second comes back through echo as a
  // system message with the text under "line".
  FakeCli cli("expect \"type\":\"user\"\necho\n");
  RZ_ASSERT_OK(cli.t().Connect(base::Background()));
  RZ_ASSERT_OK(cli.t().Write(base::Background(), R"({"type":"user","message":{"role":"user","content":"hi"}})"));
  RZ_ASSERT_OK(cli.t().Write(base::Background(), R"({"type":"control_request","request_id":"req_1"})"));
  auto messages = cli.Drain();
  ASSERT_EQ(messages.size(), 1u);
  // Comparing the whole string shows that the JSON reaches the child unchanged and that the two
  // writes arrive as separate lines.
  EXPECT_EQ(Sys(messages[0]).Data.get().at("line"), R"({"type":"control_request","request_id":"req_1"})");
  RZ_EXPECT_OK(cli.t().Close(base::Background()));
}

TEST(SubprocessTransportTest, StartsTheChildWithTheBuiltCommandLineEnvironmentAndFolder) {
  // Set in the parent so that the later check means something: the child must not inherit this
  // variable, although the parent has it.
  testing::ScopedEnv inherited("CLAUDECODE", "1");
  testing::TempDir work;
  auto options = types::NewClaudeAgentOptions();
  options->WithModel("opus").WithCWD(work.str());
  FakeCli cli("args\n", options);
  RZ_ASSERT_OK(cli.t().Connect(base::Background()));
  auto messages = cli.Drain();
  ASSERT_EQ(messages.size(), 1u);
  const auto& data = Sys(messages[0]).Data.get();
  // Compares the arguments the child really received with those the transport says it built.
  EXPECT_EQ(data.at("args").get<std::vector<std::string>>(), cli.t().CommandArgsForTesting());
  const auto env = data.at("env").get<std::vector<std::string>>();
  EXPECT_NE(std::find(env.begin(), env.end(), "ANTHROPIC_MODEL=opus"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "CLAUDE_AGENT_SDK_VERSION=0.11.2"), env.end());
  EXPECT_EQ(std::find(env.begin(), env.end(), "CLAUDECODE=1"), env.end());
  // The path is made canonical because a child reports its folder with symbolic links resolved,
  // and the temporary folder may lie behind one.
  EXPECT_EQ(data.at("cwd").get<std::string>(), std::filesystem::canonical(work.path()).string());
  RZ_EXPECT_OK(cli.t().Close(base::Background()));
}

// Six lines are sent and five messages come back: the empty CRLF line yields nothing, the 101-byte
// line becomes an error message, and the last line is delivered although no line feed ends it.
TEST(SubprocessTransportTest, LineLimitEdges) {
  auto options = types::NewClaudeAgentOptions();
  options->WithMaxBufferSize(100);
  FakeCli cli(
      "send-sized 100\n"
      "send-sized 100 crlf\n"
      "send-sized 101\n"
      "send-crlf \n"
      "send {\"type\":\"system\",\"subtype\":\"after\"}\n"
      "send-nolf {\"type\":\"system\",\"subtype\":\"last\"}\n",
      options);
  RZ_ASSERT_OK(cli.t().Connect(base::Background()));
  auto messages = cli.Drain();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(Sys(messages[0]).Subtype, "pad");
  EXPECT_EQ(Sys(messages[1]).Subtype, "pad");
  // The dropped line may have been a turn's result: its error takes its place.
  const auto* dropped = dynamic_cast<const types::StreamErrorMessage*>(messages[2].get());
  ASSERT_NE(dropped, nullptr);
  // The size counts the line ending: 101 bytes and the line feed make 102, while a line of exactly
  // 100 bytes still passes the limit of 100.
  EXPECT_EQ(base::FindDetail<LineTooLongError>(dropped->Error)->Size, 102);
  EXPECT_EQ(Sys(messages[3]).Subtype, "after");
  EXPECT_EQ(Sys(messages[4]).Subtype, "last");
  EXPECT_EQ(cli.Count("[SDK WARNING] Dropped a 102-byte message from CLI stdout: it exceeds the 100-byte limit "
                      "(raise it with WithMaxBufferSize)"),
            1);
  // A dropped line is reported in the stream and the log but is not recorded as the transport's
  // error.
  EXPECT_FALSE(cli.t().GetError().has_value());
  RZ_EXPECT_OK(cli.t().Close(base::Background()));
}

TEST(SubprocessTransportTest, ANonPositiveLimitMeansThirtyTwoMebibytes) {
  for (std::int64_t limit : {0, -5}) {
    auto options = types::NewClaudeAgentOptions();
    options->WithMaxBufferSize(limit);
    // A line of 200000 bytes gets through, so neither 0 nor -5 is taken literally as a limit.
    FakeCli cli("send-sized 200000\n", options);
    RZ_ASSERT_OK(cli.t().Connect(base::Background()));
    auto messages = cli.Drain();
    ASSERT_EQ(messages.size(), 1u) << limit;
    // The JSON around the padding, {"type":"system","subtype":"pad","p":""}, takes 40 bytes; the
    // rest of the line is the value of "p".
    EXPECT_EQ(Sys(messages[0]).Data.get().at("p").get<std::string>().size(), 200000u - 40u);
    RZ_EXPECT_OK(cli.t().Close(base::Background()));
  }
}

TEST(SubprocessTransportTest, ABadLineIsRecordedOnceAndReadingGoesOn) {
  FakeCli cli(
      "send {\"type\":\"system\",\"subtype\":\"one\"}\n"
      "send {broken\n"
      "send {\"type\":\"system\",\"subtype\":\"two\"}\n"
      "send [\"also bad\"]\n");
  RZ_ASSERT_OK(cli.t().Connect(base::Background()));
  auto messages = cli.Drain();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(Sys(messages[0]).Subtype, "one");
  // A line that is not JSON ends the turn with its typed error...
  const auto* broken = dynamic_cast<const types::StreamErrorMessage*>(messages[1].get());
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(base::FindDetail<types::JSONDecodeError>(broken->Error)->Raw, "{broken");
  EXPECT_EQ(Sys(messages[2]).Subtype, "two");
  // ...JSON of a form no record knows passes on as an unknown message.
  EXPECT_EQ(Sys(messages[3]).Type, "unknown");
  EXPECT_EQ(Sys(messages[3]).Data.get().at("value"), nlohmann::json::parse(R"(["also bad"])"));
  // Close reports how the process ended, so it succeeds here even though a decode error is on
  // record.
  RZ_EXPECT_OK(cli.t().Close(base::Background()));
  auto err = cli.t().GetError();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(base::FindDetail<types::JSONDecodeError>(*err)->Raw, "{broken");
  int warnings = 0;
  for (const auto& line : cli.Log()) warnings += line.starts_with("[SDK WARNING] Failed to parse message from CLI: ");
  // Only the broken line is warned about; the array is valid JSON and passes without a warning.
  EXPECT_EQ(warnings, 1);
}

// Waits (without a time limit of its own; the test runner's applies) until `done` holds.
template <class F>
void AwaitTrue(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(SubprocessTransportTest, AFullQueueHoldsTheReaderUntilTheContextEnds) {
  FakeCli cli("flood 50 20\nhang\n");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  RZ_ASSERT_OK(cli.t().Connect(ctx));
  // Taken before draining so that the test can watch the length without receiving anything, which
  // would make room for the reader.
  auto queue = cli.t().ReadMessages(base::Background());
  AwaitTrue([&] { return queue->Len() == kMessageQueueSize; });
  cancel();  // drops the message the reader waits with, kills the child, closes the queue
  auto messages = cli.Drain();
  // Messages already queued survive the cancel and can still be read. Drain asks for the queue
  // again and gets the same one, now closed, so it returns.
  EXPECT_EQ(messages.size(), kMessageQueueSize);
  RZ_EXPECT_OK(cli.t().Close(base::Background()));
}

TEST(SubprocessTransportTest, CancellingKillsTheChild) {
  FakeCli cli("send {\"type\":\"system\",\"subtype\":\"up\"}\nhang\n");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  RZ_ASSERT_OK(cli.t().Connect(ctx));
  const int pid = cli.t().PidForTesting();
  auto queue = cli.t().ReadMessages(base::Background());
  // Receiving one message first proves that the child is up and running its script before the
  // cancel.
  ASSERT_TRUE(queue->Receive().has_value());
  cancel();
  while (queue->Receive()) {
  }
  // Killed by the transport's own context: that is a close, not a failure.
  RZ_EXPECT_OK(cli.t().Close(base::Background()));
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
  // has waited for would still be found, so a failure here also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(SubprocessTransportTest, ExitStatusAndSignalsAreToldApart) {
  struct Case {
    std::string script;
    std::optional<std::int64_t> exit_code;  // absent: Close succeeds
  };
  const Case cases[] = {
      {"exit 0\n", std::nullopt},
      {"exit 3\n", 3},
      // A death by a signal that Close did not send is the CLI's failure, not a clean close.
      {"kill-self 15\n", -1},
  };
  for (const auto& c : cases) {
    FakeCli cli(c.script);
    RZ_ASSERT_OK(cli.t().Connect(base::Background()));
    // Waits for the end of the output before closing, so the status belongs to a child that ended
    // by itself. A child ended by Close would have its status forgiven.
    cli.Drain();
    auto closed = cli.t().Close(base::Background());
    if (!c.exit_code) {
      RZ_EXPECT_OK(closed);
      continue;
    }
    ASSERT_FALSE(closed.ok()) << c.script;
    EXPECT_EQ(closed.error().message(), fmt::format("subprocess exited with error (exit code: {})", *c.exit_code));
    // The exit code is carried as a typed detail as well as in the text; for the death by signal
    // 15 it is -1, not the signal's number.
    EXPECT_EQ(base::FindDetail<types::ProcessError>(closed.error())->ExitCode, *c.exit_code);
  }
}

TEST(SubprocessTransportTest, CloseWhoseContextEndsFirstKills) {
  FakeCli cli("hang\n");
  RZ_ASSERT_OK(cli.t().Connect(base::Background()));
  const int pid = cli.t().PidForTesting();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before Close is called, so there is no grace period to wait through: the child is
  // killed, and Close reports that as an error.
  cancel();
  auto closed = cli.t().Close(ctx);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "subprocess did not exit gracefully, killed");
  EXPECT_TRUE(types::IsProcessError(closed.error()));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(SubprocessTransportTest, BeforeConnect) {
  FakeCli cli("exit 0\n");
  // Without a process there is nothing to end, so Close succeeds, while a write is refused.
  RZ_EXPECT_OK(cli.t().Close(base::Background()));
  EXPECT_FALSE(cli.t().IsReady());
  auto written = cli.t().Write(base::Background(), "{}");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "transport is not ready for writing");
}

TEST(SubprocessTransportTest, WriteAfterTheChildDiedFailsOnceThenIsNotReady) {
  FakeCli cli("exit 0\n");
  RZ_ASSERT_OK(cli.t().Connect(base::Background()));
  cli.Drain();
  base::Status first = base::OkStatus();
  // The pipe reports the missing reader once the child has gone.
  for (int i = 0; i < 1000 && first.ok(); ++i) {
    first = cli.t().Write(base::Background(), R"({"type":"user"})");
    if (first.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "failed to write to subprocess stdin: write |1: broken pipe");
  EXPECT_TRUE(types::IsCLIConnectionError(first.error()));
  // The failed write is what clears readiness; the child's end alone does not.
  EXPECT_FALSE(cli.t().IsReady());
  auto second = cli.t().Write(base::Background(), "{}");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "transport is not ready for writing");
  ASSERT_TRUE(cli.t().GetError().has_value());
  // The refused second write does not replace the recorded error: the one from the broken pipe
  // stays.
  EXPECT_EQ(cli.t().GetError()->message(), first.error().message());
  EXPECT_EQ(cli.Count("[SDK ERROR] Failed to write to CLI stdin: write |1: broken pipe"), 1);
  RZ_EXPECT_OK(cli.t().Close(base::Background()));
}

TEST(SubprocessTransportTest, AFailedConnectDoesNotCountAsStarted) {
  auto transport = NewSubprocessCLITransport("/nonexistent/claude", "", {}, log::NewLogger(false), "", nullptr);
  // The second attempt must fail in the same way as the first. If a failed start were remembered
  // as a connection, it would give a different error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto connected = transport->Connect(base::Background());
    ASSERT_FALSE(connected.ok()) << "attempt " << attempt;
    EXPECT_TRUE(types::IsCLIConnectionError(connected.error()));
    EXPECT_TRUE(connected.error().message().starts_with("failed to start subprocess: ")) << connected.error().message();
    // A missing executable is both a connection error and a not-found error, so callers can test
    // for either.
    EXPECT_TRUE(types::IsCLINotFoundError(connected.error())) << connected.error().message();
  }
  EXPECT_FALSE(transport->IsReady());
  RZ_EXPECT_OK(transport->Close(base::Background()));
}

TEST(SubprocessTransportTest, StderrGoesToTheCallbackAndTheDefaultLogFile) {
  // The default log file lies under the home folder, so the test gets a temporary home of its own.
  testing::TempHome home;
  std::vector<std::string> seen;
  auto options = types::NewClaudeAgentOptions();
  options->WithDefaultStderrLogFile().WithStderr([&seen](const std::string& line) { seen.push_back(line); });
  FakeCli cli(
      "stderr warming up\n"
      "stderr Error: No conversation found with session ID: 4f1c-aa  (resume failed)\n"
      "stderr No conversation found with session ID: second-one\n"
      "exit 1\n",
      options);
  RZ_ASSERT_OK(cli.t().Connect(base::Background()));
  cli.Drain();
  auto closed = cli.t().Close(base::Background());
  EXPECT_FALSE(closed.ok());
  // The callback gets each line as it was written, double space and lines with the marker
  // included.
  EXPECT_EQ(seen, (std::vector<std::string>{"warming up", "Error: No conversation found with session ID: 4f1c-aa  (resume failed)",
                                            "No conversation found with session ID: second-one"}));
  auto err = cli.t().GetError();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(types::IsSessionNotFoundError(*err));
  // The id ends at the first blank, so "4f1c-aa  (resume failed)" gives "4f1c-aa". The first id
  // found is kept, and "second-one" does not replace it.
  EXPECT_EQ(base::FindDetail<types::SessionNotFoundError>(*err)->SessionID, "4f1c-aa");
  // The CLI's exit is the recorded error now, with the lost conversation as its cause.
  EXPECT_EQ(base::FindDetail<types::ProcessError>(*err)->ExitCode, 1);
  EXPECT_TRUE(err->message().ends_with(
      "Claude CLI could not find this conversation. It may have been deleted or the CLI was reinstalled. "
      "(session ID: 4f1c-aa)"))
      << err->message();
  EXPECT_EQ(cli.Count("[SDK ERROR] Claude session not found: 4f1c-aa"), 1);

  const auto dir = home.path() / ".claude" / "agents_server";
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  // No write for the group and nothing for others. The mode is tested by mask and not by equality,
  // as the process's umask may take away further bits.
  EXPECT_EQ(st.st_mode & 0027, 0u);  // at most 0750
  ASSERT_EQ(::stat((dir / "cli_stderr.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream file(dir / "cli_stderr.log");
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_TRUE(content.str().starts_with("[Claude CLI stderr]: warming up\n[Claude CLI stderr]: Error: No conversation"))
      << content.str();
}

TEST(SubprocessTransportTest, StderrLogFileIsAppendedAndOnlyWhenAsked) {
  testing::TempHome home;
  testing::TempDir logs;
  // The folder "deep" does not exist yet, so the transport has to create it before it can open the
  // file.
  const auto custom = logs.path() / "deep" / "cli.log";
  // Two runs share one file; the second must add its lines after those of the first and not
  // truncate them.
  for (int run = 0; run < 2; ++run) {
    auto options = types::NewClaudeAgentOptions();
    options->WithCustomStderrLogFile(custom.string());
    FakeCli cli("stderr run\nstderr No conversation found with session ID: \t \n", options);
    RZ_ASSERT_OK(cli.t().Connect(base::Background()));
    cli.Drain();
    RZ_EXPECT_OK(cli.t().Close(base::Background()));
    EXPECT_FALSE(cli.t().GetError().has_value());  // the marker without an id records nothing
  }
  std::ifstream file(custom);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(),
            "[Claude CLI stderr]: run\n[Claude CLI stderr]: No conversation found with session ID: \t \n"
            "[Claude CLI stderr]: run\n[Claude CLI stderr]: No conversation found with session ID: \t \n");

  FakeCli quiet("stderr nothing kept\n");
  RZ_ASSERT_OK(quiet.t().Connect(base::Background()));
  quiet.Drain();
  RZ_EXPECT_OK(quiet.t().Close(base::Background()));
  // With no log option set, not even the folder for the default file is created.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".claude"));
}

TEST(SubprocessTransportTest, AnOverlongStderrLineIsDroppedWithAWarning) {
  auto options = types::NewClaudeAgentOptions();
  // The same limit governs stderr: 30 letters and the line feed make 31 bytes, over 20, so the
  // callback sees just the short line after it.
  options->WithMaxBufferSize(20);
  std::vector<std::string> seen;
  options->WithStderr([&seen](const std::string& line) { seen.push_back(line); });
  FakeCli cli("stderr " + std::string(30, 'e') + "\nstderr short\n", options);
  RZ_ASSERT_OK(cli.t().Connect(base::Background()));
  cli.Drain();
  RZ_EXPECT_OK(cli.t().Close(base::Background()));
  EXPECT_EQ(seen, std::vector<std::string>{"short"});
  EXPECT_EQ(cli.Count("[SDK WARNING] Dropped a 31-byte line from CLI stderr: it exceeds the 20-byte limit"), 1);
}

}  // namespace
}  // namespace rezaza::sdk::claude::transport

namespace rezaza::sdk::claude::transport {
namespace {

// Close ends stdin first and lets the CLI finish: what it says on its way out (an
// unterminated last stderr line included) is still read, and a clean exit is a clean close.
TEST(SubprocessTransportCloseTest, StdinEndsFirstAndTheLastWordsAreRead) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto options = types::NewClaudeAgentOptions();
  options->WithStderr([&](const std::string& line) {
    std::lock_guard lock(mu);
    seen.push_back(line);
  });
  // The child waits for the end of its input, so its stderr text can only be written once Close
  // has ended stdin.
  FakeCli cli("wait-eof\nstderr-nolf session saved\nexit 0\n", options);
  RZ_ASSERT_OK(cli.t().Connect(base::Background()));
  RZ_EXPECT_OK(cli.t().Close(base::Background()));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"session saved"});
}

// A CLI that does not end when its input does is asked to terminate, then killed; both
// count as the close's own doing.
TEST(SubprocessTransportCloseTest, ACliThatStaysIsTerminatedThenKilled) {
  struct Case {
    std::string script;
    std::chrono::milliseconds at_least;
  };
  // The first child stays after its input ends and falls to the terminate request after one grace
  // period. The second ignores that request too, so both periods pass before the kill.
  for (const auto& c : {Case{"hang\n", kCloseGrace}, Case{"ignore-term\nhang\n", kCloseGrace + kTerminateGrace}}) {
    FakeCli cli(c.script);
    RZ_ASSERT_OK(cli.t().Connect(base::Background()));
    const auto start = std::chrono::steady_clock::now();
    RZ_EXPECT_OK(cli.t().Close(base::Background()));
    // Only a lower bound is checked, since a busy machine can take longer; the steady clock is not
    // moved by changes of the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least) << c.script;
    // Draining after Close returns at once, because the queue is closed by then.
    EXPECT_TRUE(cli.Drain().empty());
  }
}

// A CLI still running when Close begins ends because it was asked to: the status it exits
// with then (1 after a turn that ended in an error, 143 from its SIGTERM handler) is no
// failure of the close. One that had ended on its own keeps its status (above).
TEST(SubprocessTransportCloseTest, TheStatusOfACliEndedByTheCloseIsNoError) {
  struct Case {
    std::string script;
    std::chrono::milliseconds at_least;
  };
  // The first child leaves as soon as its input ends, so no minimum time applies. The second ends
  // on SIGTERM, which comes after the grace period; 143 is 128 plus signal 15.
  for (const auto& c : {Case{"wait-eof\nexit 1\n", std::chrono::milliseconds(0)},
                        Case{"exit-on-term 143\nhang\n", kCloseGrace}}) {
    FakeCli cli(c.script);
    RZ_ASSERT_OK(cli.t().Connect(base::Background()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(cli.t().Close(base::Background()).ok()) << c.script;
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least) << c.script;
    // The forgiven status is not recorded either, so a later GetError does not show a failure that
    // Close left out.
    EXPECT_FALSE(cli.t().GetError().has_value()) << c.script;
  }
}

// A CLI that stops reading its input: a write waits for room without the lock (the other
// operations go on) and gives up when its context ends.
TEST(SubprocessTransportWriteTest, AWriteToAFullPipeIsBoundedByItsContext) {
  FakeCli cli("hang\n");
  RZ_ASSERT_OK(cli.t().Connect(base::Background()));
  // One line of 1 MiB, written up to 64 times, is far more than a pipe holds, so a write must
  // block while the child reads nothing.
  const std::string line(1 << 20, 'x');
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  auto writing = std::async(std::launch::async, [&, write_ctx = ctx] {
    base::Status last = base::OkStatus();
    // Stops at the first write that fails and keeps its status, which is the one examined below.
    for (int i = 0; i < 64 && last; ++i) last = cli.t().Write(write_ctx, line);
    return last;
  });
  // Meanwhile the lock is free.
  for (int i = 0; i < 10; ++i) {
    // Ten checks 10 ms apart take about 100 ms, within the writer's 300 ms. If the blocked write
    // held the lock, GetError would have to wait for it.
    EXPECT_FALSE(cli.t().GetError().has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, fakes::Await(writing));
  cancel();
  EXPECT_TRUE(types::IsCLIConnectionError(err)) << err.message();
  // The error is of both kinds: a connection error for the caller, with the expired deadline still
  // to be found in it.
  EXPECT_TRUE(base::IsDeadlineExceeded(err)) << err.message();
  RZ_EXPECT_OK(cli.t().Close(base::Background()));
}

}  // namespace
}  // namespace rezaza::sdk::claude::transport

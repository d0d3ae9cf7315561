/*
 * Runs the client against small shell scripts that play the app-server and checks the JSON lines
 * it writes, how answers find their calls, which messages reach the event queue and how a client
 * ends. In a script, each `recv` blocks until the client has written one line, so the order of
 * `recv` and `echo` sets the order of the whole exchange. A test's calls must therefore follow its
 * script step by step. `Err()` stays empty while the client runs and then holds the reason it
 * ended, which tells a child's own exit from a kill or a cancel.
 */
#include "codexapp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::codexapp {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::steady_clock;

// Each test's app-server is a small shell script; what it reads goes to `log`, one line each.
class ClientTest : public ::testing::Test {
 protected:
  // Writes the script, makes it executable and starts it. The script exits with 9 unless its first
  // argument is `app-server`, so a wrong command line fails the test. `recv` logs a line with its
  // blanks and backslashes intact. On failure this records the error and returns null.
  std::unique_ptr<Client> Start(const std::string& body, const base::ContextPtr& ctx = base::Background()) {
    const std::string log = (dir_.path() / "log").string();
    auto path = dir_.Write("app-server", "#!/bin/sh\n[ \"$1\" = app-server ] || exit 9\nlog='" + log +
                                             "'\nrecv() { IFS= read -r line; printf '%s\\n' \"$line\" >> \"$log\"; }\n" +
                                             body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    auto client = Client::Start(ctx, path.string(), {"PATH=/usr/bin:/bin"}, dir_.str());
    EXPECT_TRUE(client.ok()) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }
  // A log that does not exist yet, because no `recv` has run, reads as empty.
  std::string Log() { return base::ReadFile((dir_.path() / "log").string()).value_or(""); }
  // Waits for the reader to end, at most 10 s.
  std::optional<base::Error> WaitErr(Client& client) {
    // Polls 1000 times at 10 ms. If the client is still running after that, the result is empty.
    for (int i = 0; i < 1000 && !client.Err(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return client.Err();
  }

  testing::TempDir dir_;
};

TEST_F(ClientTest, WritesRequestsAndNotificationsAndReadsTheirAnswers) {
  // The second `recv` takes the notification, which gets no answer and uses up no id, so the calls
  // are numbered 1 to 5. The final `cat` keeps the child alive until its input is closed.
  auto client = Start(R"(
recv; echo '{"id":1,"result":{"userAgent":"fake/1"}}'
recv
recv; echo '{"id":2,"error":{"code":-32600,"message":"bad thread"}}'
recv; echo '{"id":3}'
recv; echo '{"id":4,"result":null,"error":null}'
recv; echo '{"id":5}'
cat > /dev/null)");
  Json result;
  RZ_ASSERT_OK(client->Call(base::Background(), "initialize", Json{{"clientInfo", {{"name", "rezaza"}}}}, &result));
  EXPECT_EQ(result, (Json{{"userAgent", "fake/1"}}));
  RZ_ASSERT_OK(client->Notify("initialized", nullptr));

  // An error answer turns into a failed call whose text holds the code and the message;
  // `FindRPCError` gets the code back as a number.
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error rpc, client->Call(base::Background(), "thread/start", {{"cwd", "/w"}}));
  EXPECT_EQ(rpc.message(), "codex app-server (-32600): bad thread");
  ASSERT_NE(FindRPCError(rpc), nullptr);
  EXPECT_EQ(FindRPCError(rpc)->Code, -32600);

  RZ_EXPECT_OK(client->Call(base::Background(), "a", nullptr));  // no holder: no result needed
  // An explicit null counts as a result and replaces the object held from the first call, and a
  // null `error` is no error. Answer 5 has no `result` at all, which fails once a holder is
  // passed.
  RZ_ASSERT_OK(client->Call(base::Background(), "b", nullptr, &result));
  EXPECT_TRUE(result.is_null());
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error missing, client->Call(base::Background(), "c", nullptr, &result));
  EXPECT_EQ(missing.message(), "unexpected end of JSON input");

  client->Close();
  EXPECT_EQ(Log(),
            "{\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"rezaza\"}}}\n"
            "{\"method\":\"initialized\",\"params\":null}\n"
            "{\"id\":2,\"method\":\"thread/start\",\"params\":{\"cwd\":\"/w\"}}\n"
            "{\"id\":3,\"method\":\"a\",\"params\":null}\n"
            "{\"id\":4,\"method\":\"b\",\"params\":null}\n"
            "{\"id\":5,\"method\":\"c\",\"params\":null}\n");
  // `cat` ended by itself with status 0 when its input closed, so the reason is a plain end of
  // output and not a cancel.
  EXPECT_EQ(client->Err()->message(), "EOF");
}

TEST_F(ClientTest, RefusesServerRequestsWithoutShowingThem) {
  // A message with both a method and an `id` key is a request, even when the id is null; without
  // the key it is a notification. The three `recv` calls hold back `last` until all three refusals
  // are written.
  auto client = Start(R"(
echo '{"id":7,"method":"item/commandExecution/requestApproval","params":{"command":"rm -rf /"}}'
echo '{"id":"s-1","method":"anything"}'
echo '{"id":null,"method":"x","params":[1]}'
echo '{"method":"turn/completed","params":{"turn":{"id":"t1"}}}'
echo '{"params":{"odd":true}}'
recv; recv; recv
echo '{"method":"last"}')");
  std::vector<std::string> seen;
  while (std::optional<Message> m = client->Events().Receive()) seen.push_back(m->Method + " " + m->Params.bytes());
  // The loop ends when the child has exited and the queue is empty. A message without a method is
  // still delivered, with an empty name, and missing params give empty bytes.
  EXPECT_EQ(seen, (std::vector<std::string>{"turn/completed {\"turn\":{\"id\":\"t1\"}}", " {\"odd\":true}", "last "}));
  // Each id goes back in the form it came: number, string or null.
  EXPECT_EQ(Log(),
            "{\"error\":{\"code\":-32601,\"message\":\"Interactive request unsupported by rezaza\"},\"id\":7}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"Interactive request unsupported by rezaza\"},\"id\":\"s-1\"}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"Interactive request unsupported by rezaza\"},\"id\":null}\n");
  EXPECT_EQ(WaitErr(*client)->message(), "EOF");
}

TEST_F(ClientTest, MatchesResponsesByTheExactTextOfTheirId) {
  // The first call has id 1, and neither `"1"` nor `1.0` nor 99 answers it. Later, a repeated
  // answer to 2 and a late one to 1 find no waiting call and are dropped.
  auto client = Start(R"(
recv
echo '{"id":"1","result":"quoted"}'
echo '{"id":1.0,"result":"float"}'
echo '{"id":99,"result":"nobody"}'
recv
echo '{"id":2,"result":"second"}'
echo '{"id":2,"result":"again"}'
echo '{"id":1,"result":"late"}'
cat > /dev/null)");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  Json result;
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, client->Call(ctx, "first", nullptr, &result));
  EXPECT_TRUE(base::IsDeadlineExceeded(err)) << err.message();
  // The timeout ended only the first call; the client lives on and the next call gets id 2.
  RZ_ASSERT_OK(client->Call(base::Background(), "second", nullptr, &result));
  EXPECT_EQ(result, "second");
  EXPECT_FALSE(client->Err().has_value());
}

TEST_F(ClientTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  // The script cuts the id out of the raw text: from `{"id":7,"method":...` it strips the prefix
  // and then everything from the first comma, leaving 7. This needs `id` to be the first key
  // written.
  auto client = Start(R"(
while IFS= read -r line; do
  id=${line#\{\"id\":}; id=${id%%,*}
  printf '{"method":"tick","params":%s}\n{"id":%s,"result":%s}\n' "$id" "$id" "$id"
done)");
  constexpr int kThreads = 6, kCalls = 25;
  std::atomic<int> wrong{0};
  std::vector<std::jthread> threads;
  std::atomic<int> ticks{0};
  // Drains notifications while the calls run; the loop ends only when the client closes its
  // events.
  std::jthread consumer([&] {
    while (client->Events().Receive()) ++ticks;
  });
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        Json result;
        base::Status st = client->Call(base::Background(), "echo", {{"n", i}}, &result);
        if (!st.ok() || !result.is_number()) ++wrong;
      }
    });
  }
  // Destroying the threads joins them, so `wrong` is final when it is read.
  threads.clear();
  EXPECT_EQ(wrong, 0);
  // Each tick was written before its answer; Close would drop what is still queued.
  for (int i = 0; i < 500 && ticks < kThreads * kCalls; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // 6 threads with 25 calls each make 150 ticks, one per call.
  EXPECT_EQ(ticks, kThreads * kCalls);
  // Has to come before the join, since the consumer would otherwise wait for events forever.
  client->Close();
  consumer.join();
}

TEST_F(ClientTest, TheReaderEndsCallsAndEvents) {
  // A line that does not decode ends the client's context, which drops what is queued; an
  // exit by itself keeps it.
  struct Case {
    std::string body, want;
    bool keeps_notes;
  };
  // `recv` comes first so that the call is already pending when the end comes. In the first two
  // cases `sleep 30` keeps the child alive, so only the bad line can end the client in time. Exit
  // status 3 is reported as such, while status 0 shows as `EOF`.
  const Case cases[] = {
      {"recv; echo '{\"method\":\"n\"}'; echo ''; sleep 30", "unexpected end of JSON input", false},
      {"recv; echo '[1]'; sleep 30", "json: cannot unmarshal array into Go value of type codexapp.Message", false},
      {"recv; echo '{\"method\":\"n\"}'; exit 3", "exit status 3", true},
      {"recv; echo '{\"method\":\"n\"}'", "EOF", true},
  };
  for (const auto& c : cases) {
    auto client = Start(c.body);
    const auto start = steady_clock::now();
    RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, client->Call(base::Background(), "x", nullptr));
    EXPECT_EQ(err.message(), c.want) << c.body;
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5)) << c.body;  // the child was killed
    EXPECT_EQ(client->Err()->message(), c.want);
    if (c.keeps_notes) {
      // The notification written before the end still arrives.
      std::optional<Message> note = client->Events().Receive();
      ASSERT_TRUE(note.has_value()) << c.body;
      EXPECT_EQ(note->Method, "n");
    }
    // Finishes only because the events are closed; on a live client `Receive` would block here.
    while (client->Events().Receive()) {
    }
    RZ_ASSERT_ERROR_AND_ASSIGN(base::Error later, client->Call(base::Background(), "y", nullptr));
    EXPECT_FALSE(later.message().empty());
  }
}

TEST_F(ClientTest, CloseWaitsTwoSecondsForAChildThatIgnoresItsInput) {
  // The ignored TERM is inherited by `sleep`, which does not read its input either, so only a kill
  // ends it. The lower bound leaves some slack below two seconds, and the upper one stays far
  // below the 30 of the sleep.
  for (bool ignores : {false, true}) {
    auto client = Start(ignores ? "trap '' TERM; sleep 30" : "cat > /dev/null");
    const auto start = steady_clock::now();
    client->Close();
    const auto took = steady_clock::now() - start;
    if (ignores) {
      EXPECT_GE(took, std::chrono::milliseconds(1900));
      EXPECT_LT(took, std::chrono::seconds(6));
      EXPECT_EQ(client->Err()->message(), "context canceled");
    } else {
      EXPECT_LT(took, std::chrono::milliseconds(1500));
      EXPECT_EQ(client->Err()->message(), "EOF");
    }
    client->Close();  // a second Close does nothing
  }
}

TEST_F(ClientTest, CloseEndsAWriteBlockedOnAChildThatDoesNotRead) {
  auto client = Start("sleep 30");
  base::Status written = base::OkStatus();
  // Far more than a pipe holds: the write blocks until the group is killed.
  std::jthread writer([&] { written = client->Notify("big", std::string(1 << 20, 'x')); });
  // Gives the writer time to fill the pipe and block, so that Close meets a write in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = steady_clock::now();
  client->Close();
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(6));
  // `written` is set by the other thread and may be read only after this join.
  writer.join();
  EXPECT_FALSE(written.ok());
}

TEST_F(ClientTest, CancellingTheStartContextEndsTheClient) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The background `sleep` inherits the shell's output, so killing the shell alone would leave the
  // pipe open. The call below has no deadline of its own: what ends it is the cancel of the
  // context given at the start.
  auto client = Start("echo '{\"method\":\"n\"}'; sleep 30 & wait", ctx);
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, client->Call(base::Background(), "x", nullptr));
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_FALSE(client->Events().Receive().has_value());  // dropped with the context
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error write, client->Notify("late", nullptr));
  EXPECT_FALSE(write.message().empty());
}

TEST_F(ClientTest, AConsumerTooFarBehindEndsTheClient) {
  // Nothing receives here, so 70000 lines overrun the limit of 65536. The `sleep` keeps the child
  // from exiting first and giving another reason.
  auto client = Start("yes '{\"method\":\"n\"}' | head -n 70000; sleep 30");
  std::optional<base::Error> err = WaitErr(*client);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "codex app-server: more than 65536 notifications wait for their consumer");
  // The child was killed with the client: a call now fails on its write.
  EXPECT_FALSE(client->Call(base::Background(), "x", nullptr).ok());
}

TEST(ClientStartTest, ReportsAStartFailure) {
  // A program that cannot be executed is reported by `Start` itself, so there is no client whose
  // `Err()` could be asked.
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, Client::Start(base::Background(), "/nonexistent/codex", {}, ""));
  EXPECT_EQ(err.message(), "fork/exec /nonexistent/codex: no such file or directory");
}

}  // namespace
}  // namespace rezaza::codexapp

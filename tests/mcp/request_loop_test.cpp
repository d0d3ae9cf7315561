// The request loop over real pipes, in-process: framing, the answers to bad lines, ids of
// every type, notifications, the line limit, and the end of input during a call.
#include "mcp/request_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "mcp/mcp_server.h"
#include "mcp_test_support.h"

namespace rezaza::mcp {
namespace {

using namespace std::chrono_literals;
using testing::json;

// The loop on a task between two pipes: the test writes requests and reads answer lines.
class Loop {
 public:
  explicit Loop(MCPServer& server) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    in_read_.Reset(in[0]);
    in_write_.Reset(in[1]);
    out_read_.Reset(out[0]);
    out_write_.Reset(out[1]);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    stop_ = cancel;
    done_ = std::async(std::launch::async, [&server, this, ctx = ctx] {
      base::Status st = ServeLines(server, in_read_.get(), out_write_.get(), ctx);
      out_write_.Reset();  // the reader of the answers sees their end
      return st;
    });
  }
  ~Loop() {
    stop_();
    in_write_.Reset();
    if (done_.valid()) done_.wait();
  }

  void Write(std::string_view text) { ASSERT_TRUE(base::WriteAllNoSigpipe(in_write_.get(), text, "in").ok()); }
  void CloseInput() { in_write_.Reset(); }
  // A second descriptor of the input's write end, for a writer thread of the test.
  base::UniqueFd DupInput() { return base::UniqueFd(::fcntl(in_write_.get(), F_DUPFD_CLOEXEC, 0)); }
  // Closes the input's read end once the loop has ended, so blocked writers fail.
  void CloseReadEnd() { in_read_.Reset(); }
  void Stop() { stop_(); }

  // The next answer line, or "" when none comes within `bound`.
  std::string ReadLine(std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_read_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[65536];
      const ssize_t n = ::read(out_read_.get(), chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  json Next() { return json::parse(ReadLine(), nullptr, false); }

  // The loop's result, waiting at most `bound`; nullopt when it has not ended.
  std::optional<base::Status> Result(std::chrono::milliseconds bound) {
    if (done_.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

 private:
  base::UniqueFd in_read_, in_write_, out_read_, out_write_;
  base::CancelFunc stop_;
  std::string buf_;
  std::future<base::Status> done_;
};

class RequestLoopTest : public ::testing::Test {
 protected:
  rezaza::testing::ScopedEnv no_control_{"REZAZA_CONTROL_URL", std::nullopt};
  std::unique_ptr<MCPServer> server_ = NewMCPServer(nullptr, nullptr);
};

TEST_F(RequestLoopTest, BadLinesGetOneParseErrorEach) {
  Loop loop(*server_);
  struct Case {
    std::string line;
    std::string message;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const Case& c : {
           Case{"", "Parse error: unexpected end of JSON input"},
           Case{"garbage", "Parse error: invalid character 'g' looking for beginning of value"},
           Case{"[1,2]", "Parse error: json: cannot unmarshal array into Go value of type mcp.MCPRequest"},
           Case{R"({"id":1,"method":5})", ""},
           Case{R"({"id":1,"method":"ping"} {"x":1})", ""},
           Case{deep, ""},
           Case{"\r", "Parse error: unexpected end of JSON input"},
       }) {
    loop.Write(c.line + "\n");
    json r = loop.Next();
    ASSERT_TRUE(r.is_object()) << c.line.substr(0, 40);
    EXPECT_TRUE(r["id"].is_null()) << r.dump();
    EXPECT_EQ(r["error"]["code"], -32700) << c.line.substr(0, 40);
    if (!c.message.empty()) {
      EXPECT_EQ(r["error"]["message"], c.message);
    }
  }
  // Invalid UTF-8 inside a string is read (as U+FFFD), so the request is answered.
  loop.Write("{\"jsonrpc\":\"2.0\",\"id\":\"\xff\xfe\",\"method\":\"ping\"}\n");
  json r = loop.Next();
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["result"], json::object());
  EXPECT_EQ(r["id"], "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(RequestLoopTest, IdsAreEchoedByTypeAndNotificationsGetNoAnswer) {
  Loop loop(*server_);
  for (std::string_view id : {"1", "-7", "1.0e2", "\"abc\"", "\"\"", "null", "{\"k\":[1]}", "true"}) {
    // A notification first: it must leave no line of its own before the next answer.
    loop.Write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n");
    loop.Write(R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"ping"})" + "\r\n");
    const std::string line = loop.ReadLine();
    EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{}})");
  }
  // A notification of a known method is handled and still not answered.
  loop.Write(R"({"jsonrpc":"2.0","method":"tools/list"})" "\n");
  EXPECT_EQ(loop.ReadLine(300ms), "");
}

TEST_F(RequestLoopTest, EndOfInputAnswersWhatWasReadIncludingALastLineWithoutLineFeed) {
  Loop loop(*server_);
  loop.Write(R"({"id":1,"method":"ping"})" "\n" R"({"id":2,"method":"tools/list"})");
  loop.CloseInput();
  EXPECT_EQ(loop.Next()["id"], 1);
  EXPECT_EQ(loop.Next()["id"], 2);
  auto st = loop.Result(5s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ok()) << st->error().message();
}

TEST_F(RequestLoopTest, ALineOverTheLimitEndsTheLoopWithAnError) {
  Loop loop(*server_);
  loop.Write(R"({"id":1,"method":"ping"})" "\n");
  EXPECT_EQ(loop.Next()["id"], 1);
  base::UniqueFd input = loop.DupInput();
  std::thread writer([fd = input.get()] {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 65; ++i) {
      if (!base::WriteAllNoSigpipe(fd, chunk, "in").ok()) break;
    }
  });
  auto st = loop.Result(30s);
  loop.CloseReadEnd();
  writer.join();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(st->ok());
  EXPECT_EQ(st->error().message(), "error reading from stdin: bufio.Scanner: token too long");
}

TEST_F(RequestLoopTest, TheEndOfInputEndsACallThatWaits) {
  // A control server that takes the guard request and never answers.
  testing::ScriptedPeer never(200, "", /*hang=*/true);
  const std::string session = "11111111-2222-3333-4444-555555555555";
  rezaza::testing::ScopedEnv url("REZAZA_CONTROL_URL", never.url());
  rezaza::testing::ScopedEnv id("REZAZA_SESSION_ID", session);
  rezaza::testing::ScopedEnv token("REZAZA_VORN_PROXY_TOKEN", "t");
  auto server = NewMCPServer(nullptr, nullptr);
  ASSERT_NE(server->control(), nullptr);

  Loop loop(*server);
  loop.Write(R"({"id":9,"method":"tools/call","params":{"name":"gpu_launch","arguments":{"tier":"pro"}}})" "\n");
  for (int i = 0; i < 200 && never.requests() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(never.requests(), 1);
  EXPECT_EQ(loop.ReadLine(200ms), "");  // the call waits for the user
  const auto closed = std::chrono::steady_clock::now();
  loop.CloseInput();
  json r = loop.Next();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
  EXPECT_EQ(r["id"], 9);
  const std::string text = r["result"]["content"][0]["text"];
  EXPECT_TRUE(r["result"]["isError"].get<bool>());
  EXPECT_NE(text.find("gpu_launch was not run: could not get the user's approval (Rezaza server unreachable: "),
            std::string::npos)
      << text;
  auto st = loop.Result(2s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ok());
}

TEST_F(RequestLoopTest, StopEndsTheLoopAtOnce) {
  Loop loop(*server_);
  loop.Write(R"({"id":1,"method":"ping"})" "\n");
  EXPECT_EQ(loop.Next()["id"], 1);
  loop.Stop();
  auto st = loop.Result(2s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ok());
}

}  // namespace
}  // namespace rezaza::mcp

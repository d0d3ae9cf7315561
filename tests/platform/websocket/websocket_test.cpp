/*
 * Exercises WebSocket connections over a running local server: one end is a handler wrapped by
 * Upgrade, the other is either Dial or a raw socket that sends handmade bytes. Most tests go
 * through EchoServer, whose loop returns what it reads and keeps the error that ended it, so a
 * test can compare the server's view of a close or failure with the client's. Handlers run apart
 * from the test's thread, so their results come back through a mutex, atomics or a Notification
 * that the test waits on before it looks. Raw clients stand in where a test needs a malformed
 * frame, a request without upgrade headers, or a peer that leaves a close unanswered.
 */
#include "platform/websocket/websocket.h"

#include <atomic>
#include <map>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/status.h"
#include "platform/server_fixture.h"
#include "testing/status_matchers.h"

namespace rezaza::platform::websocket {
namespace {

using namespace std::chrono_literals;
using platform::testing::Notification;
using platform::testing::TestServer;

// Echoes every message back until the client leaves; records how the read loop ended.
struct EchoServer {
  // Guards ended, which the handler writes while the test runs on another thread.
  std::mutex mu;
  // Stays empty when the loop stopped on a failed write instead of a failed read; Ended() then
  // falls back to "no error".
  std::optional<base::Error> ended;
  // Raised on both ways out of the loop and after ended is stored, so a waiter sees the final
  // value.
  Notification done;
  TestServer ts;  // last: stopped before what its handlers touch goes away

  explicit EchoServer(UpgradeOptions options = {}) {
    ts.router().Get("/ws", Upgrade(
                               [this](http::Ctx&, const std::shared_ptr<Conn>& ws) {
                                 while (true) {
                                   auto msg = ws->Read();
                                   if (!msg) {
                                     // The break leaves this scope, which releases the lock before
                                     // done.Notify() wakes a waiter that takes the same mutex.
                                     std::lock_guard lock(mu);
                                     ended = msg.error();
                                     break;
                                   }
                                   if (!ws->WriteMessage(msg->type, msg->data)) break;
                                 }
                                 done.Notify();
                               },
                               std::move(options)));
    // The route is registered before the server starts, so no request can arrive ahead of it.
    ts.Start();
  }
  // Waits for the handler to finish before reading the error. If the wait fails, the test is
  // marked as failed but carries on with whatever is stored.
  base::Error Ended() {
    EXPECT_TRUE(done.WaitFor());
    std::lock_guard lock(mu);
    return ended.value_or(base::Error("no error"));
  }
};

TEST(WebSocketTest, SendsAndReceivesTextAndBinary) {
  EchoServer server;
  RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(server.ts.ws_url("/ws")));
  std::string big(200000, 'x');
  // The sizes cover the three ways a frame states its length: 5, 3 and 0 bytes fit the 7-bit
  // field, 300 is above its limit of 125, and 200000 is above the 65535 that 16 bits can hold. The
  // binary sample starts with a NUL byte, hence its explicit size.
  for (auto [type, data] : std::vector<std::pair<MessageType, std::string>>{
           {MessageType::kText, "hello"},
           {MessageType::kBinary, std::string("\0\1\2", 3)},
           {MessageType::kText, ""},
           {MessageType::kText, std::string(300, 'm')},  // 16-bit length
           {MessageType::kBinary, big},                  // 64-bit length
       }) {
    RZ_ASSERT_OK(ws->WriteMessage(type, data));
    RZ_ASSERT_OK_AND_ASSIGN(Message echo, ws->Read());
    EXPECT_EQ(echo.type, type);
    EXPECT_EQ(echo.data, data);
  }
  // A close reaches the reader as an error that carries the code, so the client's next Read fails
  // with the 4000 that came back, and the server's loop ends with the same code plus the reason.
  RZ_ASSERT_OK(ws->WriteClose(4000, "bye"));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto client_end, ws->Read());
  EXPECT_EQ(CloseCode(client_end), 4000);  // the server echoes the code
  base::Error server_end = server.Ended();
  EXPECT_EQ(CloseCode(server_end), 4000);
  EXPECT_EQ(server_end.message(), "websocket: close 4000: bye");
}

TEST(WebSocketTest, WriteTextsSendsEachMessageAsItsOwnFrameInOrder) {
  // The server answers "burst" with four messages in one write, and the client side (which
  // masks every frame) with the same four.
  const std::vector<std::string> burst = {"a", "", std::string(300, 'm'), std::string(70000, 'x')};
  // Declared after burst, so it is destroyed first: the handler refers to burst and must not
  // outlast it.
  TestServer ts;
  ts.router().Get("/ws", Upgrade([&](http::Ctx&, const std::shared_ptr<Conn>& ws) {
    if (!ws->Read().ok()) return;
    std::vector<std::string_view> views(burst.begin(), burst.end());
    (void)ws->WriteTexts(views);
    // Checks the client's batch on the server side. A mismatch returns without sending the last
    // message, which makes the client's final Read fail the test.
    for (std::size_t i = 0; i < burst.size(); ++i) {
      auto msg = ws->Read();
      if (!msg.ok() || msg->data != burst[i]) return;
    }
    (void)ws->WriteText("all four arrived");
  }));
  ts.Start();
  RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(ts.ws_url("/ws")));
  RZ_ASSERT_OK(ws->WriteText("burst"));
  // One Read per element shows that the batch was not merged into a single message and that the
  // empty string still got a frame of its own.
  for (const std::string& want : burst) {
    RZ_ASSERT_OK_AND_ASSIGN(Message got, ws->Read());
    EXPECT_EQ(got.type, MessageType::kText);
    EXPECT_EQ(got.data, want);
  }
  std::vector<std::string_view> views(burst.begin(), burst.end());
  RZ_ASSERT_OK(ws->WriteTexts(views));
  RZ_ASSERT_OK_AND_ASSIGN(Message done, ws->Read());
  EXPECT_EQ(done.data, "all four arrived");
}

// The write that never waits: it writes what the socket takes of a batch at once and keeps
// the rest, which goes out ahead of the next frame (here a plain WriteText from another
// path), so the peer reads every message whole and in order.
TEST(WebSocketTest, TryWriteTextsKeepsWhatTheSocketDidNotTake) {
  const std::string pad(64 << 10, 'q');
  // Counts the frames the socket took in full and the one it took in part, since the rest of that
  // one is delivered later and the client must read it too.
  std::atomic<int> sent{0};
  std::atomic<bool> partly{false}, refused_while_waiting{false};
  Notification full;
  TestServer ts;
  ts.router().Get("/ws", Upgrade([&](http::Ctx&, const std::shared_ptr<Conn>& ws) {
    if (!ws->Read().ok()) return;
    // The client reads nothing until the socket is full: well within 4,000 frames (256 MiB).
    for (int i = 0; i < 4000 && !partly; ++i) {
      const std::string body = std::to_string(i) + ":" + pad;
      std::string_view view = body;
      auto now = ws->TryWriteTexts(std::span<const std::string_view>(&view, 1));
      // Leaving here skips full.Notify(), so the test fails at its wait instead of reading a
      // stream that was never filled.
      if (!now.ok() || *now == Conn::WriteNow::kNotNow) return;
      ++sent;
      partly = *now == Conn::WriteNow::kPartly;
    }
    std::string_view more = "more";
    auto again = ws->TryWriteTexts(std::span<const std::string_view>(&more, 1));
    // With part of a frame still waiting, a new batch has to be turned away whole: bytes sent now
    // would land in the middle of that frame.
    refused_while_waiting = again.ok() && *again == Conn::WriteNow::kNotNow;
    // Comes before the plain write because that write may have to wait for room, and the client
    // makes room only after this signal.
    full.Notify();
    (void)ws->WriteText("after");
    (void)ws->Read();  // until the client leaves
  }));
  ts.Start();
  RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(ts.ws_url("/ws")));
  RZ_ASSERT_OK(ws->WriteText("go"));
  // Reading any earlier would drain the socket and might keep it from ever filling.
  ASSERT_TRUE(full.WaitFor());
  ASSERT_TRUE(partly.load()) << "the socket never filled";
  // Bounds the reads below, so that a lost remainder shows up as a failed Read and not as a test
  // that hangs.
  ws->SetReadDeadline(base::DeadlineAfter(30s));
  EXPECT_TRUE(refused_while_waiting.load()) << "a second batch may not go out while the first one's rest waits";
  for (int i = 0; i < sent.load(); ++i) {
    RZ_ASSERT_OK_AND_ASSIGN(Message m, ws->Read());
    // The number at the front reveals a lost, repeated or reordered message; the size check then
    // shows that the partly written one was completed.
    const std::string head = std::to_string(i) + ":";
    ASSERT_EQ(m.data.substr(0, head.size()), head) << "message " << i;
    ASSERT_EQ(m.data.size(), head.size() + pad.size()) << "message " << i;
  }
  RZ_ASSERT_OK_AND_ASSIGN(Message last, ws->Read());
  EXPECT_EQ(last.data, "after");
}

TEST(WebSocketTest, RefusesPlainRequestsAndForeignOrigins) {
  UpgradeOptions options;
  options.check_origin = [](http::Ctx& c) { return c.Get("Origin") == "http://good"; };
  EchoServer server(options);

  platform::testing::RawClient raw(server.ts.address());
  // An ordinary GET without the upgrade headers is answered with 426 and does not reach the echo
  // loop.
  raw.Send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n");
  http::Response plain = raw.ReadResponse();
  EXPECT_EQ(plain.status, 426);
  EXPECT_EQ(plain.body, "Upgrade Required");

  DialOptions bad;
  bad.headers.Set("Origin", "http://evil");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto refused, Dial(server.ts.ws_url("/ws"), bad));
  EXPECT_EQ(http::StatusOf(refused), 403);
  EXPECT_EQ(refused.message(), "websocket: bad handshake (status 403)");

  DialOptions good;
  good.headers.Set("Origin", "http://good");
  RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(server.ts.ws_url("/ws"), good));
  RZ_ASSERT_OK(ws->WriteText("ok"));
  RZ_ASSERT_OK_AND_ASSIGN(auto echo, ws->Read());
  EXPECT_EQ(echo.data, "ok");
}

TEST(WebSocketTest, PingsKeepAnAnsweringPeerAlive) {
  // The server pings every 10 ms and gives up after 200 ms without hearing from the peer. Waiting
  // for 60 pings takes about 600 ms, some three timeouts, so the connection survives only if the
  // answers extend the deadline.
  EchoServer server({.conn = {.ping_interval = 10ms, .read_timeout = 200ms}});
  std::atomic<int> pings{0};
  RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(server.ts.ws_url("/ws"), {.conn = {.read_timeout = 2s}}));
  // Set before the reader thread starts, so the handler is not replaced while Read may be calling
  // it.
  ws->SetPingHandler([&](std::string_view) { ++pings; });
  // Reading answers the pings; the client sends nothing for several read timeouts.
  std::thread reader([&] { (void)ws->Read(); });
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return pings.load() >= 60; }));
  EXPECT_FALSE(server.done.notified()) << "the server dropped a peer that answered its pings";
  // The reader is blocked in Read because no message is coming; closing ends that call so that
  // join() can return.
  ws->Close();
  reader.join();
}

TEST(WebSocketTest, SilentPeerIsDroppedAtTheReadDeadline) {
  EchoServer server({.conn = {.ping_interval = 10ms, .read_timeout = 50ms}});
  RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(server.ts.ws_url("/ws")));
  // The client never reads, so it answers no ping: the server gives up on it.
  base::Error ended = server.Ended();
  EXPECT_TRUE(base::HasKind(ended, http::kTimeoutKind)) << ended.message();
  // Reads on until the first error. An abnormal close code stands for a connection that ended
  // without a close frame.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto client_end, [&] {
    while (true) {
      auto m = ws->Read();
      if (!m) return m;
    }
  }());
  EXPECT_EQ(CloseCode(client_end), kCloseAbnormal);
}

TEST(WebSocketTest, ConcurrentWritersNeverInterleaveFrames) {
  TestServer ts;
  constexpr int kWriters = 8, kEach = 500;
  ts.router().Get("/ws", Upgrade([&](http::Ctx&, const std::shared_ptr<Conn>& ws) {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // Each writer holds its own reference to the connection, and w is copied because the loop
      // variable changes while the threads run.
      writers.emplace_back([ws, w] {
        for (int i = 0; i < kEach; ++i) {
          // Sizes vary so that frames of several writers would overlap if unserialised.
          std::string body = std::to_string(w) + ":" + std::to_string(i) + ":" + std::string(i % 7 * 300, 'p');
          if (!ws->WriteText(body)) return;
        }
      });
    }
    // Destroying the jthreads joins them, so every writer has finished before the handler goes on
    // to wait for the client.
    writers.clear();
    (void)ws->Read();  // until the client leaves
  }));
  ts.Start();
  RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(ts.ws_url("/ws")));
  // The next number expected from each writer, starting at 0 by the map's default. Order is
  // required within one writer; messages of different writers may mix freely.
  std::map<int, int> next;
  for (int n = 0; n < kWriters * kEach; ++n) {
    RZ_ASSERT_OK_AND_ASSIGN(Message m, ws->Read());
    // stoi stops at the colon: "3:12:ppp..." gives writer 3, then message 12.
    int w = std::stoi(m.data);
    int i = std::stoi(m.data.substr(m.data.find(':') + 1));
    EXPECT_EQ(i, next[w]) << "writer " << w << " out of order";
    next[w] = i + 1;
    // The expected size is the header up to and including the second colon, plus the padding. For
    // "3:12:" the colon is at index 4 and 12 % 7 is 5, so the size is 5 + 1500 = 1505.
    EXPECT_EQ(m.data.size(), m.data.find(':', m.data.find(':') + 1) + 1 + i % 7 * 300);
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kEach);
}

TEST(WebSocketTest, ReadLimitClosesWithMessageTooBig) {
  EchoServer server({.conn = {.read_limit = 1024}});
  RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(server.ts.ws_url("/ws")));
  // The limit is inclusive: 1024 bytes are echoed, and one byte more closes the connection.
  RZ_ASSERT_OK(ws->WriteText(std::string(1024, 'a')));
  RZ_ASSERT_OK_AND_ASSIGN(auto echo, ws->Read());
  EXPECT_EQ(echo.data.size(), 1024u);
  RZ_ASSERT_OK(ws->WriteText(std::string(1025, 'a')));
  RZ_ASSERT_ERROR_AND_ASSIGN(auto client_end, ws->Read());
  EXPECT_EQ(CloseCode(client_end), kCloseMessageTooBig);
  EXPECT_EQ(server.Ended().message(), "websocket: read limit exceeded");
}

// A client frame as raw bytes, masked with the key 0 so that the payload stands as given.
std::string ClientFrame(int first_byte, std::uint64_t length, std::string_view payload = {}) {
  std::string f(1, static_cast<char>(first_byte));
  // The top bit of this byte marks the frame as masked. Lengths from 126 up go straight to the
  // 64-bit form; the 16-bit form is not produced here.
  if (length < 126) {
    f.push_back(static_cast<char>(0x80 | length));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    // Most significant byte first: 1025 becomes six zero bytes, then 4 and 1.
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(length >> (8 * i)));
  }
  f.append(4, '\0');
  // The payload is not checked against length, so a test can announce a huge frame and send none
  // of it.
  f.append(payload);
  return f;
}

TEST(WebSocketTest, HugeFrameLengthsCountAgainstTheReadLimit) {
  // The one-byte fragment in the first two cases matters because the limit applies to the whole
  // message: adding 2^63 - 1 to it gives 2^63, one more than a signed 64-bit number can hold.
  struct Case {
    std::string_view name;
    std::size_t read_limit;
    std::string frames;
    std::string_view error;
    std::string close;
  };
  // Complete close frames: the opcode byte, a length of 2, then the code in network order. 0x03f1
  // is 1009 (message too big) and 0x03ea is 1002 (protocol error).
  const std::string too_big("\x88\x02\x03\xf1", 4), protocol_error("\x88\x02\x03\xea", 4);
  for (const Case& c : {
           // A length of 2^64 - 1 has its top bit set, which is a protocol error whatever the limit.
           Case{"continuation with a 64-bit length", 1024, ClientFrame(0x01, 1, "a") + ClientFrame(0x80, ~0ULL),
                "websocket: invalid payload length", protocol_error},
           // 1 + (2^63 - 1) must not wrap around a sum taken as within the limit.
           Case{"continuation beyond the limit", 1024,
                ClientFrame(0x01, 1, "a") + ClientFrame(0x80, (1ULL << 63) - 1), "websocket: read limit exceeded",
                too_big},
           // The most significant bit of a 64-bit length must be 0, even with no limit.
           Case{"length beyond 63 bits", kNoReadLimit, ClientFrame(0x82, 1ULL << 63),
                "websocket: invalid payload length", protocol_error},
           // The default limit refuses a huge frame before waiting for its payload.
           Case{"default limit", kDefaultReadLimit, ClientFrame(0x82, kDefaultReadLimit + 1),
                "websocket: read limit exceeded", too_big},
       }) {
    // Each case gets a fresh server, because a bad frame ends the connection and EchoServer
    // records a single ending.
    EchoServer server({.conn = {.read_limit = c.read_limit}});
    platform::testing::RawClient raw(server.ts.address());
    raw.Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_EQ(raw.ReadResponse().status, 101) << c.name;
    raw.Send(c.frames);
    // The server gives up at once instead of waiting for (and buffering) that much data.
    EXPECT_EQ(server.Ended().message(), c.error) << c.name;
    EXPECT_EQ(raw.ReadSome().substr(0, 4), c.close) << c.name;
  }
}

TEST(WebSocketTest, CloseFromAnotherThreadEndsTheReaderAndLaterWritesFail) {
  Notification accepted;
  // Keeps the server's connection object referenced after its handler returns. Like accepted, it
  // is declared before ts because the handler writes to it.
  std::shared_ptr<Conn> server_side;
  TestServer ts;
  ts.router().Get("/ws", Upgrade([&](http::Ctx&, const std::shared_ptr<Conn>& ws) {
    server_side = ws;
    accepted.Notify();
    (void)ws->Read();
  }));
  ts.Start();
  RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(ts.ws_url("/ws")));
  ASSERT_TRUE(accepted.WaitFor());
  std::thread reader([&] {
    auto m = ws->Read();
    EXPECT_FALSE(m.ok());
  });
  // Close may run before the reader has entered Read or while it is blocked there; in both orders
  // Read must report an error.
  ws->Close();
  reader.join();
  EXPECT_FALSE(ws->WriteText("late").ok());
  EXPECT_TRUE(ws->closed());
}

TEST(WebSocketTest, ServerShutdownEndsOpenConnections) {
  EchoServer server;
  RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(server.ts.ws_url("/ws")));
  RZ_ASSERT_OK(ws->WriteText("x"));
  // The echo proves that the handler is inside its loop, so the shutdown meets a connection in
  // use.
  RZ_ASSERT_OK_AND_ASSIGN(auto echo, ws->Read());
  RZ_EXPECT_OK(server.ts.server().Shutdown(platform::testing::kWait));
  // Checked without waiting: by the time Shutdown returns, the handler must already have finished.
  EXPECT_TRUE(server.done.notified());
  EXPECT_FALSE(ws->Read().ok());
}

TEST(WebSocketTest, OriginMustMatchTheHostUnlessTheCallerChecksIt) {
  EchoServer server;  // no check given: same origin only
  const std::string host = server.ts.address();
  struct Case {
    std::string origin;  // "" sends none
    int status;          // 0: the upgrade succeeds
  };
  // The scheme is not compared, so http and https both pass. The refused origins include two that
  // contain the real host, once as the start of a longer name and once after a user part, which a
  // plain substring search would accept.
  for (const Case& c : {Case{"", 0}, Case{"http://" + host, 0}, Case{"https://" + host, 0},
                        Case{"http://evil.example", 403}, Case{"http://" + host + ".evil.example", 403},
                        Case{"http://evil@" + host, 403}, Case{"null", 403}}) {
    DialOptions options;
    if (!c.origin.empty()) options.headers.Set("Origin", c.origin);
    auto ws = Dial(server.ts.ws_url("/ws"), options);
    if (c.status == 0) {
      EXPECT_TRUE(ws.ok()) << c.origin << ": " << (ws.ok() ? "" : ws.error().message());
    } else {
      ASSERT_FALSE(ws.ok()) << c.origin;
      EXPECT_EQ(http::StatusOf(ws.error()), c.status) << c.origin;
    }
  }
  EchoServer open({.check_origin = AnyOrigin});
  DialOptions foreign;
  foreign.headers.Set("Origin", "http://elsewhere.example");
  EXPECT_TRUE(Dial(open.ts.ws_url("/ws"), foreign).ok());
}

TEST(WebSocketTest, TextAndCloseReasonsMustBeUtf8) {
  struct Case {
    std::string_view name;
    std::string frames;
    std::string_view error;
  };
  for (const Case& c : {
           // The first payload can never occur in UTF-8. In the second, e2 82 starts a three-byte
           // character whose last byte is missing when the message ends. The third has close code
           // 1000 and then c0 af, an overlong form of "/".
           Case{"text frame", ClientFrame(0x81, 2, "\xff\xfe"), "websocket: invalid UTF-8 in text message"},
           Case{"sequence split over fragments is fine until it ends badly",
                ClientFrame(0x01, 1, "\xe2") + ClientFrame(0x80, 1, "\x82"), "websocket: invalid UTF-8 in text message"},
           Case{"close reason", ClientFrame(0x88, 4, std::string("\x03\xe8\xc0\xaf", 4)),
                "websocket: invalid UTF-8 in close reason"},
       }) {
    EchoServer server;
    platform::testing::RawClient raw(server.ts.address());
    raw.Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_EQ(raw.ReadResponse().status, 101) << c.name;
    raw.Send(c.frames);
    EXPECT_EQ(server.Ended().message(), c.error) << c.name;
    EXPECT_EQ(raw.ReadSome().substr(0, 4), std::string("\x88\x02\x03\xef", 4)) << c.name;  // close 1007
  }
  // Valid text split inside a character arrives whole.
  EchoServer server;
  RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(server.ts.ws_url("/ws")));
  RZ_ASSERT_OK(ws->WriteText("caf\xc3\xa9 \xe2\x82\xac"));
  RZ_ASSERT_OK_AND_ASSIGN(Message echo, ws->Read());
  EXPECT_EQ(echo.data, "caf\xc3\xa9 \xe2\x82\xac");
}

TEST(WebSocketTest, WaitForThePeersCloseIsBounded) {
  Notification read_ended;
  // Needs no lock: the handler stores it before read_ended.Notify(), and the test looks at it
  // after waiting for that signal.
  std::optional<base::Error> ended;
  TestServer ts;
  ts.router().Get("/ws", Upgrade([&](http::Ctx&, const std::shared_ptr<Conn>& ws) {
    (void)ws->WriteClose(kCloseNormal, "bye");
    // No read timeout is configured here, so what ends this call is the limit that applies once a
    // close has been sent.
    auto m = ws->Read();  // the peer below never answers the close
    if (!m) ended = m.error();
    read_ended.Notify();
  }));
  ts.Start();
  platform::testing::RawClient raw(ts.address());
  raw.Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_EQ(raw.ReadResponse().status, 101);
  // Five seconds beyond the limit leave room for a slow machine, while an unbounded wait still
  // fails the test.
  ASSERT_TRUE(read_ended.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseReplyWait + 5s)));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(base::HasKind(*ended, http::kTimeoutKind)) << ended->message();
}

TEST(WebSocketTest, AcceptKeyMatchesTheStandardExample) {
  // Two ends that shared the same mistake would still connect to each other; a fixed pair from RFC
  // 6455 catches that.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace rezaza::platform::websocket

#include "platform/http/server.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/try.h"
#include "platform/http/sse.h"
#include "platform/httpclient/client.h"
#include "platform/server_fixture.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::platform::http {
namespace {

using platform::testing::kWait;
using platform::testing::Notification;
using platform::testing::RawClient;
using platform::testing::TestServer;

TEST(ServerTest, KeepAliveAndPipelinedRequestsShareOneConnection) {
  TestServer ts;
  ts.router().Get("/n/:n", [](Ctx& c) { return c.SendString(std::string(c.Param("n"))); });
  ts.router().Post("/echo", [](Ctx& c) { return c.SendString(std::string(c.Body())); });
  ts.Start();

  RawClient client(ts.address());
  ASSERT_TRUE(client.Send("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  Response first = client.ReadResponse();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "1");
  // Two requests in one write, then one with a chunked body.
  ASSERT_TRUE(client.Send("GET /n/2 HTTP/1.1\r\nHost: x\r\n\r\nGET /n/3 HTTP/1.1\r\nHost: x\r\n\r\n"
                          "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().body, "2");
  EXPECT_EQ(client.ReadResponse().body, "3");
  EXPECT_EQ(client.ReadResponse().body, "abcde");
  ASSERT_TRUE(client.Send("GET /n/4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  Response last = client.ReadResponse();
  EXPECT_EQ(last.body, "4");
  EXPECT_EQ(last.headers.Get("Connection"), "close");
  EXPECT_TRUE(client.PeerClosed());
}

TEST(ServerTest, LimitsOnHeadAndBody) {
  TestServer ts({.body_limit = 1000, .header_limit = 2048});
  ts.router().Post("/p", [](Ctx& c) { return c.SendString(std::to_string(c.Body().size())); });
  ts.Start();
  {
    RawClient client(ts.address());
    client.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'));
    EXPECT_EQ(client.ReadResponse().body, "1000");
  }
  {
    RawClient client(ts.address());
    client.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'a'));
    EXPECT_EQ(client.ReadResponse().status, 413);
    EXPECT_TRUE(client.PeerClosed());
  }
  {
    RawClient client(ts.address());
    client.Send("GET /p HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'b') + "\r\n\r\n");
    EXPECT_EQ(client.ReadResponse().status, 431);
  }
  {
    RawClient client(ts.address());
    client.Send("NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(client.ReadResponse().status, 400);
  }
}

TEST(ServerTest, AnswersExpectContinueBeforeTheBody) {
  TestServer ts;
  ts.router().Post("/p", [](Ctx& c) { return c.SendString(std::string(c.Body())); });
  ts.Start();
  RawClient client(ts.address());
  client.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.ReadResponse().status, 100);
  client.Send("hello");
  EXPECT_EQ(client.ReadResponse().body, "hello");
}

TEST(ServerTest, StreamedAnswerArrivesPieceByPiece) {
  Notification first_seen;
  TestServer ts;
  ts.router().Get("/events", [&](Ctx& c) -> base::Status {
    RZ_TRY(StartSse(c));
    RZ_TRY(SendSse(c, {.data = "one"}));
    // The second event waits until the client has the first: nothing is held back.
    if (!first_seen.WaitFor()) return base::Error("client never saw the first event");
    return SendSse(c, {.event = "done", .data = "two"});
  });
  ts.Start();

  RawClient client(ts.address());
  client.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  while (got.find("data: one") == std::string::npos) {
    std::string more = client.ReadSome();
    ASSERT_FALSE(more.empty());
    got += more;
  }
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(got.find("two"), std::string::npos);
  first_seen.Notify();
  while (got.find("0\r\n\r\n") == std::string::npos) {
    std::string more = client.ReadSome();
    ASSERT_FALSE(more.empty());
    got += more;
  }
  EXPECT_NE(got.find("event: done\ndata: two\n\n"), std::string::npos);
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  Notification entered, release;
  TestServer ts;
  ts.router().Get("/slow", [&](Ctx& c) {
    entered.Notify();
    release.WaitFor();
    return c.SendString("finished");
  });
  ts.router().Get("/fast", [](Ctx& c) { return c.SendString("fast"); });
  ts.Start();

  RawClient idle(ts.address());
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.ReadResponse().body, "fast");
  RawClient busy(ts.address());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered.WaitFor());

  std::thread releaser([&] {
    EXPECT_TRUE(idle.PeerClosed());  // closed as soon as shutdown begins
    release.Notify();
  });
  RZ_EXPECT_OK(ts.server().Shutdown(kWait));
  releaser.join();
  Response res = busy.ReadResponse();
  EXPECT_EQ(res.body, "finished");
  EXPECT_EQ(res.headers.Get("Connection"), "close");
  EXPECT_FALSE(http::Stream::Dial(ts.address(), base::DeadlineAfter(kWait)).ok()) << "no longer listening";
}

TEST(ServerTest, ShutdownDeadlineCutsLongStreams) {
  Notification streaming;
  TestServer ts;
  ts.router().Get("/forever", [&](Ctx& c) -> base::Status {
    RZ_TRY(c.StreamWrite("tick"));
    streaming.Notify();
    // A stream that ignores the cancelled context until its write fails.
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      RZ_TRY(c.StreamWrite("tick"));
    }
  });
  ts.Start();
  RawClient client(ts.address());
  client.Send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(streaming.WaitFor());
  auto st = ts.server().Shutdown(std::chrono::milliseconds(50));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  while (!client.ReadSome().empty()) {
  }
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return ts.server().active_connections() == 0; }))
      << "a cut stream ends its connection";
}

// Writes a self-signed certificate for 127.0.0.1 and its key into `dir`.
void MakeCertificate(const rezaza::testing::TempDir& dir, std::string* cert, std::string* key) {
  *cert = (dir.path() / "cert.pem").string();
  *key = (dir.path() / "key.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout " + *key + " -out " + *cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(ServerTest, ServesTlsFromCertificateFiles) {
  rezaza::testing::TempDir dir;
  std::string cert, key;
  MakeCertificate(dir, &cert, &key);

  TestServer ts({.tls = TlsFiles{cert, key}});
  ts.router().Get("/hi", [](Ctx& c) { return c.SendString(c.Protocol()); });
  ts.Start();
  httpclient::Client client;
  httpclient::Request req{.url = "https://" + ts.address() + "/hi"};
  req.ca_file = cert;
  RZ_ASSERT_OK_AND_ASSIGN(auto res, client.Do(base::Background(), req));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "https");

  // Plain HTTP on the TLS port gets nowhere.
  httpclient::Request plain{.url = ts.url("/hi"), .timeout = std::chrono::milliseconds(2000)};
  EXPECT_FALSE(client.Do(base::Background(), plain).ok());

  TestServer broken({.tls = TlsFiles{cert, (dir.path() / "missing.pem").string()}});
  auto listener = Listener::Bind("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto started = broken.server().Start(std::move(*listener));
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().message().find("failed to load TLS key"), std::string::npos);
}

TEST(ServerTest, ShutdownEndsConnectionsStillInTheTlsHandshake) {
  rezaza::testing::TempDir dir;
  std::string cert, key;
  MakeCertificate(dir, &cert, &key);
  TestServer ts({.tls = TlsFiles{cert, key}, .read_timeout = std::chrono::hours(1)});
  ts.Start();
  RawClient silent(ts.address());  // connects and never says hello
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return ts.server().active_connections() == 1; }));
  RZ_EXPECT_OK(ts.server().Shutdown(kWait));
  EXPECT_TRUE(silent.PeerClosed());
}

TEST(ServerTest, RefusesRequestsWhoseBodyLengthIsAmbiguous) {
  TestServer ts;
  std::atomic<int> served{0};
  ts.router().All("/p", [&](Ctx& c) {
    ++served;
    return c.SendString("body=" + std::string(c.Body()));
  });
  ts.Start();
  // Each request ends in bytes that a reader using another framing would take as the start
  // of a second request; none of them may be served.
  struct Case {
    std::string_view name, head;
    int want;
  };
  for (const Case& c : {
           Case{"length and chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", 400},
           Case{"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400},
           Case{"two lengths", "Content-Length: 3\r\nContent-Length: 4\r\n", 400},
           Case{"coding without chunked", "Transfer-Encoding: gzip\r\n", 400},
           Case{"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", 400},
           Case{"look-alike coding", "Transfer-Encoding: xchunked\r\n", 400},
           Case{"coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
       }) {
    RawClient client(ts.address());
    client.Send(fmt::format("POST /p HTTP/1.1\r\nHost: x\r\n{}\r\n0\r\n\r\nGET /p HTTP/1.1\r\nHost: x\r\n\r\n",
                            c.head));
    EXPECT_EQ(client.ReadResponse().status, c.want) << c.name;
    EXPECT_TRUE(client.PeerClosed()) << c.name;
  }
  {
    // HTTP/1.0 knows no chunked coding: its framing is faulty.
    RawClient client(ts.address());
    client.Send("POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(client.ReadResponse().status, 400);
    EXPECT_TRUE(client.PeerClosed());
  }
  EXPECT_EQ(served.load(), 0);
}

TEST(ServerTest, HeaderFieldsCannotAddLinesToTheAnswer) {
  TestServer ts;
  ts.router().Get("/h", [](Ctx& c) {
    c.Set("X-Value", "a\r\nSet-Cookie: evil=1");
    c.Set("X-Bad\r\nSet-Cookie: evil=2\r\nX-Name", "b");
    return c.SendString("x");
  });
  ts.Start();
  RawClient client(ts.address());
  client.Send("GET /h HTTP/1.1\r\nHost: x\r\n\r\n");
  Response res = client.ReadResponse();
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.headers.Has("Set-Cookie"));
  EXPECT_TRUE(res.headers.Get("X-Value").starts_with("a ")) << res.headers.Get("X-Value");
  EXPECT_EQ(res.body, "x");
}

TEST(ListenerTest, BindsFreePortsAndReportsFailures) {
  RZ_ASSERT_OK_AND_ASSIGN(auto a, Listener::Bind("127.0.0.1:0"));
  EXPECT_GT(a.port(), 0);
  EXPECT_TRUE(a.is_loopback());
  EXPECT_EQ(a.addr(), "127.0.0.1:" + std::to_string(a.port()));
  auto taken = Listener::Bind(a.addr());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "listen tcp " + a.addr() + ": bind: address already in use");
  EXPECT_FALSE(Listener::Bind("127.0.0.1").ok());
  EXPECT_FALSE(Listener::Bind("127.0.0.1:99999").ok());
}

}  // namespace
}  // namespace rezaza::platform::http

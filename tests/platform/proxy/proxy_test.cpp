/*
 * Exercises a reverse proxy over real loopback connections: a client talks to a front server,
 * whose handler forwards to an upstream, and the checks compare what the upstream saw and what
 * came back. The fixture uses a routed upstream for well-formed answers, while a hand-written
 * socket upstream sends exact bytes for partial and broken ones. Where streaming matters, the
 * upstream holds back its next piece until the client has received the previous one, so a proxy
 * that collects the whole answer first fails the test.
 */
#include "platform/proxy/proxy.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/try.h"
#include "base/unique_fd.h"
#include "platform/http/sse.h"
#include "platform/httpclient/line_reader.h"
#include "platform/server_fixture.h"
#include "testing/status_matchers.h"

namespace rezaza::platform::proxy {
namespace {

using platform::testing::kWait;
using platform::testing::Notification;
using platform::testing::RawClient;
using platform::testing::TestServer;

class ProxyTest : public ::testing::Test {
 protected:
  // Routes are registered on each server before its Start, and the upstream starts first so that
  // its address exists by the time the proxy needs it.
  void SetUp() override {
    upstream_.router().All("/echo/*", [](http::Ctx& c) {
      // The request is written back as text so that a test can see what reached the upstream after
      // rewriting. An absent header shows as an empty value, as in "secret= te=".
      std::string seen = std::string(c.Method()) + " " + std::string(c.OriginalURL()) + " body=" +
                         std::string(c.Body()) + " xff=" + std::string(c.Get("X-Forwarded-For")) +
                         " tag=" + std::string(c.Get("X-Tag")) + " secret=" + std::string(c.Get("X-Secret")) +
                         " te=" + std::string(c.Get("Te"));
      c.Set("X-Upstream", "yes");
      // Set only so that a test can check that the proxy drops it from the answer.
      c.Set("Keep-Alive", "timeout=5");
      c.Status(207);
      return c.SendString(seen);
    });
    upstream_.router().Get("/events", [this](http::Ctx& c) -> base::Status {
      RZ_TRY(http::StartSse(c));
      RZ_TRY(http::SendSse(c, {.data = "first"}));
      // If the proxy held back the first event, this wait would run out after kWait and the stream
      // would end without "second".
      if (!first_seen_.WaitFor()) return base::Error("first event never arrived");
      return http::SendSse(c, {.data = "second"});
    });
    upstream_.router().Get("/small", [](http::Ctx& c) { return c.Send("hello", "text/x-small"); });
    // 100 << 10 is 102400 bytes, enough to make the proxy stream the answer instead of holding it.
    upstream_.router().Get("/big", [](http::Ctx& c) { return c.SendString(std::string(100 << 10, 'b')); });
    upstream_.router().Get("/chunks", [](http::Ctx& c) -> base::Status {
      c.Set("Content-Type", "text/plain");
      RZ_TRY(c.StreamWrite("one,"));
      return c.StreamWrite("two");
    });
    upstream_.router().Get("/none", [](http::Ctx& c) {
      c.Status(204);
      return base::OkStatus();
    });
    upstream_.Start();
    proxy_.router().Use("/up", ReverseProxy({
                                   .target = [this](http::Ctx& c) {
                                     // OriginalURL still has the mount prefix, and substr(3) cuts
                                     // off "/up": "/up/echo/a?q=1" becomes "/echo/a?q=1", query
                                     // included.
                                     return upstream_.url(std::string(c.OriginalURL()).substr(3));
                                   },
                                   .rewrite_request = [](http::Ctx&, httpclient::Request& r) {
                                     // One header added and one removed, so both directions of the
                                     // hook show up in the echoed text.
                                     r.headers.Set("X-Tag", "added");
                                     r.headers.Del("X-Secret");
                                   },
                               }))
        .BodyLimit(1 << 20);
    proxy_.Start();
  }

  // Members are destroyed in reverse order: the proxy shuts down first, then the upstream it
  // forwards to, and last the notification that the upstream's event handler waits on. Keep this
  // order when adding members.
  Notification first_seen_;
  TestServer upstream_;
  TestServer proxy_{{.allowed_hosts = {"app.local"}}};
};

TEST_F(ProxyTest, ForwardsRequestsThroughTheRewriteHook) {
  RawClient client(proxy_.address());
  // "Connection: TE" marks TE as a field for this hop only, so the upstream must not see it. The
  // length of 3 covers exactly "abc".
  client.Send("POST /up/echo/a?q=1 HTTP/1.1\r\nHost: app.local\r\nX-Secret: s\r\nTE: trailers\r\n"
              "Connection: TE\r\nContent-Length: 3\r\n\r\nabc");
  http::Response res = client.ReadResponse();
  // 207 is a status that no layer would pick by default, so seeing it means the upstream's own
  // status came through.
  EXPECT_EQ(res.status, 207);
  EXPECT_EQ(res.body, "POST /echo/a?q=1 body=abc xff=127.0.0.1 tag=added secret= te=");
  EXPECT_EQ(res.headers.Get("X-Upstream"), "yes");
  EXPECT_FALSE(res.headers.Has("Keep-Alive")) << "hop-by-hop fields stay on their hop";
  // The connection to the proxy stays usable.
  client.Send("GET /up/echo/b HTTP/1.1\r\nHost: app.local\r\n\r\n");
  EXPECT_EQ(client.ReadResponse().body, "GET /echo/b body= xff=127.0.0.1 tag=added secret= te=");
}

TEST_F(ProxyTest, ServerSentEventsPassEventByEvent) {
  httpclient::Client client;
  httpclient::SseDecoder decoder;
  std::vector<std::string> events;
  // Pieces of the stream need not line up with events, so the decoder gathers them and calls back
  // once an event is complete.
  RZ_ASSERT_OK_AND_ASSIGN(
      auto res, client.Stream(base::Background(), {.url = proxy_.url("/up/events")},
                              {.on_response = nullptr,
                               .on_data = [&](std::string_view data) {
                                 return decoder.Feed(data, [&](const httpclient::SseMessage& e) {
                                   events.push_back(e.data);
                                   // The upstream holds the second event until this one is here.
                                   if (events.size() == 1) first_seen_.Notify();
                                   return base::OkStatus();
                                 });
                               }}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(events, (std::vector<std::string>{"first", "second"}));
}

TEST_F(ProxyTest, UnreachableUpstreamIsBadGateway) {
  TestServer front;
  // Binding port 0 lets the kernel choose a free port. After the listener is given up, the address
  // is still a valid one but nobody accepts there, which makes the connection attempt fail.
  auto dead = http::Listener::Bind("127.0.0.1:0");
  ASSERT_TRUE(dead.ok());
  std::string upstream = "http://" + dead->addr();
  dead->Release();
  front.router().Use(ReverseProxy({.upstream = upstream}));
  front.Start();
  RawClient client(front.address());
  client.Send("GET /anything HTTP/1.1\r\nHost: x\r\n\r\n");
  http::Response res = client.ReadResponse();
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "Bad Gateway");
}

TEST_F(ProxyTest, AnswersKeepTheirBodyAndLengthOrStream) {
  struct Case {
    std::string_view path;
    int status;
    std::string body;
    std::string_view content_length;  // "" for none
    bool chunked;
    std::string_view content_type;
  };
  const Case cases[] = {
      // A small answer of known length goes out whole, with that length.
      {"/small", 200, "hello", "5", false, "text/x-small"},
      // Beyond what the proxy holds, it is streamed as it comes.
      {"/big", 200, std::string(100 << 10, 'b'), "", true, "text/plain; charset=utf-8"},
      {"/chunks", 200, "one,two", "", true, "text/plain"},
      {"/none", 204, "", "", false, ""},
  };
  // All the cases share one connection, so an answer with wrong framing would also spoil the case
  // after it.
  RawClient client(proxy_.address());
  for (const Case& c : cases) {
    client.Send(fmt::format("GET /up{} HTTP/1.1\r\nHost: app.local\r\n\r\n", c.path));
    http::Response res = client.ReadResponse();
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    EXPECT_EQ(res.headers.Get("Content-Length"), c.content_length) << c.path;
    EXPECT_EQ(res.headers.Has("Transfer-Encoding"), c.chunked) << c.path;
    EXPECT_EQ(res.headers.Get("Content-Type"), c.content_type) << c.path;
  }
  // HEAD passes through with the upstream's status and no body.
  httpclient::Client head_client;
  RZ_ASSERT_OK_AND_ASSIGN(auto head,
                          head_client.Do(base::Background(), {.method = "HEAD", .url = proxy_.url("/up/small")}));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// An upstream that answers one request with `first`, then, once `release` is notified (when
// given), with `rest`, and closes the connection.
class RawUpstream {
 public:
  // The socket is already listening when the constructor returns, so a client may connect before
  // the thread reaches accept. The notification is borrowed and must outlive this object.
  explicit RawUpstream(std::string first, std::string rest = "", Notification* release = nullptr) {
    auto listener = http::Listener::Bind("127.0.0.1:0");
    EXPECT_TRUE(listener.ok());
    url_ = "http://" + listener->addr();
    fd_ = listener->Release();
    // Only the O_NONBLOCK bit is cleared and the other flags are kept. With it set, accept would
    // return at once when no client is there yet, and the thread would end without answering.
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);  // the listener is bound non-blocking
    thread_ = std::jthread([this, first = std::move(first), rest = std::move(rest), release] {
      // Serves a single connection, which closes when the lambda returns; that close is what cuts
      // a short answer off. Destruction joins the thread, so a test has to connect once.
      base::UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
      if (!conn.valid()) return;
      std::string request;
      char buf[4096];
      // Searches everything received so far, so a blank line split across two reads is still
      // found. A request body is not waited for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)::send(conn.get(), first.data(), first.size(), MSG_NOSIGNAL);
      if (release != nullptr && !release->WaitFor()) return;
      (void)::send(conn.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    });
  }
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  base::UniqueFd fd_;
  // Declared last so that it is destroyed, and thereby joined, before the descriptor it accepts on
  // is closed.
  std::jthread thread_;
};

TEST(ProxyRawUpstreamTest, ABodyOfKnownLengthArrivingInPiecesIsStreamed) {
  // Declared before the upstream, whose thread keeps a pointer to it.
  Notification first_piece_seen;
  // The announced 10 bytes are the 4 of "abcd" plus the 6 of "efghij", which are sent only after
  // the notification.
  RawUpstream upstream("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nabcd", "efghij",
                       &first_piece_seen);
  TestServer front;
  front.router().Use(ReverseProxy({.upstream = upstream.url()}));
  front.Start();
  httpclient::Client client;
  std::string body;
  RZ_ASSERT_OK_AND_ASSIGN(auto res, client.Stream(base::Background(), {.url = front.url("/"), .timeout = kWait},
                                                  {.on_response = nullptr, .on_data = [&](std::string_view data) {
                                                     // Compares the collected body, not the piece,
                                                     // because "abcd" may itself arrive in several parts.
                                                     body.append(data);
                                                     // The upstream holds the rest until this piece is here.
                                                     if (body == "abcd") first_piece_seen.Notify();
                                                     return base::OkStatus();
                                                   }}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body, "abcdefghij");
}

TEST(ProxyRawUpstreamTest, AnswerCutShortIsNeverComplete) {
  struct Case {
    std::string_view name;
    std::string upstream_bytes;
    int want_status;  // 0: the answer must fail
  };
  const Case cases[] = {
      // The head came, no byte of the body: nothing was sent yet, so the client gets a 502.
      {"head only", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n", 502},
      // Part of the body was sent on: the answer is cut off, never taken as whole.
      {"part of the body", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nabcd", 0},
      // Without a Content-Type nothing of the server's default is added.
      {"no content type", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 200},
  };
  for (const Case& c : cases) {
    // A new upstream for each case, since it answers one connection. With no rest given, it closes
    // right after the listed bytes.
    RawUpstream upstream(c.upstream_bytes);
    TestServer front;
    front.router().Use(ReverseProxy({.upstream = upstream.url()}));
    front.Start();
    httpclient::Client client;
    auto res = client.Do(base::Background(), {.url = front.url("/"), .timeout = kWait});
    // The 200 head has already gone out by then and cannot become a 502, so a failed transfer is
    // the only way left to tell the client.
    if (c.want_status == 0) {
      EXPECT_FALSE(res.ok()) << c.name << ": " << (res.ok() ? res->body : "");
      continue;
    }
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message();
    EXPECT_EQ(res->status, c.want_status) << c.name;
    // Only the row without a Content-Type expects 200, hence the fixed "abc".
    if (c.want_status == 200) {
      EXPECT_EQ(res->body, "abc") << c.name;
      EXPECT_FALSE(res->headers.Has("Content-Type")) << c.name;
    }
  }
}

}  // namespace
}  // namespace rezaza::platform::proxy

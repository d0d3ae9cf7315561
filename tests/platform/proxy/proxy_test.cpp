#include "platform/proxy/proxy.h"

#include <gtest/gtest.h>

#include "base/try.h"
#include "platform/http/sse.h"
#include "platform/httpclient/line_reader.h"
#include "platform/server_fixture.h"
#include "testing/status_matchers.h"

namespace rezaza::platform::proxy {
namespace {

using platform::testing::Notification;
using platform::testing::RawClient;
using platform::testing::TestServer;

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_.router().All("/echo/*", [](http::Ctx& c) {
      std::string seen = std::string(c.Method()) + " " + std::string(c.OriginalURL()) + " body=" +
                         std::string(c.Body()) + " xff=" + std::string(c.Get("X-Forwarded-For")) +
                         " tag=" + std::string(c.Get("X-Tag")) + " secret=" + std::string(c.Get("X-Secret")) +
                         " te=" + std::string(c.Get("Te"));
      c.Set("X-Upstream", "yes");
      c.Set("Keep-Alive", "timeout=5");
      c.Status(207);
      return c.SendString(seen);
    });
    upstream_.router().Get("/events", [this](http::Ctx& c) -> base::Status {
      RZ_TRY(http::StartSse(c));
      RZ_TRY(http::SendSse(c, {.data = "first"}));
      if (!first_seen_.WaitFor()) return base::Error("first event never arrived");
      return http::SendSse(c, {.data = "second"});
    });
    upstream_.Start();
    proxy_.router().Use("/up", ReverseProxy({
                                   .target = [this](http::Ctx& c) {
                                     return upstream_.url(std::string(c.OriginalURL()).substr(3));
                                   },
                                   .rewrite_request = [](http::Ctx&, httpclient::Request& r) {
                                     r.headers.Set("X-Tag", "added");
                                     r.headers.Del("X-Secret");
                                   },
                               }))
        .BodyLimit(1 << 20);
    proxy_.Start();
  }

  Notification first_seen_;
  TestServer upstream_;
  TestServer proxy_{{.allowed_hosts = {"app.local"}}};
};

TEST_F(ProxyTest, ForwardsRequestsThroughTheRewriteHook) {
  RawClient client(proxy_.address());
  client.Send("POST /up/echo/a?q=1 HTTP/1.1\r\nHost: app.local\r\nX-Secret: s\r\nTE: trailers\r\n"
              "Connection: TE\r\nContent-Length: 3\r\n\r\nabc");
  http::Response res = client.ReadResponse();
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

}  // namespace
}  // namespace rezaza::platform::proxy

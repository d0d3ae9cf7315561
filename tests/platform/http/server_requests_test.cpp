// What the server answers before and around a handler: Host checks, targets, statuses,
// limits and the body that is read only for whoever takes it.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/try.h"
#include "platform/http/server.h"
#include "platform/server_fixture.h"
#include "testing/status_matchers.h"

namespace rezaza::platform::http {
namespace {

using platform::testing::RawClient;
using platform::testing::TestServer;

// One request on a fresh connection; the answer, status 0 when there was none.
Response Exchange(const TestServer& ts, std::string_view request) {
  RawClient client(ts.address());
  client.Send(request);
  return client.ReadResponse();
}

TEST(ServerRequestsTest, HostMustBeOneValidNameOfThisServer) {
  TestServer ts({.allowed_hosts = {"app.example", "fixed.example:8443", "*.dev.apps.example"}});
  ts.router().Get("/h", [](Ctx& c) { return c.SendString("ok"); });
  ts.Start();
  const std::string port = std::to_string(ts.server().port());
  struct Case {
    std::string host_lines;  // the Host fields of the request, each with its CRLF
    int want;
  };
  for (const Case& c : {
           Case{"Host: 127.0.0.1:" + port + "\r\n", 200},
           Case{"Host: localhost:" + port + "\r\n", 200},
           Case{"Host: LocalHost:" + port + "\r\n", 200},
           Case{"Host: [::1]:" + port + "\r\n", 200},
           Case{"Host: 127.0.0.2:" + port + "\r\n", 200},
           Case{"Host: app.example\r\n", 200},
           Case{"Host: app.example:1234\r\n", 200},
           Case{"Host: fixed.example:8443\r\n", 200},
           Case{"", 400},
           Case{"Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n", 400},
           Case{"Host: \r\n", 400},
           Case{"Host: a b\r\n", 400},
           Case{"Host: local/host\r\n", 400},
           Case{"Host: localhost:99999\r\n", 400},
           Case{"Host: [zz]:80\r\n", 400},
           Case{"Host: evil.example\r\n", 403},
           Case{"Host: evil.example:" + port + "\r\n", 403},
           Case{"Host: localhost\r\n", 403},  // the listening port is not the default one
           Case{"Host: localhost:1\r\n", 403},
           Case{"Host: fixed.example:8444\r\n", 403},
           Case{"Host: app.example.evil\r\n", 403},
           // "*.name": exactly one label below the name, of letters, digits and hyphens.
           Case{"Host: shop.dev.apps.example\r\n", 200},
           Case{"Host: SHOP-2.Dev.Apps.Example:8080\r\n", 200},
           Case{"Host: dev.apps.example\r\n", 403},
           Case{"Host: .dev.apps.example\r\n", 403},
           Case{"Host: x.shop.dev.apps.example\r\n", 403},
           Case{"Host: shop.dev.apps.example.\r\n", 403},
           Case{"Host: sh%6fp.dev.apps.example\r\n", 403},
           Case{"Host: sh_op.dev.apps.example\r\n", 403},
           Case{"Host: shopdev.apps.example\r\n", 403},
       }) {
    Response res = Exchange(ts, "GET /h HTTP/1.1\r\n" + c.host_lines + "\r\n");
    EXPECT_EQ(res.status, c.want) << c.host_lines;
  }
}

TEST(ServerRequestsTest, StatusesOfMalformedOrMisdirectedRequests) {
  TestServer ts;
  ts.router().Get("/r", [](Ctx& c) { return c.SendString("get"); });
  ts.router().Put("/r", [](Ctx& c) { return c.SendString("put"); });
  ts.router().Post("/p", [](Ctx& c) { return c.SendString(std::string(c.Body())); });
  ts.Start();
  struct Case {
    std::string_view name;
    std::string request;
    int want;
    std::string_view allow = {};
  };
  for (const Case& c : {
           Case{"wrong method of a route", "DELETE /r HTTP/1.1\r\nHost: x\r\n\r\n", 405, "GET, PUT, HEAD"},
           Case{"no route", "DELETE /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404},
           Case{"target beyond the request-line limit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
                414},
           Case{"CONNECT", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 400},
           Case{"target that is no path", "GET r HTTP/1.1\r\nHost: x\r\n\r\n", 400},
           Case{"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, "GET, PUT, POST, HEAD, OPTIONS"},
           Case{"folded header line", "GET /r HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  2\r\n\r\n", 400},
           Case{"folded with a tab", "GET /r HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\t2\r\n\r\n", 400},
           Case{"chunked body with bare LF",
                "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n", 400},
           Case{"chunk without CRLF after its data",
                "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", 400},
           Case{"bad chunk size", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
       }) {
    Response res = Exchange(ts, c.request);
    EXPECT_EQ(res.status, c.want) << c.name;
    EXPECT_EQ(res.headers.Get("Allow"), c.allow) << c.name;
    EXPECT_TRUE(res.headers.Has("Date")) << c.name;
  }
  // Chunked bodies with extensions and trailers still arrive whole.
  Response ok = Exchange(ts, "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "abcde");
}

TEST(ServerRequestsTest, AnswerToAHugeHeadArrivesBeforeTheClose) {
  TestServer ts;
  ts.router().Get("/r", [](Ctx& c) { return c.SendString("get"); });
  ts.Start();
  // The client is still sending when the server has its answer: closing at once would
  // reset the connection and the client would never read the 431.
  RawClient client(ts.address());
  std::thread sender([&] {
    client.Send("GET /r HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n");
  });
  Response res = client.ReadResponse();
  sender.join();
  EXPECT_EQ(res.status, 431);
  EXPECT_EQ(res.headers.Get("Connection"), "close");
}

TEST(ServerRequestsTest, BodiesAreReadOnlyForRoutesThatTakeThem) {
  TestServer ts({.body_limit = 1000});
  ts.router().Post("/small", [](Ctx& c) { return c.SendString(std::to_string(c.Body().size())); });
  ts.router().Post("/upload", [](Ctx& c) { return c.SendString(std::to_string(c.Body().size())); }).BodyLimit(100000);
  ts.router().Post("/none", [](Ctx& c) { return c.SendString(std::to_string(c.Body().size())); }).BodyLimit(0);
  ts.Start();
  struct Case {
    std::string_view name;
    std::string target;
    std::size_t length;
    int want;
    std::string_view body;
  };
  for (const Case& c : {
           Case{"within the default", "/small", 1000, 200, "1000"},
           Case{"beyond the default", "/small", 1001, 413, ""},
           Case{"raised for the route", "/upload", 100000, 200, "100000"},
           Case{"beyond the raised limit", "/upload", 100001, 413, ""},
           Case{"route that takes none", "/none", 10, 200, "0"},
           Case{"no route", "/missing", 10, 404, ""},
       }) {
    RawClient client(ts.address());
    client.Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", c.target, c.length));
    client.Send(std::string(c.length, 'a'));
    Response res = client.ReadResponse();
    EXPECT_EQ(res.status, c.want) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.name;
    }
  }
  {
    // A huge announced body is refused before any of it is sent or buffered.
    RawClient client(ts.address());
    client.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 50331648\r\n\r\n");
    EXPECT_EQ(client.ReadResponse().status, 413);
    EXPECT_TRUE(client.PeerClosed());
  }
  struct ContinueCase {
    std::string_view name, target;
    int first;  // the first answer: 100 when the body is wanted
  };
  for (const ContinueCase& c : {ContinueCase{"route taking the body", "/upload", 100},
                                ContinueCase{"body too large", "/small", 413},
                                ContinueCase{"no route", "/missing", 404}}) {
    RawClient client(ts.address());
    client.Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\nExpect: 100-continue\r\n\r\n",
                            c.target));
    EXPECT_EQ(client.ReadResponse().status, c.first) << c.name;
  }
}

TEST(ServerRequestsTest, TimeoutsThatMeanNoLimitDoNotWrapAround) {
  // now + max would overflow into the past and fail every read and write at once.
  TestServer ts({.read_timeout = base::Clock::duration::max(), .write_timeout = base::Clock::duration::max()});
  ts.router().Post("/p", [](Ctx& c) { return c.SendString(std::string(c.Body())); });
  ts.Start();
  Response res = Exchange(ts, "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hi");
}

}  // namespace
}  // namespace rezaza::platform::http

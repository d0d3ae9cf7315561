#include "platform/httpclient/client.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/raw_json.h"
#include "base/try.h"
#include "platform/http/sse.h"
#include "platform/httpclient/line_reader.h"
#include "platform/server_fixture.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::platform::httpclient {
namespace {

using namespace std::chrono_literals;
using platform::testing::Notification;
using platform::testing::TestServer;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = ts_.router();
    r.Post("/echo", [](http::Ctx& c) -> base::Status {
      auto body = RZ_TRY(c.ParseJSON());
      c.Status(201);
      c.Set("X-Seen-Auth", c.Get("Authorization"));
      return c.JSON(nlohmann::json{{"got", body}, {"method", c.Method()}, {"type", c.Get("Content-Type")}});
    });
    r.All("/method", [](http::Ctx& c) { return c.SendString(std::string(c.Method()) + ":" + std::string(c.Body())); });
    r.Get("/missing", [](http::Ctx& c) { return c.SendStatus(404); });
    r.Get("/hang", [this](http::Ctx& c) {
      release_.WaitFor();
      return c.SendString("late");
    });
    r.Get("/redirect", [](http::Ctx& c) { return c.Redirect("/method", 302); });
    // /hop/N/CODE answers CODE towards /hop/N-1/CODE, and /hop/0/CODE goes to /method.
    r.All("/hop/:n/:code", [](http::Ctx& c) {
      const int n = std::stoi(std::string(c.Param("n")));
      const std::string code(c.Param("code"));
      c.Set("X-Hop", std::to_string(n));
      return c.Redirect(n == 0 ? "/method" : fmt::format("/hop/{}/{}", n - 1, code), std::stoi(code));
    });
    r.Get("/auth", [](http::Ctx& c) { return c.SendString(std::string(c.Get("Authorization"))); });
    r.Get("/bytes/:n", [](http::Ctx& c) { return c.SendString(std::string(std::stoul(std::string(c.Param("n"))), 'b')); });
    r.Get("/peer", [](http::Ctx& c) { return c.SendString(c.RemoteAddr()); });
    ts_.Start();
  }
  void TearDown() override { release_.Notify(); }

  Notification release_;
  Client client_;
  TestServer ts_;
};

TEST_F(ClientTest, SendsJsonAndHeadersAndReadsAnyStatus) {
  Request req{.method = "POST", .url = ts_.url("/echo")};
  req.headers.Set("Authorization", "Bearer t");
  req.SetJSON(nlohmann::json{{"a", 1}});
  RZ_ASSERT_OK_AND_ASSIGN(Response res, client_.Do(base::Background(), req));
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.headers.Get("X-Seen-Auth"), "Bearer t");
  RZ_ASSERT_OK_AND_ASSIGN(auto body, DecodeJSON(res));
  EXPECT_EQ(body, (nlohmann::json{{"got", {{"a", 1}}}, {"method", "POST"}, {"type", "application/json"}}));

  for (std::string method : {"GET", "PUT", "PATCH", "DELETE"}) {
    RZ_ASSERT_OK_AND_ASSIGN(Response r, client_.Do(base::Background(), {.method = method, .url = ts_.url("/method"),
                                                                         .body = method == "GET" ? "" : "x"}));
    EXPECT_EQ(r.body, method + (method == "GET" ? ":" : ":x"));
  }
  RZ_ASSERT_OK_AND_ASSIGN(Response missing, client_.Do(base::Background(), {.url = ts_.url("/missing")}));
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.status_text(), "404 Not Found");
}

TEST_F(ClientTest, ConcurrentCallsSucceedAndLaterCallsReuseTheConnection) {
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto res = client_.Do(base::Background(), Request{.url = ts_.url("/bytes/10")});
          if (!res.ok() || res->body != std::string(10, 'b')) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  RZ_ASSERT_OK_AND_ASSIGN(Response first, client_.Do(base::Background(), Request{.url = ts_.url("/peer")}));
  for (int i = 0; i < 3; ++i) {
    RZ_ASSERT_OK_AND_ASSIGN(Response again, client_.Do(base::Background(), Request{.url = ts_.url("/peer")}));
    EXPECT_EQ(again.body, first.body) << "a new connection for a call in sequence";
  }
}

TEST_F(ClientTest, CallsInSequenceCarryNothingOfTheCallBefore) {
  // One kept handle serves every call in turn, also after a failed one.
  Client client({.idle_connections = 1});
  std::string streamed = "abc";
  std::size_t offset = 0;
  Request put{.method = "PUT", .url = ts_.url("/method")};
  put.body_reader = [&](char* buf, std::size_t size) -> base::Result<std::size_t> {
    const std::size_t n = std::min(size, streamed.size() - offset);
    std::memcpy(buf, streamed.data() + offset, n);
    offset += n;
    return n;
  };
  Request authorized{.method = "POST", .url = ts_.url("/method"), .body = "x"};
  authorized.headers.Set("Authorization", "Bearer t");
  struct Step {
    std::string_view name;
    Request request;
    std::string want_body;  // "!" for a failing call
  };
  const Step steps[] = {
      {"head", {.method = "HEAD", .url = ts_.url("/method")}, ""},
      {"get after head", {.url = ts_.url("/method")}, "GET:"},
      {"streamed put", put, "PUT:abc"},
      {"get after a streamed body", {.url = ts_.url("/method")}, "GET:"},
      {"post with a header", authorized, "POST:x"},
      {"no header of the call before", {.url = ts_.url("/auth")}, ""},
      {"over the body cap", {.url = ts_.url("/bytes/100"), .max_body = 10}, "!"},
      {"no cap of the call before", {.url = ts_.url("/bytes/100")}, std::string(100, 'b')},
      {"timed out", {.url = ts_.url("/hang"), .timeout = 50ms}, "!"},
      {"no timeout of the call before", {.url = ts_.url("/method")}, "GET:"},
      {"no redirect policy of the call before", {.url = ts_.url("/redirect"), .redirects = Redirects::kNone}, ""},
      {"redirects followed again", {.url = ts_.url("/redirect")}, "GET:"},
  };
  for (const Step& step : steps) {
    auto res = client.Do(base::Background(), step.request);
    if (step.want_body == "!") {
      EXPECT_FALSE(res.ok()) << step.name;
      continue;
    }
    ASSERT_TRUE(res.ok()) << step.name << ": " << res.error().message();
    EXPECT_EQ(res->body, step.want_body) << step.name;
  }
}

TEST_F(ClientTest, RedirectPolicy) {
  RZ_ASSERT_OK_AND_ASSIGN(Response followed, client_.Do(base::Background(), {.url = ts_.url("/redirect")}));
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "GET:");
  EXPECT_EQ(followed.url, ts_.url("/method"));
  RZ_ASSERT_OK_AND_ASSIGN(Response kept, client_.Do(base::Background(), {.url = ts_.url("/redirect"),
                                                                          .redirects = Redirects::kNone}));
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.headers.Get("Location"), "/method");
}

TEST_F(ClientTest, RedirectCheckSeesEveryTargetAndCanStopTheExchange) {
  std::vector<std::pair<std::string, int>> seen;
  // The updater's rule: a fifth request is never made.
  auto at_most_five = [&seen](std::string_view target, int made) -> base::Status {
    seen.emplace_back(target, made);
    if (made >= 5) return base::Error("too many redirects");
    return base::OkStatus();
  };
  Request four{.url = ts_.url("/hop/3/302"), .check_redirect = at_most_five};
  RZ_ASSERT_OK_AND_ASSIGN(Response res, client_.Do(base::Background(), four));
  EXPECT_EQ(res.body, "GET:");
  EXPECT_EQ(res.url, ts_.url("/method"));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(ts_.url("/hop/2/302"), 1));
  EXPECT_EQ(seen[3], std::make_pair(ts_.url("/method"), 4));

  seen.clear();
  auto five = client_.Do(base::Background(), {.url = ts_.url("/hop/4/302"), .check_redirect = at_most_five});
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error().message(), fmt::format("Get \"{}\": too many redirects", ts_.url("/method")));
  EXPECT_EQ(seen.size(), 5u);

  // Without a check of its own the bound is max_redirects.
  auto bounded = client_.Do(base::Background(), {.url = ts_.url("/hop/3/302"), .max_redirects = 2,
                                                 .check_redirect = [](std::string_view, int) { return base::OkStatus(); }});
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error().message(), fmt::format("Get \"{}\": stopped after 2 redirects", ts_.url("/hop/0/302")));
}

TEST_F(ClientTest, CheckedRedirectsKeepGoMethodBodyAndHeaderRules) {
  auto allow = [](std::string_view, int) { return base::OkStatus(); };
  struct Case {
    int code;
    std::string want;
  };
  for (const auto& [code, want] : {Case{303, "GET:"}, Case{302, "GET:"}, Case{307, "POST:payload"}, Case{308, "POST:payload"}}) {
    Request post{.method = "POST", .url = ts_.url(fmt::format("/hop/1/{}", code)), .body = "payload",
                 .check_redirect = allow};
    RZ_ASSERT_OK_AND_ASSIGN(Response res, client_.Do(base::Background(), post));
    EXPECT_EQ(res.body, want) << code;
  }

  // A redirect to another host (localhost for 127.0.0.1) drops the credentials; the same
  // host keeps them.
  const std::string port = ts_.address().substr(ts_.address().rfind(':') + 1);
  for (const auto& [target, want] : {std::pair{ts_.url("/auth"), std::string("Bearer t")},
                                     std::pair{"http://localhost:" + port + "/auth", std::string()}}) {
    TestServer bouncer;
    bouncer.router().Get("/", [target](http::Ctx& c) { return c.Redirect(target, 302); });
    bouncer.Start();
    Request req{.url = bouncer.url("/"), .check_redirect = allow};
    req.headers.Set("Authorization", "Bearer t");
    RZ_ASSERT_OK_AND_ASSIGN(Response res, client_.Do(base::Background(), req));
    EXPECT_EQ(res.body, want) << target;
  }

  // A streamed exchange hands over the final answer only.
  std::vector<int> heads;
  std::string body;
  auto streamed = client_.Stream(
      base::Background(), {.url = ts_.url("/hop/2/301"), .check_redirect = allow},
      {.on_response = [&](const Response& head) { heads.push_back(head.status); return base::OkStatus(); },
       .on_data = [&](std::string_view d) { body += d; return base::OkStatus(); }});
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  EXPECT_EQ(heads, std::vector<int>{200});
  EXPECT_EQ(body, "GET:");
}

TEST_F(ClientTest, TimeoutsAndCancellation) {
  RZ_ASSERT_ERROR_AND_ASSIGN(auto timed_out, client_.Do(base::Background(), {.url = ts_.url("/hang"), .timeout = 50ms}));
  EXPECT_TRUE(base::HasKind(timed_out, kTimeoutKind)) << timed_out.message();
  EXPECT_TRUE(timed_out.message().starts_with("Get \"" + ts_.url("/hang") + "\": ")) << timed_out.message();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  RZ_ASSERT_ERROR_AND_ASSIGN(auto cancelled, client_.Do(ctx, {.url = ts_.url("/hang")}));
  canceller.join();
  EXPECT_TRUE(base::IsContextCanceled(cancelled)) << cancelled.message();
  EXPECT_EQ(cancelled.message(), "Get \"" + ts_.url("/hang") + "\": context canceled");

  auto [dctx, dcancel] = base::WithTimeout(base::Background(), 30ms);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto expired, client_.Do(dctx, {.url = ts_.url("/hang")}));
  EXPECT_TRUE(base::IsDeadlineExceeded(expired)) << expired.message();

  // An already ended context sends nothing.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto early, client_.Do(ctx, {.url = ts_.url("/method")}));
  EXPECT_TRUE(base::IsContextCanceled(early));
}

TEST_F(ClientTest, UnreachableHostAndLoopbackBypassesProxies) {
  auto dead = http::Listener::Bind("127.0.0.1:0");
  ASSERT_TRUE(dead.ok());
  std::string url = "http://" + dead->addr() + "/";
  dead->Release();  // closes it: nothing listens there any more
  RZ_ASSERT_ERROR_AND_ASSIGN(auto refused, client_.Do(base::Background(), {.url = url}));
  EXPECT_TRUE(refused.message().starts_with("Get \"" + url + "\": ")) << refused.message();

  rezaza::testing::ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  rezaza::testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  rezaza::testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  RZ_ASSERT_OK_AND_ASSIGN(Response direct, client_.Do(base::Background(), {.url = ts_.url("/method")}));
  EXPECT_EQ(direct.body, "GET:");
}

TEST_F(ClientTest, ErrorsNameTheUrlWithoutItsPassword) {
  auto dead = http::Listener::Bind("127.0.0.1:0");
  ASSERT_TRUE(dead.ok());
  std::string dead_addr = dead->addr();
  dead->Release();
  std::string live = ts_.address();
  struct Case {
    std::string url;
    std::size_t max_body;
    std::string want_prefix;
  };
  for (const Case& c : {
           Case{"http://user:secret@" + dead_addr + "/p?q=1", 0, "Get \"http://user:***@" + dead_addr + "/p?q=1\": "},
           Case{"http://user:@" + dead_addr + "/", 0, "Get \"http://user:***@" + dead_addr + "/\": "},
           Case{"http://user@" + dead_addr + "/", 0, "Get \"http://user@" + dead_addr + "/\": "},
           Case{"http://u:pw@" + live + "/bytes/100", 10,
                "Get \"http://u:***@" + live + "/bytes/100\": response body exceeds 10 bytes"},
       }) {
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, client_.Do(base::Background(), {.url = c.url, .max_body = c.max_body}));
    EXPECT_TRUE(err.message().starts_with(c.want_prefix)) << err.message();
  }
}

TEST_F(ClientTest, BodyCapAndDownloads) {
  EXPECT_FALSE(client_.Do(base::Background(), {.url = ts_.url("/bytes/100"), .max_body = 99}).ok());
  EXPECT_TRUE(client_.Do(base::Background(), {.url = ts_.url("/bytes/100"), .max_body = 100}).ok());

  rezaza::testing::TempDir dir;
  auto path = dir.path() / "model.bin";
  RZ_ASSERT_OK_AND_ASSIGN(auto n, client_.Download(base::Background(), {.url = ts_.url("/bytes/5000")}, path, 5000));
  EXPECT_EQ(n, 5000);
  EXPECT_EQ(std::filesystem::file_size(path), 5000u);

  auto capped = dir.path() / "capped.bin";
  RZ_ASSERT_ERROR_AND_ASSIGN(auto too_big, client_.Download(base::Background(), {.url = ts_.url("/bytes/5001")}, capped, 5000));
  EXPECT_EQ(too_big.message(), "download exceeds limit of 5000 bytes");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto missing, client_.Download(base::Background(), {.url = ts_.url("/missing")}, capped, 5000));
  EXPECT_EQ(missing.message(), "unexpected status: 404 Not Found");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no partial files left";
}

TEST(RequestTest, JsonBodyKeepsRawMembersAndGoNumbers) {
  Request req;
  req.SetJSON(nlohmann::json{{"m", base::json::RawValue(R"({"x": 1.0e2})")}, {"n", 3.0}});
  EXPECT_EQ(req.body, R"({"m":{"x":1.0e2},"n":3})");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
}

TEST(StreamTest, ServerSentEventsArriveOneByOne) {
  Notification first_seen;
  TestServer ts;
  ts.router().Get("/events", [&](http::Ctx& c) -> base::Status {
    RZ_TRY(http::StartSse(c));
    RZ_TRY(http::SendSse(c, {.event = "a", .data = "1"}));
    if (!first_seen.WaitFor()) return base::Error("never seen");
    return http::SendSse(c, {.event = "b", .data = "2\n3"});
  });
  ts.Start();
  Client client;
  SseDecoder decoder;
  std::vector<SseMessage> events;
  int status = 0;
  RZ_ASSERT_OK(client.Stream(base::Background(), {.url = ts.url("/events")},
                             {.on_response = [&](const Response& head) {
                                status = head.status;
                                return base::OkStatus();
                              },
                              .on_data = [&](std::string_view data) {
                                return decoder.Feed(data, [&](const SseMessage& e) {
                                  events.push_back(e);
                                  if (events.size() == 1) first_seen.Notify();
                                  return base::OkStatus();
                                });
                              }}));
  EXPECT_EQ(status, 200);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "a");
  EXPECT_EQ(events[0].data, "1");
  EXPECT_EQ(events[1].data, "2\n3");
}

TEST(LineReaderTest, SplitsLinesAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  for (const auto& tc : std::vector<Case>{
           {{"a\nb\n"}, {"a", "b"}},
           {{"a", "b\r", "\nc"}, {"ab", "c"}},
           {{"x\r\ry\r\n"}, {"x", "", "y"}},
           {{"no end"}, {"no end"}},
       }) {
    LineSplitter s;
    std::vector<std::string> got;
    auto collect = [&](std::string_view l) {
      got.emplace_back(l);
      return base::OkStatus();
    };
    for (const auto& p : tc.pieces) RZ_ASSERT_OK(s.Feed(p, collect));
    RZ_ASSERT_OK(s.Finish(collect));
    EXPECT_EQ(got, tc.lines);
  }
  LineSplitter limited(4);
  EXPECT_FALSE(limited.Feed("12345", [](std::string_view) { return base::OkStatus(); }).ok());
}

TEST(LineReaderTest, SkipsLinesPastTheBoundWhole) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  for (const auto& tc : std::vector<Case>{
           {{"ok\n123456789\nfine\n"}, {"ok", "fine"}},
           // A long line arriving in pieces is dropped up to its end, not cut.
           {{"12", "345", "6789", "0\r", "\nnext\n"}, {"next"}},
           {{"abcd\n", "abcde"}, {"abcd"}},
       }) {
    LineSplitter s(4, LongLines::kSkip);
    std::vector<std::string> got;
    auto collect = [&](std::string_view l) {
      got.emplace_back(l);
      return base::OkStatus();
    };
    for (const auto& p : tc.pieces) RZ_ASSERT_OK(s.Feed(p, collect));
    RZ_ASSERT_OK(s.Finish(collect));
    EXPECT_EQ(got, tc.lines);
  }
}

TEST(LineReaderTest, DecodesEventStreams) {
  SseDecoder d;
  std::vector<SseMessage> got;
  auto collect = [&](const SseMessage& m) {
    got.push_back(m);
    return base::OkStatus();
  };
  for (std::string_view piece : {": comment\n", "event: up", "date\ndata: x\n", "data:y\nid: 9\nretry: 250\n\n",
                                 "event: ignored\n\n", "data\n\n"}) {
    RZ_ASSERT_OK(d.Feed(piece, collect));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, "update");
  EXPECT_EQ(got[0].data, "x\ny");
  EXPECT_EQ(got[0].id, "9");
  EXPECT_EQ(got[0].retry_ms, 250);
  EXPECT_EQ(got[1].event, "");
  EXPECT_EQ(got[1].data, "");
  EXPECT_EQ(got[1].id, "9");
}

TEST(LineReaderTest, EventStreamsEndWithTheirPendingEventAndAtTheLineBound) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;  // the data of each event, in order
  };
  for (const auto& [name, pieces, want] : {
           Case{"no final blank line", {"data: a\n\n", "data: b\ndata: c"}, {"a", "b\nc"}},
           Case{"ended after a line", {"data: a\n"}, {"a"}},
           Case{"nothing pending", {"data: a\n\n", "event: x\n"}, {"a"}},
           Case{"a line past the bound ends the input", {"data: a\n", "data: 0123456789\n\ndata: z\n\n"}, {"a"}},
       }) {
    SseDecoder d(8);
    std::vector<std::string> got;
    auto collect = [&](const SseMessage& m) {
      got.push_back(m.data);
      return base::OkStatus();
    };
    bool overflowed = false;
    for (const std::string& piece : pieces) {
      auto st = d.Feed(piece, collect);
      if (!st.ok()) {
        EXPECT_EQ(st.error().kind(), kLineTooLongKind) << name;
        overflowed = true;
      }
    }
    if (overflowed) {
      EXPECT_FALSE(d.Feed("data: more\n\n", collect).ok()) << name;
    }
    RZ_ASSERT_OK(d.Finish(collect));
    EXPECT_EQ(got, want) << name;
  }
}

TEST(TransportReasonTest, DropsTheOperationAndURL) {
  Client client;
  auto res = client.Do(base::Background(), {.method = "POST", .url = "http://127.0.0.1:1/token"});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().message().starts_with("Post \"http://127.0.0.1:1/token\": ")) << res.error();
  const base::Error reason = TransportReason(res.error());
  EXPECT_EQ(reason.message().find("127.0.0.1:1/token"), std::string::npos) << reason;
  EXPECT_FALSE(reason.message().empty());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto cancelled = client.Do(ctx, {.method = "GET", .url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(TransportReason(cancelled.error()).message(), "context canceled");
  EXPECT_EQ(TransportReason(base::Error("plain")).message(), "plain");
}

}  // namespace
}  // namespace rezaza::platform::httpclient

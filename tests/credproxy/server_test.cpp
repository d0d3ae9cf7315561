// The proxy over real loopback sockets: the checks on the request head and their error
// answers byte for byte, the rewrite onto the upstream stand-in with the real key, answers
// streamed through as they come, the request size bounds, and callers that go away.
#include "credproxy/server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/try.h"
#include "base/unique_fd.h"
#include "credproxy/handler.h"
#include "credproxy/token.h"
#include "platform/http/ctx.h"
#include "platform/http/headers.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "testing/status_matchers.h"

namespace rezaza::credproxy {
namespace {

namespace http = platform::http;
namespace httpclient = platform::httpclient;
using namespace std::chrono_literals;

constexpr std::string_view kProxySessionID = "6a1f0f4e-8d1b-4d25-9a8e-0c1d2e3f4a5b";
constexpr std::string_view kRealKey = "sk-real-upstream-key";

// The provider's stand-in: records what reached it and answers by path.
class StandIn {
 public:
  struct Seen {
    std::string method, target;
    http::Headers headers;
    std::size_t body_bytes = 0;
    std::string body;  // the first 4 KiB
  };

  // Starts serving; a method of its own, as the start asserts.
  void Start() {
    server_.router()
        .Use([this](http::Ctx& ctx) -> base::Status {
          Seen seen{.method = std::string(ctx.Method()), .target = std::string(ctx.OriginalURL()),
                    .headers = ctx.request().headers};
          char buf[64 << 10];
          base::Status read_status = base::OkStatus();
          while (true) {
            auto n = ctx.ReadBody(buf, sizeof buf);
            if (!n) {
              read_status = n.error();
              break;
            }
            if (*n == 0) break;
            if (seen.body.size() < 4096) seen.body.append(buf, std::min<std::size_t>(*n, 4096 - seen.body.size()));
            seen.body_bytes += *n;
          }
          // Before the request counts as seen, so that a test that waits for it sees this too.
          if (!read_status.ok()) body_aborted_ = true;
          {
            std::lock_guard lock(mu_);
            seen_.push_back(seen);
          }
          cv_.notify_all();
          if (!read_status.ok()) return read_status;
          if (ctx.Path().ends_with("/sse")) return Events(ctx);
          if (ctx.Path().ends_with("/silent")) return Silent(ctx);
          ctx.Set("X-Upstream", "yes");
          ctx.Status(ctx.Path().ends_with("/teapot") ? 418 : 200);
          return ctx.Send(R"({"ok":true})", "application/json");
        })
        .StreamBody(std::size_t{1} << 40);
    RZ_ASSERT_OK_AND_ASSIGN(auto listener, http::Listener::Bind("127.0.0.1:0"));
    RZ_ASSERT_OK(server_.Start(std::move(listener)));
  }
  ~StandIn() { (void)server_.Shutdown(2s); }

  std::string URL(std::string_view path = "") const { return "http://" + server_.addr() + std::string(path); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until the stand-in has recorded `n` requests (it records one once its body ended).
  bool WaitSeen(std::size_t n, std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return seen_.size() >= n; });
  }
  // Waits until the stand-in ended its event stream (its write failed or it sent all).
  bool WaitStreamEnd(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return stream_ended_; });
  }
  bool stream_write_failed() const { return stream_write_failed_; }
  bool body_aborted() const { return body_aborted_; }
  std::size_t events_sent() const { return events_sent_; }
  // Events the stand-in streams on "/sse", one each 10 ms.
  int events = 5;

 private:
  base::Status Events(http::Ctx& ctx) {
    ctx.Set("Content-Type", "text/event-stream");
    auto done = [&](bool failed) {
      std::lock_guard lock(mu_);
      stream_ended_ = true;
      stream_write_failed_ = failed;
      cv_.notify_all();
    };
    for (int i = 0; i < events; ++i) {
      if (auto st = ctx.StreamWrite("data: {\"n\":" + std::to_string(i) + "}\n\n"); !st) {
        done(true);
        return st;
      }
      ++events_sent_;
      std::this_thread::sleep_for(10ms);
    }
    done(false);
    return base::OkStatus();
  }

  // One event, then silence: the stand-in waits for the proxy to hang up on it.
  base::Status Silent(http::Ctx& ctx) {
    ctx.Set("Content-Type", "text/event-stream");
    RZ_TRY(ctx.StreamWrite("data: {}\n\n"));
    pollfd p{.fd = ctx.PeerFd(), .events = POLLRDHUP, .revents = 0};
    const bool hung_up = ::poll(&p, 1, 3000) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    std::lock_guard lock(mu_);
    stream_ended_ = true;
    stream_write_failed_ = hung_up;
    cv_.notify_all();
    return base::OkStatus();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool stream_ended_ = false;
  std::atomic<bool> stream_write_failed_{false};
  std::atomic<bool> body_aborted_{false};
  std::atomic<std::size_t> events_sent_{0};
  http::Server server_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { upstream_.Start(); }
  void StartProxy(Resolver resolve) {
    RZ_ASSERT_OK_AND_ASSIGN(proxy_, Start(std::move(resolve), 0));
  }
  void StartProxyTo(std::string base, AuthStyle auth = AuthStyle::kXAPIKey) {
    StartProxy([base, auth](const base::ContextPtr&, std::string_view id, Kind) -> base::Result<Upstream> {
      if (id != kProxySessionID) return base::Error("no provider credentials for this session");
      return Upstream{.BaseURL = base, .APIKey = std::string(kRealKey), .Auth = auth};
    });
  }
  httpclient::Response Send(std::string method, std::string path, http::Headers headers, std::string body = "") {
    const std::string anthropic = proxy_->BaseURL(Kind::kAnthropic);
    httpclient::Request req{.method = std::move(method),
                            .url = anthropic.substr(0, anthropic.size() - std::string_view("/anthropic").size()) + path};
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.redirects = httpclient::Redirects::kNone;
    req.decompress = false;
    auto res = client_.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : httpclient::Response{};
  }
  static http::Headers Token(Kind kind, std::string_view header = "X-Api-Key") {
    http::Headers h;
    const std::string token = MintToken(kProxySessionID, kind);
    h.Set(header, header == "Authorization" ? "Bearer " + token : token);
    return h;
  }
  // A raw connection to the proxy, for what a client library will not send.
  base::UniqueFd Dial() {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(proxy_->BaseURL(Kind::kAnthropic).substr(17))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  std::string HostPort() const {
    const std::string a = proxy_->BaseURL(Kind::kAnthropic);
    return a.substr(7, a.size() - 7 - std::string_view("/anthropic").size());
  }
  static void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  static std::string ReadUntilClose(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  StandIn upstream_;
  httpclient::Client client_;
  std::unique_ptr<Server> proxy_;
};

TEST_F(ProxyTest, ListensOnLoopbackOnlyAndNamesItsFamilies) {
  StartProxyTo(upstream_.URL());
  const std::string anthropic = proxy_->BaseURL(Kind::kAnthropic);
  ASSERT_TRUE(anthropic.starts_with("http://127.0.0.1:")) << anthropic;
  ASSERT_TRUE(anthropic.ends_with("/anthropic")) << anthropic;
  const std::string base = anthropic.substr(0, anthropic.size() - 10);
  EXPECT_EQ(proxy_->BaseURL(Kind::kOpenAI), base + "/openai/v1");
  // Another loopback address of this machine reaches nothing on that port.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(base.substr(17))));
  addr.sin_addr.s_addr = htonl(0x7f000002);
  EXPECT_NE(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  proxy_->SetBase("http://127.0.0.1:1///");
  EXPECT_EQ(proxy_->BaseURL(Kind::kAnthropic), "http://127.0.0.1:1/anthropic");
  EXPECT_EQ(BaseURLOf(nullptr, Kind::kOpenAI), "");
  RZ_EXPECT_OK(proxy_->Close());
  RZ_EXPECT_OK(proxy_->Close());
}

TEST(ProxyRouteTest, PathsAndCredentials) {
  struct Case {
    std::string_view path;
    bool ok;
    Kind kind;
    std::string_view upstream;
  };
  for (const auto& c : {Case{"/anthropic/v1/messages", true, Kind::kAnthropic, "/v1/messages"},
                        Case{"/anthropic/v1/", true, Kind::kAnthropic, "/v1/"},
                        Case{"/anthropic/v1", false}, Case{"/openai/v1/responses", true, Kind::kOpenAI, "/responses"},
                        Case{"/openai/v1/", false}, Case{"/openai/v1", false}, Case{"/anthropic/v1/%2E%2E/x", false},
                        Case{"/anthropic/v1/a%2fb", false}, Case{"/anthropic/v1/a%5Cb", false},
                        Case{"/anthropic/v1//messages", false}, Case{"/anthropic/v1/./messages", false},
                        Case{"/anthropic/v1/../v1/messages", false}, Case{"/anthropic/v1/a\\b", false},
                        Case{"/v1/messages", false}, Case{"/Anthropic/v1/messages", false}}) {
    const auto got = route(c.path);
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    if (!got) continue;
    EXPECT_EQ(got->kind, c.kind) << c.path;
    EXPECT_EQ(got->upstream_path, c.upstream) << c.path;
  }

  struct Cred {
    std::string_view api_key, authorization, want;
  };
  for (const auto& c : {Cred{"tok-a", "Bearer tok-b", "tok-a"}, Cred{"", "bearer  tok-b ", "tok-b"},
                        Cred{"", "BEARER tok-b", "tok-b"}, Cred{"", "Bearer ", ""}, Cred{"", "Bearer", ""},
                        Cred{"", "Basic abc", ""}, Cred{"", "", ""}}) {
    http::Headers h;
    if (!c.api_key.empty()) h.Set("X-Api-Key", c.api_key);
    if (!c.authorization.empty()) h.Set("Authorization", c.authorization);
    EXPECT_EQ(credential(h), c.want) << c.authorization;
  }
}

TEST_F(ProxyTest, RefusalsInTheCallersShapeByteForByte) {
  StartProxyTo(upstream_.URL());
  http::Headers forwarded = Token(Kind::kAnthropic);
  forwarded.Set("X-Real-Ip", "127.0.0.1");
  http::Headers twelve;
  twelve.Set("X-Api-Key", std::string(kTokenPrefix));
  struct Case {
    std::string name, path;
    http::Headers headers;
    int status;
    std::string body;
  };
  const std::string anthropic_401 =
      R"({"error":{"message":"invalid Rezaza session capability","type":"authentication_error"},"type":"error"})"
      "\n";
  const std::vector<Case> cases = {
      {"a forwarding header from 127.0.0.1", "/anthropic/v1/messages", forwarded, 403,
       R"({"error":{"message":"the Rezaza provider proxy only accepts loopback callers","type":"permission_error"},"type":"error"})"
       "\n"},
      {"a refused path before any token check", "/openai/v1/", {}, 404,
       R"({"error":{"message":"path not allowed on the Rezaza provider proxy","type":"not_found_error"},"type":"error"})"
       "\n"},
      {"an anthropic token on the OpenAI path", "/openai/v1/responses", Token(Kind::kAnthropic), 401,
       R"({"error":{"message":"invalid Rezaza session capability","type":"authentication_error"}})"
       "\n"},
      {"no token", "/anthropic/v1/messages", {}, 401, anthropic_401},
      {"the prefix alone", "/anthropic/v1/messages", twelve, 401, anthropic_401},
      {"the bearer word alone", "/anthropic/v1/messages", [] {
         http::Headers h;
         h.Set("Authorization", "Bearer ");
         return h;
       }(), 401, anthropic_401},
  };
  for (const Case& c : cases) {
    const httpclient::Response res = Send("POST", c.path, c.headers, "{}");
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store") << c.name;
  }
  EXPECT_TRUE(upstream_.seen().empty());
}

TEST_F(ProxyTest, ResolverAndBaseURLFailures) {
  struct Case {
    std::string name;
    base::Result<Upstream> answer;
    Kind kind;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"resolver error", base::Error("no provider credentials for this session"), Kind::kAnthropic, 401,
       R"({"error":{"message":"Rezaza has no API key for this session's provider - configure it in Settings \u003e Providers","type":"authentication_error"},"type":"error"})"
       "\n"},
      {"no key", Upstream{.BaseURL = "https://api.example"}, Kind::kOpenAI, 401,
       R"({"error":{"message":"Rezaza has no API key for this session's provider - configure it in Settings \u003e Providers","type":"authentication_error"}})"
       "\n"},
      {"ftp base", Upstream{.BaseURL = "ftp://files.example", .APIKey = "k"}, Kind::kAnthropic, 502,
       R"({"error":{"message":"the session's provider base URL is invalid","type":"api_error"},"type":"error"})"
       "\n"},
      {"no host", Upstream{.BaseURL = "https://", .APIKey = "k"}, Kind::kOpenAI, 502,
       R"({"error":{"message":"the session's provider base URL is invalid","type":"api_error"}})"
       "\n"},
      {"unreachable", Upstream{.BaseURL = "http://127.0.0.1:1", .APIKey = "k"}, Kind::kOpenAI, 502,
       R"({"error":{"message":"the Rezaza provider proxy could not reach the provider","type":"api_error"}})"
       "\n"},
  };
  for (const Case& c : cases) {
    StartProxy([&c](const base::ContextPtr&, std::string_view, Kind) { return c.answer; });
    const std::string path = c.kind == Kind::kOpenAI ? "/openai/v1/responses" : "/anthropic/v1/messages";
    const httpclient::Response res = Send("POST", path, Token(c.kind), "{}");
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    RZ_EXPECT_OK(proxy_->Close());
  }
}

TEST_F(ProxyTest, RewritesOntoTheUpstreamWithTheRealKey) {
  struct Case {
    std::string name, base, path;
    AuthStyle auth;
    http::Headers headers;
    std::string want_target;
  };
  http::Headers noisy = Token(Kind::kAnthropic);
  noisy.Set("Authorization", "Bearer something-else");
  // (X-Forwarded-For, Forwarded, X-Real-Ip and X-Forwarded-Host would be refused first.)
  for (std::string_view h : {"Cookie", "Proxy-Authorization", "X-Forwarded-Proto"}) {
    noisy.Set(h, "x");
  }
  noisy.Set("Anthropic-Version", "2023-06-01");
  const std::vector<Case> cases = {
      {"X-Api-Key wins; every caller credential and forwarding header removed", upstream_.URL("/api/anthropic/"),
       "/anthropic/v1/messages?beta=true", AuthStyle::kXAPIKey, noisy, "/api/anthropic/v1/messages?beta=true"},
      {"bearer upstream, token in Authorization", upstream_.URL("/base/v1"), "/openai/v1/responses",
       AuthStyle::kBearer, Token(Kind::kOpenAI, "Authorization"), "/base/v1/responses"},
  };
  for (const Case& c : cases) {
    StartProxyTo(c.base, c.auth);
    const httpclient::Response res = Send("POST", c.path, c.headers, R"({"model":"x"})");
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.body, R"({"ok":true})") << c.name;
    EXPECT_EQ(res.headers.Get("X-Upstream"), "yes") << c.name;
    auto seen = upstream_.seen();
    ASSERT_FALSE(seen.empty()) << c.name;
    const StandIn::Seen& s = seen.back();
    EXPECT_EQ(s.target, c.want_target) << c.name;
    EXPECT_EQ(s.body, R"({"model":"x"})") << c.name;
    if (c.auth == AuthStyle::kBearer) {
      EXPECT_EQ(s.headers.Get("Authorization"), "Bearer " + std::string(kRealKey)) << c.name;
      EXPECT_FALSE(s.headers.Has("X-Api-Key")) << c.name;
    } else {
      EXPECT_EQ(s.headers.Get("X-Api-Key"), kRealKey) << c.name;
      EXPECT_FALSE(s.headers.Has("Authorization")) << c.name;
      EXPECT_EQ(s.headers.Get("Anthropic-Version"), "2023-06-01") << c.name;
    }
    for (std::string_view h : {"Cookie", "Proxy-Authorization", "X-Forwarded-For", "X-Forwarded-Host",
                               "X-Forwarded-Proto", "Forwarded", "X-Real-Ip"}) {
      EXPECT_FALSE(s.headers.Has(h)) << c.name << ": " << h;
    }
    for (const auto& [name, value] : s.headers.fields()) {
      EXPECT_EQ(value.find(kTokenPrefix), std::string::npos) << c.name << ": " << name;
    }
    RZ_EXPECT_OK(proxy_->Close());
  }
  // The upstream's own errors pass through unchanged.
  StartProxyTo(upstream_.URL());
  const httpclient::Response res = Send("POST", "/anthropic/v1/teapot", Token(Kind::kAnthropic), "{}");
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.body, R"({"ok":true})");
}

TEST_F(ProxyTest, StreamsAnswersAsTheyCome) {
  upstream_.events = 20;
  StartProxyTo(upstream_.URL());
  httpclient::Request req{.method = "POST", .url = proxy_->BaseURL(Kind::kAnthropic) + "/v1/sse"};
  req.headers = Token(Kind::kAnthropic);
  req.body = "{}";
  std::vector<std::size_t> sent_when_read;
  httpclient::StreamHandlers handlers{
      .on_data = [&](std::string_view data) {
        if (data.find("data:") != std::string_view::npos) sent_when_read.push_back(upstream_.events_sent());
        return base::OkStatus();
      }};
  RZ_ASSERT_OK_AND_ASSIGN(auto res, client_.Stream(base::Background(), req, std::move(handlers)));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/event-stream");
  ASSERT_GE(sent_when_read.size(), 10u);
  // The first event reached the caller while the upstream was still writing.
  EXPECT_LT(sent_when_read.front(), 20u);
}

TEST_F(ProxyTest, RequestSizeBounds) {
  StartProxyTo(upstream_.URL());
  // A declared length one past the limit: refused on the head, the upstream never asked.
  {
    base::UniqueFd fd = Dial();
    WriteAll(fd.get(), "POST /anthropic/v1/messages HTTP/1.1\r\nHost: " + HostPort() + "\r\nX-Api-Key: " +
                           MintToken(kProxySessionID, Kind::kAnthropic) + "\r\nContent-Length: 268435457\r\n\r\n");
    const std::string answer = ReadUntilClose(fd.get());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
    EXPECT_NE(answer.find(R"({"error":{"message":"request too large","type":"request_too_large"},"type":"error"})"),
              std::string::npos)
        << answer;
    EXPECT_TRUE(upstream_.seen().empty());
  }
  // An undeclared (chunked) body that grows past the limit aborts the upstream request.
  {
    base::UniqueFd fd = Dial();
    WriteAll(fd.get(), "POST /openai/v1/responses HTTP/1.1\r\nHost: " + HostPort() + "\r\nX-Api-Key: " +
                           MintToken(kProxySessionID, Kind::kOpenAI) + "\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string piece(1 << 20, 'x');
    const std::string chunk = "100000\r\n" + piece + "\r\n";
    std::thread writer([&] {
      for (std::uint64_t sent = 0; sent <= kMaxRequestBody; sent += piece.size()) WriteAll(fd.get(), chunk);
      WriteAll(fd.get(), "0\r\n\r\n");
    });
    const std::string answer = ReadUntilClose(fd.get());
    ::shutdown(fd.get(), SHUT_RDWR);
    writer.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 200);
    // The caller may have its answer before the upstream's read of the cut body has ended.
    ASSERT_TRUE(upstream_.WaitSeen(1, 10s));
    EXPECT_TRUE(upstream_.body_aborted());
    EXPECT_LE(upstream_.seen().back().body_bytes, kMaxRequestBody);
  }
}

TEST_F(ProxyTest, ACallerGoneMidStreamEndsTheUpstreamRequest) {
  StartProxyTo(upstream_.URL());
  base::UniqueFd fd = Dial();
  WriteAll(fd.get(), "POST /anthropic/v1/silent HTTP/1.1\r\nHost: " + HostPort() + "\r\nX-Api-Key: " +
                         MintToken(kProxySessionID, Kind::kAnthropic) + "\r\nContent-Length: 2\r\n\r\n{}");
  char buf[4096];
  ASSERT_GT(::recv(fd.get(), buf, sizeof buf, 0), 0);  // the answer has begun
  // The upstream sends nothing more, so only watching the caller can notice it leave.
  fd.Reset();
  ASSERT_TRUE(upstream_.WaitStreamEnd(5s));
  EXPECT_TRUE(upstream_.stream_write_failed()) << "the upstream request went on after its caller left";
}

}  // namespace
}  // namespace rezaza::credproxy

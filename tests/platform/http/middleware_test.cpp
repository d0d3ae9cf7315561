#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http/cors.h"
#include "platform/http/rate_limiter.h"
#include "platform/http/request_logger.h"
#include "platform/http/router.h"
#include "platform/http/sse.h"
#include "platform/http/static_files.h"
#include "platform/http/status.h"

namespace rezaza::platform::http {
namespace {

Response Call(const Router& r, std::string method, std::string target,
              std::vector<std::pair<std::string, std::string>> headers = {}, std::string peer = "127.0.0.1") {
  Request req;
  req.method = std::move(method);
  req.SetTarget(target);
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  req.remote_ip = peer;
  req.remote_addr = peer + ":1234";
  return r.Test(std::move(req));
}

TEST(RateLimiterTest, FixedWindowPerAddressResetsAfterTheWindow) {
  base::Clock::time_point now{};
  Router r;
  int handled = 0;
  r.Post("/login",
         RateLimiter({.max = 3,
                      .window = std::chrono::minutes(15),
                      .limit_reached =
                          [](Ctx& c) {
                            c.Status(kStatusTooManyRequests);
                            return c.JSON(nlohmann::json{{"error", "Too many login attempts"},
                                                         {"message", "Please try again in 15 minutes."}});
                          },
                      .now = [&] { return now; }}),
         [&](Ctx& c) {
           ++handled;
           // Failed attempts count as much as successful ones.
           return c.SendStatus(handled % 2 ? kStatusUnauthorized : kStatusOK);
         });

  for (int i = 0; i < 3; ++i) EXPECT_NE(Call(r, "POST", "/login").status, 429) << i;
  Response refused = Call(r, "POST", "/login");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"Too many login attempts","message":"Please try again in 15 minutes."})");
  EXPECT_EQ(refused.headers.Get("Retry-After"), "900");
  EXPECT_EQ(handled, 3);

  // Another address has its own allowance.
  EXPECT_NE(Call(r, "POST", "/login", {}, "10.0.0.2").status, 429);

  now += std::chrono::minutes(14);
  EXPECT_EQ(Call(r, "POST", "/login").status, 429);
  now += std::chrono::minutes(1);  // the window is over
  Response again = Call(r, "POST", "/login");
  EXPECT_NE(again.status, 429);
  EXPECT_EQ(again.headers.Get("X-RateLimit-Remaining"), "2");
}

TEST(CorsTest, PreflightAndSimpleRequests) {
  Router r;
  r.Use(Cors({.allow_origins = {"https://localhost:3333", "http://127.0.0.1:3333"},
              .allow_methods = "GET,POST,PUT,DELETE,OPTIONS",
              .allow_headers = "Origin,Content-Type,Accept,Authorization",
              .allow_credentials = true}));
  r.Get("/api/x", [](Ctx& c) { return c.SendString("x"); });

  Response pre = Call(r, "OPTIONS", "/api/x",
                      {{"Origin", "https://localhost:3333"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "https://localhost:3333");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), "Origin,Content-Type,Accept,Authorization");

  Response foreign = Call(r, "OPTIONS", "/api/x",
                          {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(foreign.status, 204);
  EXPECT_FALSE(foreign.headers.Has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(foreign.headers.Has("Access-Control-Allow-Credentials"));

  Response simple = Call(r, "GET", "/api/x", {{"Origin", "http://127.0.0.1:3333"}});
  EXPECT_EQ(simple.body, "x");
  EXPECT_EQ(simple.headers.Get("Access-Control-Allow-Origin"), "http://127.0.0.1:3333");
  EXPECT_FALSE(simple.headers.Has("Access-Control-Allow-Methods"));
  EXPECT_EQ(simple.headers.Get("Vary"), "Origin");

  Response plain = Call(r, "GET", "/api/x");
  EXPECT_EQ(plain.body, "x");
  EXPECT_FALSE(plain.headers.Has("Access-Control-Allow-Origin"));
}

TEST(CorsTest, WildcardNeverAllowsCredentials) {
  Router r;
  r.Use(Cors({.allow_origins = {"*"}, .allow_credentials = true}));
  r.Get("/x", [](Ctx& c) { return c.SendString("x"); });
  Response res = Call(r, "GET", "/x", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(res.headers.Has("Access-Control-Allow-Credentials"));
}

TEST(RequestLoggerTest, WritesPathWithoutQuery) {
  Router r;
  std::string line;
  r.Use(RequestLogger({.output = [&](std::string_view l) { line = l; }}));
  r.Get("/api/auth", [](Ctx& c) { return c.SendStatus(401); });
  Call(r, "GET", "/api/auth?token=s3cret", {{"Authorization", "Bearer s3cret"}});
  EXPECT_NE(line.find("| 401 |"), std::string::npos) << line;
  EXPECT_NE(line.find("| GET | /api/auth |"), std::string::npos) << line;
  EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// A small tree of UI files standing in for the embedded assets.
FileSource FakeTree() {
  static const std::map<std::string, std::string, std::less<>> files = {
      {"ui/index.html", "<html>shell</html>"},
      {"ui/404.html", "<html>shell</html>"},
      {"ui/_nuxt/app.js", "console.log(1)"},
      {"ui/docs/index.html", "<html>docs</html>"},
      {"ui/data.bin", "0123456789"},
  };
  return FileSource{
      .lookup = [](std::string_view p) -> std::optional<std::string_view> {
        auto it = files.find(p);
        if (it == files.end()) return std::nullopt;
        return std::string_view(it->second);
      },
      .is_dir = [](std::string_view p) {
        std::string prefix = std::string(p) + "/";
        for (const auto& [k, v] : files) {
          if (k.starts_with(prefix)) return true;
        }
        return false;
      },
  };
}

TEST(StaticFilesTest, ServesFilesWithTypesCacheAndRanges) {
  Router r;
  r.Use(StaticFiles({.root = "ui",
                     .skip = [](std::string_view p) { return p.starts_with("/api/") || p.starts_with("/ws"); },
                     .cache_control =
                         [](std::string_view p) { return p.starts_with("/_nuxt/") ? "public, max-age=86400" : ""; },
                     .source = FakeTree()}));
  r.Get("/api/x", [](Ctx& c) { return c.SendString("api"); });

  struct Case {
    std::string method, target, range;
    int status;
    std::string body, type, cache, content_range;
  };
  for (const auto& tc : std::vector<Case>{
           {"GET", "/", "", 200, "<html>shell</html>", "text/html; charset=utf-8", "", ""},
           {"GET", "/docs", "", 200, "<html>docs</html>", "text/html; charset=utf-8", "", ""},
           {"GET", "/docs/", "", 200, "<html>docs</html>", "text/html; charset=utf-8", "", ""},
           {"GET", "/_nuxt/app.js", "", 200, "console.log(1)", "text/javascript; charset=utf-8",
            "public, max-age=86400", ""},
           {"GET", "/data.bin", "bytes=2-4", 206, "234", "application/octet-stream", "", "bytes 2-4/10"},
           {"GET", "/data.bin", "bytes=7-", 206, "789", "application/octet-stream", "", "bytes 7-9/10"},
           {"GET", "/data.bin", "bytes=-2", 206, "89", "application/octet-stream", "", "bytes 8-9/10"},
           {"GET", "/data.bin", "bytes=3-100", 206, "3456789", "application/octet-stream", "", "bytes 3-9/10"},
           {"GET", "/data.bin", "bytes=10-", 416, "Requested Range Not Satisfiable", "", "", "bytes */10"},
           {"GET", "/data.bin", "bytes=0-1,4-5", 200, "0123456789", "application/octet-stream", "", ""},
           {"GET", "/api/x", "", 200, "api", "text/plain; charset=utf-8", "", ""},
           {"GET", "/../ui/index.html", "", 404, "Cannot GET /../ui/index.html", "", "", ""},
           {"POST", "/data.bin", "", 404, "Cannot POST /data.bin", "", "", ""},
       }) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!tc.range.empty()) headers.emplace_back("Range", tc.range);
    Response res = Call(r, tc.method, tc.target, headers);
    EXPECT_EQ(res.status, tc.status) << tc.target << " " << tc.range;
    EXPECT_EQ(res.body, tc.body) << tc.target << " " << tc.range;
    if (!tc.type.empty()) {
      EXPECT_EQ(res.headers.Get("Content-Type"), tc.type) << tc.target;
    }
    EXPECT_EQ(res.headers.Get("Cache-Control"), tc.cache) << tc.target;
    EXPECT_EQ(res.headers.Get("Content-Range"), tc.content_range) << tc.target << " " << tc.range;
  }
  // The files have no validator an If-Range could match: the whole file is the answer.
  for (std::string_view validator : {"\"abc\"", "Wed, 21 Oct 2015 07:28:00 GMT"}) {
    Response whole = Call(r, "GET", "/data.bin", {{"Range", "bytes=2-4"}, {"If-Range", std::string(validator)}});
    EXPECT_EQ(whole.status, 200) << validator;
    EXPECT_EQ(whole.body, "0123456789") << validator;
    EXPECT_FALSE(whole.headers.Has("Content-Range")) << validator;
  }
}

TEST(StaticFilesTest, NotFoundFileAndSinglePageFallback) {
  auto skip = [](std::string_view p) { return p.starts_with("/api") || p.starts_with("/ws"); };
  {
    Router r;
    r.Use(StaticFiles({.root = "ui", .not_found = "404.html", .not_found_status = 200, .source = FakeTree()}));
    Response res = Call(r, "GET", "/settings/profile");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "<html>shell</html>");
  }
  Router r;
  r.Use(StaticFiles({.root = "ui", .skip = skip, .source = FakeTree()}));
  r.Use(SpaFallback({.root = "ui", .skip = skip, .source = FakeTree()}));
  Response ui = Call(r, "GET", "/settings/profile");
  EXPECT_EQ(ui.status, 200);
  EXPECT_EQ(ui.body, "<html>shell</html>");
  EXPECT_EQ(ui.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // Only page loads get the shell; other methods and paths that are no clean path do not.
  struct Refused {
    std::string_view method, target;
    int status;
  };
  for (const Refused& c : {Refused{"DELETE", "/settings/profile", 404}, Refused{"POST", "/settings", 404},
                           Refused{"OPTIONS", "*", 404}, Refused{"CONNECT", "example.com:443", 404},
                           Refused{"GET", "/%00", 404}, Refused{"GET", "/a/%2e%2e/%2e%2e/x", 404}}) {
    EXPECT_EQ(Call(r, std::string(c.method), std::string(c.target)).status, c.status) << c.method << " " << c.target;
  }
  EXPECT_EQ(Call(r, "GET", "/apiary").status, 404);  // "/api" without a slash passes on too
  EXPECT_EQ(Call(r, "GET", "/api/none").body, "Cannot GET /api/none");
  EXPECT_EQ(Call(r, "DELETE", "/data.bin").body, "Cannot DELETE /data.bin");  // exists: passes on

  Router bare;
  bare.Use(SpaFallback({.root = "missing", .source = FakeTree()}));
  Response none = Call(bare, "GET", "/x");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 Not Found");
}

TEST(SseTest, FormatsEvents) {
  EXPECT_EQ(FormatSse({.data = "hello"}), "data: hello\n\n");
  EXPECT_EQ(FormatSse({.event = "update", .data = "a\nb", .id = "7", .retry_ms = 500}),
            "id: 7\nevent: update\nretry: 500\ndata: a\ndata: b\n\n");
  EXPECT_EQ(FormatSse({.data = ""}), "data: \n\n");
}

}  // namespace
}  // namespace rezaza::platform::http

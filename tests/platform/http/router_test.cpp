/*
 * Exercises routing, middleware, body limits, error answers, JSON output, cookies and proxy
 * headers without opening a socket. Each test registers handlers on a Router of its own, builds a
 * Request by hand and reads the Response that Router::Test returns; the body-claim test instead
 * asks BodyLimitFor, which needs only the request's head. Registration order matters throughout,
 * because earlier middleware and routes get their say first. Most expectations are exact strings,
 * so a change in spacing, key order or escaping fails a test too.
 */
#include "platform/http/router.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/raw_json.h"
#include "platform/http/status.h"

namespace rezaza::platform::http {
namespace {

// Sets only the method and target, so the request carries no headers and no peer address; tests
// that need those build their own Request.
Response Get(const Router& r, std::string target, std::string method = "GET") {
  Request req;
  req.method = std::move(method);
  req.SetTarget(target);
  return r.Test(std::move(req));
}

// The handler keeps its own copy of the text, so it can outlive the argument and answer any number
// of requests.
Handler Say(std::string text) {
  return [text](Ctx& c) { return c.SendString(text); };
}

TEST(RouterTest, FirstRegisteredRouteThatFitsWins) {
  Router r;
  auto api = r.Group("/api");
  api.Get("/avatars/themes", Say("themes"));
  // Has to follow the literal route: registered first, it would take /api/avatars/themes as well
  // and answer "avatar themes".
  api.Get("/avatars/:id", [](Ctx& c) { return c.SendString("avatar " + std::string(c.Param("id"))); });
  api.Get("/avatars/:id", Say("never"));
  api.Get("/", Say("api root"));
  api.Get("/files/*", [](Ctx& c) { return c.SendString("file " + std::string(c.Param("*"))); });
  // Registered on the router rather than the group, so its path lacks /api. POST
  // /api/avatars/themes therefore matches a known path only under GET, which makes it 405 and not
  // 404.
  r.Post("/avatars/themes", Say("post"));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The rows also pin down that parameters arrive percent-decoded, that :id spans one segment
  // (/avatars/1/2 fits nothing), that * may match nothing at all, and that paths are
  // case-sensitive. The HEAD row still expects a body, since Test returns the response as the
  // handler left it.
  for (const auto& tc : std::vector<Case>{
           {"GET", "/api/avatars/themes", 200, "themes"},
           {"GET", "/api/avatars/a%20b", 200, "avatar a b"},
           {"GET", "/api/avatars/7/", 200, "avatar 7"},  // trailing slash ignored
           {"HEAD", "/api/avatars/7", 200, "avatar 7"},  // HEAD fits GET routes
           {"GET", "/api", 200, "api root"},
           {"GET", "/api/", 200, "api root"},
           {"GET", "/api/files/a/b.txt", 200, "file a/b.txt"},
           {"GET", "/api/files", 200, "file "},
           {"POST", "/api/avatars/themes", 405, "Method Not Allowed"},
           {"GET", "/api/avatars", 404, "Cannot GET /api/avatars"},
           {"GET", "/api/avatars/1/2", 404, "Cannot GET /api/avatars/1/2"},
           {"GET", "/API/avatars/themes", 404, "Cannot GET /API/avatars/themes"},
       }) {
    Response res = Get(r, tc.target, tc.method);
    EXPECT_EQ(res.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(res.body, tc.body) << tc.method << " " << tc.target;
  }
}

TEST(RouterTest, GuardsShortCircuitOrPassOn) {
  Router r;
  int handled = 0;
  // Returns without calling Next, which ends the chain; the handler registered after it must not
  // run.
  Handler deny = [](Ctx& c) {
    c.Status(kStatusForbidden);
    return c.JSON(nlohmann::json{{"error", "nope"}});
  };
  Handler allow = [](Ctx& c) {
    c.SetLocal<std::string>("username", "ada");
    return c.Next();
  };
  Handler handler = [&](Ctx& c) {
    ++handled;
    // Local yields a null pointer when nothing was stored under that name, so a value lost between
    // guard and handler would show up as "anonymous".
    const std::string* user = c.Local<std::string>("username");
    return c.SendString(user != nullptr ? *user : "anonymous");
  };
  r.Get("/denied", deny, handler);
  r.Get("/allowed", allow, handler);

  Response denied = Get(r, "/denied");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"error":"nope"})");
  EXPECT_EQ(handled, 0);

  Response allowed = Get(r, "/allowed");
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.body, "ada");
  EXPECT_EQ(handled, 1);
}

TEST(RouterTest, MiddlewareRunsInOrderAndOnlyUnderItsPrefix) {
  Router r;
  std::vector<std::string> trace;
  r.Use([&](Ctx& c) {
    trace.push_back("all");
    return c.Next();
  });
  auto api = r.Group("/api", [&](Ctx& c) {
    trace.push_back("api");
    // Next runs the rest of the chain before it returns, which is why "api-after" lands behind
    // "x". The status is kept and returned so that the handler's result is not lost.
    auto st = c.Next();
    trace.push_back("api-after");
    return st;
  });
  api.Get("/x", [&](Ctx& c) {
    trace.push_back("x");
    return c.SendString("x");
  });
  // Shares the characters of the /api prefix but not a whole path segment, so the group's
  // middleware must stay out of its trace.
  r.Get("/apix", [&](Ctx& c) {
    trace.push_back("apix");
    return c.SendString("apix");
  });

  EXPECT_EQ(Get(r, "/api/x").body, "x");
  EXPECT_EQ(trace, (std::vector<std::string>{"all", "api", "x", "api-after"}));
  trace.clear();
  EXPECT_EQ(Get(r, "/apix").body, "apix");
  EXPECT_EQ(trace, (std::vector<std::string>{"all", "apix"}));
}

TEST(RouterTest, ABodyClaimTakesTheBodiesOfTheHeadsItClaimsOnly) {
  Router r;
  auto pass = [](Ctx& c) { return c.Next(); };
  // A proxy for one host, ahead of a sign-in gate and a route.
  r.Use(pass).BodyLimit(5000).ClaimBody([](const Request& h) { return h.headers.Get("Host") == "app.example"; });
  // A head this predicate turns down gets a limit of 0, unless an earlier claim has already
  // settled the matter.
  r.Use(pass).AdmitBody([](const Request& h) { return h.headers.Get("X-Signed-In") == "yes"; });
  r.Post("/upload", Say("ok"));
  struct Case {
    std::string_view name, host, signed_in;
    std::optional<std::size_t> want;
  };
  // The 1000 passed to BodyLimitFor is the limit for routes that set none. The first row fails the
  // gate's test yet gets 5000, because the claim comes before the gate; without a claim the gate
  // decides between 1000 and 0.
  for (const Case& c : {Case{"claimed: the proxy's limit, whatever the gate", "app.example", "no", 5000},
                        Case{"not claimed, signed in: the route's", "other.example", "yes", 1000},
                        Case{"not claimed, turned away by the gate", "other.example", "no", 0}}) {
    Request head;
    head.method = "POST";
    head.SetTarget("/upload");
    head.headers.Set("Host", c.host);
    head.headers.Set("X-Signed-In", c.signed_in);
    EXPECT_EQ(r.BodyLimitFor(head, 1000), c.want) << c.name;
  }
  // A claim on a path it does not fit is not asked.
  Router prefixed;
  // The predicate accepts every head, so a result of 5000 for /other could only mean it was
  // consulted outside its prefix. The expected nullopt is distinct from a limit of 0.
  prefixed.Use("/app", pass).BodyLimit(5000).ClaimBody([](const Request&) { return true; });
  Request elsewhere;
  elsewhere.method = "POST";
  elsewhere.SetTarget("/other");
  EXPECT_EQ(prefixed.BodyLimitFor(elsewhere, 1000), std::nullopt);
}

TEST(RouterTest, ErrorsBecomeAnswers) {
  Router r;
  // An error made with StatusError brings its own status, while a plain base::Error is answered
  // with 500; in both cases the message becomes the body.
  r.Get("/teapot", [](Ctx&) -> base::Status { return StatusError(418, "short and stout"); });
  r.Get("/boom", [](Ctx&) -> base::Status { return base::Error("failed to load session"); });

  Response teapot = Get(r, "/teapot");
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, "short and stout");
  Response boom = Get(r, "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "failed to load session");

  // Replaces the default answer for requests made from here on, including routes registered
  // earlier. The router's own 404 for an unknown path passes through it as well.
  r.SetErrorHandler([](Ctx& c, const base::Error& err) {
    c.Status(StatusOf(err));
    (void)c.JSON(nlohmann::json{{"error", err.message()}});
  });
  EXPECT_EQ(Get(r, "/boom").body, R"({"error":"failed to load session"})");
  EXPECT_EQ(Get(r, "/nothing").body, R"({"error":"Cannot GET /nothing"})");
}

TEST(RouterTest, JsonIsWrittenAsGoWritesIt) {
  Router r;
  r.Get("/j", [](Ctx& c) { return c.JSON(nlohmann::json{{"html", "<a href=\"x\">&</a>"}, {"n", 1}}); });
  Response res = Get(r, "/j");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, R"({"html":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","n":1})");
}

TEST(RouterTest, JsonNumbersAndRawMembersAreWrittenAsGoWritesThem) {
  struct Case {
    std::string_view name;
    base::json::Value value;
    std::string_view want;
  };
  // The raw member keeps its number spelled 1.0e2 instead of becoming 100, though the space after
  // the colon is dropped. In the last row the input holds the single character U+2028, and the
  // expected text holds its six-character escape.
  for (const Case& c : {
           Case{"whole floats", base::json::Value{{"a", 3.0}, {"b", 100000.0}}, R"({"a":3,"b":100000})"},
           Case{"raw member kept byte for byte", base::json::Value{{"m", base::json::RawValue(R"({"x": 1.0e2})")}},
                R"({"m":{"x":1.0e2}})"},
           Case{"separators escaped", base::json::Value{{"s", "a\u2028b"}}, R"({"s":"a\u2028b"})"},
       }) {
    Router r;
    r.Get("/j", [&](Ctx& ctx) { return ctx.JSON(c.value); });
    EXPECT_EQ(Get(r, "/j").body, c.want) << c.name;
  }
}

TEST(RouterTest, QueryCookiesAndBody) {
  Router r;
  r.Post("/q", [](Ctx& c) -> base::Status {
    auto body = c.ParseJSON();
    // Returning the parse error hands it to the router's error handling, which gives the 400
    // checked at the end of the test.
    if (!body) return body.error();
    nlohmann::json out = {
        {"a", c.Query("a")},
        {"missing", c.Query("missing", "dflt")},
        {"all_b", c.Queries().All("b").size()},
        {"cookie", c.Cookie("session_token").value_or("")},
        {"body", (*body)["k"]},
    };
    c.SetCookie({.name = "session_token", .value = "new", .path = "/", .max_age = 3600, .http_only = true});
    // A negative max_age is written as Max-Age=0, which tells the browser to drop the cookie. The
    // empty path adds no Path attribute, whereas the cookie above, which names no same_site, still
    // gets SameSite=Lax.
    c.SetCookie({.name = "old", .value = "", .max_age = -1, .secure = true, .same_site = SameSite::kStrict});
    return c.JSON(out);
  });
  Request req;
  req.method = "POST";
  // In the query + decodes to a space and %21 to "!", so a becomes "x y!"; b appears twice, so
  // All("b") has two entries. The quotes around the cookie's value below are stripped.
  req.SetTarget("/q?a=x+y%21&b=1&b=2");
  req.headers.Add("Cookie", "other=1; session_token=\"tok\"");
  req.body = R"({"k":"v"})";
  Response res = r.Test(req);
  EXPECT_EQ(res.body, R"({"a":"x y!","all_b":2,"body":"v","cookie":"tok","missing":"dflt"})");
  EXPECT_EQ(res.headers.Values("Set-Cookie"),
            (std::vector<std::string_view>{"session_token=new; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax",
                                           "old=; Max-Age=0; Secure; SameSite=Strict"}));

  // Target and headers stay as they were, so only the body can account for the different status.
  req.body = "{not json";
  EXPECT_EQ(r.Test(req).status, 400);
}

TEST(RouterTest, ClientAddressBelievesOnlyTrustedProxies) {
  Router r;
  r.Get("/ip", [](Ctx& c) { return c.SendString(c.IP() + " " + c.Protocol() + " " + c.Host()); });
  ProxyTrust trust{.header = "X-Forwarded-For", .trusted = {"127.0.0.1", "::1"}};
  struct Case {
    std::string peer, xff, want;
  };
  for (const auto& tc : std::vector<Case>{
           {"127.0.0.1", "", "127.0.0.1 https tunnel.example"},
           {"127.0.0.1", "203.0.113.7", "203.0.113.7 https tunnel.example"},
           // A client cannot choose its address by sending the header itself: the entry
           // the trusted proxy appended (rightmost) counts.
           {"127.0.0.1", "1.1.1.1, 203.0.113.7", "203.0.113.7 https tunnel.example"},
           {"127.0.0.1", "203.0.113.7, 127.0.0.1", "203.0.113.7 https tunnel.example"},
           {"127.0.0.1", "garbage", "127.0.0.1 https tunnel.example"},
           {"192.0.2.9", "203.0.113.7", "192.0.2.9 http local:1"},
       }) {
    Request req;
    req.method = "GET";
    req.SetTarget("/ip");
    req.remote_ip = tc.peer;
    req.remote_addr = tc.peer + ":5000";
    req.headers.Add("Host", "local:1");
    req.headers.Add("X-Forwarded-Host", "tunnel.example");
    req.headers.Add("X-Forwarded-Proto", "https");
    if (!tc.xff.empty()) req.headers.Add("X-Forwarded-For", tc.xff);
    EXPECT_EQ(r.Test(req, trust).body, tc.want) << tc.peer << " / " << tc.xff;
  }
}

TEST(RouterTest, WrongMethodOfARouteIsAnswered405WithAllow) {
  Router r;
  r.Get("/items/:id", [](Ctx& c) { return c.SendString("get"); });
  r.Delete("/items/:id", [](Ctx& c) { return c.SendString("delete"); });
  r.All("/any", [](Ctx& c) { return c.SendString("any"); });
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view allow;
  };
  // HEAD is listed in Allow although no route registers it, because GET routes answer it. /items
  // lacks the :id segment and so fits no route under any method, which makes it a 404 with no
  // Allow.
  for (const Case& c : {Case{"POST", "/items/7", 405, "GET, DELETE, HEAD"}, Case{"GET", "/items/7", 200, ""},
                        Case{"PATCH", "/any", 200, ""}, Case{"POST", "/items", 404, ""}}) {
    Response res = Get(r, std::string(c.target), std::string(c.method));
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.headers.Get("Allow"), c.allow) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace rezaza::platform::http

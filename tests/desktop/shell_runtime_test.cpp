// The shell's runtime handler, the splash handler behind it, and the single-instance lock.
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/shell/runtime.h"
#include "desktop/shell/single_instance.h"
#include "desktop/splash.h"
#include "platform/server_fixture.h"
#include "testing/temp_dir.h"

namespace rezaza::desktop::shell {
namespace {

namespace http = platform::http;

// Runs one request straight through the handler and hands back the filled response, so no socket
// or server is involved. An empty content_type leaves the header off altogether, which is how the
// test below makes a call with no Content-Type.
http::Response Serve(const AssetHandler& h, std::string method, std::string target, std::string body = {},
                     std::string_view content_type = "application/json") {
  http::Request req;
  req.method = std::move(method);
  req.SetTarget(target);
  req.body = std::move(body);
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  http::Response res;
  h(req, res);
  return res;
}

AssetHandler EchoRuntime() {
  BoundService s{.name = "Svc"};
  // Echo returns the arguments exactly as it received them, so the response body shows what the
  // handler passed on.
  s.methods.emplace_back("Echo", [](const nlohmann::json& args) -> base::Result<std::string> { return args.dump(); });
  s.methods.emplace_back("Fail",
                         [](const nlohmann::json&) -> base::Result<std::string> { return base::Error("it broke"); });
  // A success with an empty result. The handler must turn it into the body null, since an empty
  // body would not parse as JSON.
  s.methods.emplace_back("Nothing", [](const nlohmann::json&) -> base::Result<std::string> { return std::string(); });
  // The fallback handler puts the path in its answer, so a test can tell a request that fell
  // through from one the runtime answered itself.
  return NewRuntimeHandler({s},
                           [](const http::Request& req, http::Response& res) { res.body = "asset " + req.raw_path; });
}

TEST(RuntimeHandlerTest, AnswersCallsAndErrors) {
  const AssetHandler h = EchoRuntime();
  struct Case {
    std::string method, body;
    int status;
    std::string want;
  };
  // Left-out args reach the method as an empty array, while args of another type, such as {}, are
  // refused with 400. The oversized body is all spaces and so is not JSON either; its 413 in place
  // of 400 shows that the size is checked before the body is parsed.
  const std::vector<Case> cases = {
      {"POST", R"({"service":"Svc","method":"Echo","args":[1,"a"]})", 200, R"([1,"a"])"},
      {"POST", R"({"service":"Svc","method":"Echo"})", 200, "[]"},
      {"POST", R"({"service":"Svc","method":"Nothing","args":[]})", 200, "null"},
      {"POST", R"({"service":"Svc","method":"Fail","args":[]})", 500, "it broke"},
      {"POST", R"({"service":"Svc","method":"Gone","args":[]})", 404, "unknown method Svc.Gone"},
      {"POST", R"({"service":"Other","method":"Echo"})", 404, "unknown method Other.Echo"},
      {"POST", "not json", 400, "invalid runtime call: want a JSON object with service, method and args"},
      {"POST", R"({"service":"Svc","method":"Echo","args":{}})", 400,
       "invalid runtime call: want a JSON object with service, method and args"},
      {"POST", std::string(kMaxRuntimeCallBytes + 1, ' '), 413, "runtime call too large"},
      {"GET", "", 405, "runtime calls use POST"},
  };
  for (const Case& c : cases) {
    http::Response res = Serve(h, c.method, "/__shell/call", c.body);
    // The label is cut to 60 characters because the oversized case would otherwise print its whole
    // body.
    EXPECT_EQ(res.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(res.body, c.want) << c.body.substr(0, 60);
  }
  const std::string echo = R"({"service":"Svc","method":"Echo","args":[]})";
  // The call itself is valid, so only the Content-Type can be the reason for the 415. The first
  // three are the types a browser lets a page post to another origin without a preflight request.
  for (std::string_view type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data", ""}) {
    http::Response res = Serve(h, "POST", "/__shell/call", echo, type);
    EXPECT_EQ(res.status, 415) << type;
    EXPECT_EQ(res.body, "runtime calls need Content-Type application/json");
  }
  // The media type is compared without regard to case, and parameters after it are ignored.
  EXPECT_EQ(Serve(h, "POST", "/__shell/call", echo, "Application/JSON; charset=utf-8").status, 200);

  http::Response script = Serve(h, "GET", "/__shell/runtime.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(script.body.find("export async function call(service, method, ...args)"), std::string::npos);
  // An unknown name under /__shell/ ends here with 404 and does not fall through to the
  // application. The prefix includes its slash: /__shellfish below shares the letters but goes to
  // the fallback handler.
  EXPECT_EQ(Serve(h, "GET", "/__shell/other").status, 404);
  // Everything outside the runtime path is the application's.
  EXPECT_EQ(Serve(h, "GET", "/__shellfish").body, "asset /__shellfish");
  EXPECT_EQ(Serve(h, "GET", "/").body, "asset /");
}

TEST(RuntimeHandlerTest, EventScriptDispatchesTheData) {
  // The data goes into the script as it stands, as a JavaScript value and not as a quoted string.
  EXPECT_EQ(EventScript("rezaza:update", R"({"phase":"idle"})"),
            R"(window.dispatchEvent(new CustomEvent("rezaza:update", { detail: {"phase":"idle"} }));)");
  // A quote inside the event name is escaped so that it cannot end the string early, and empty
  // data becomes null because "detail: " with nothing after it would not be valid script.
  EXPECT_EQ(EventScript("a\"b", ""), R"(window.dispatchEvent(new CustomEvent("a\"b", { detail: null }));)");
}

TEST(SplashHandlerTest, StatusKeepsTheFirstFailureAndFilesComeFromTheSplashFolder) {
  // The handler and the test share this state, so each change made here shows in the next status
  // answer.
  auto state = std::make_shared<StartupState>();
  const AssetHandler h = SplashHandler(state);
  auto status = [&] { return Serve(h, "POST", "/status"); };
  http::Response starting = status();
  EXPECT_EQ(starting.body, "{\"error\":\"\",\"ready\":false}\n");
  EXPECT_EQ(starting.headers.Get("Content-Type"), "application/json");
  // The page asks for the status again and again, and no-store keeps a cached answer from hiding a
  // change.
  EXPECT_EQ(starting.headers.Get("Cache-Control"), "no-store");

  state->Fail(base::Error("server: listen failed"));
  // This second failure is dropped: the status below still gives the first message.
  state->Fail(base::Error("server did not become healthy in time"));
  EXPECT_EQ(status().body, "{\"error\":\"server: listen failed\",\"ready\":false}\n");
  // Becoming ready sets the flag but does not clear a recorded failure, so a snapshot can hold
  // both.
  state->SetReady();
  EXPECT_EQ(state->Snapshot(), std::make_pair(true, std::string("server: listen failed")));

  http::Response page = Serve(h, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  for (std::string_view part : {"<title>Rezaza</title>", "STARTING SERVER…", "STARTUP FAILED", "/__shell/runtime.js",
                                "type=\"module\"", "/status", "#0a0a1a"}) {
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  }
  http::Response image = Serve(h, "GET", "/tray.png");
  EXPECT_EQ(image.status, 200);
  EXPECT_TRUE(image.body.starts_with("\x89PNG"));
  EXPECT_EQ(Serve(h, "GET", "/missing.css").status, 404);
  // A path that climbs out of the splash folder gets the same 404 as a missing file.
  EXPECT_EQ(Serve(h, "GET", "/../frontend/.output/public/index.html").status, 404);
}

TEST(SingleInstanceTest, ASecondCopyHandsItsArgumentsOver) {
  rezaza::testing::TempDir runtime;
  // The lock's socket lives in XDG_RUNTIME_DIR, so a folder of its own keeps this test apart from
  // a running copy.
  rezaza::testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.str());
  std::mutex mu;
  std::vector<std::vector<std::string>> received;
  platform::testing::Notification got;
  // A non-null result means this caller holds the lock, and the callback then receives the
  // arguments of later copies. What the callback captures is declared before the lock, and so
  // outlives it.
  auto first = SingleInstance::Acquire("dev.rezaza.Test", {"first"}, [&](std::vector<std::string> args) {
    std::lock_guard lock(mu);
    received.push_back(std::move(args));
    got.Notify();
  });
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_NE(*first, nullptr);

  // Success with a null pointer means that another copy is running and has been given the
  // arguments. That is why both ok() and the pointer have to be checked.
  auto second = SingleInstance::Acquire("dev.rezaza.Test", {"rezaza://settings", "x y"}, nullptr);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, nullptr);
  // Acquire's return in the second copy does not by itself prove that the callback has run, so
  // wait before reading the list.
  ASSERT_TRUE(got.WaitFor());
  {
    std::lock_guard lock(mu);
    // Only the second copy's arguments arrive; the holder's own "first" is not among them. "x y"
    // stays one argument, space included.
    EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"rezaza://settings", "x y"}}));
  }

  // Once the running copy ends, the next one takes the lock.
  first->reset();
  auto path = SingleInstance::SocketPath("dev.rezaza.Test");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, runtime.str() + "/dev.rezaza.Test.sock");
  auto again = SingleInstance::Acquire("dev.rezaza.Test", {}, nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, nullptr);
}

}  // namespace
}  // namespace rezaza::desktop::shell

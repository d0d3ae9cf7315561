// The published apps through the assembled server: the registry's routes over loopback HTTP
// with the real route table and database file, and the host-based proxy to a real app (an
// HTTP server of the platform layer on 127.0.0.1:0) with its WebSocket.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation/agent_automation.h"
#include "capability/capability.h"
#include "database/database.h"
#include "logging/logger.h"
#include "platform/http/url.h"
#include "platform/server_fixture.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "server/handlers/apps_handler.h"
#include "server_fixture.h"

namespace rezaza::server::testing_assembly {
namespace {

using nlohmann::json;

constexpr std::string_view kDomain = "apps.test";
constexpr std::string_view kSession = "s1";

// A port on which nothing listens (bound, then closed).
int closedPort() {
  auto listener = http::Listener::Bind("127.0.0.1:0");
  EXPECT_TRUE(listener.ok());
  return listener.ok() ? listener->port() : 1;
}

class PublishedAppsTest : public ServerTest {
 protected:
  void SetUp() override {
    // The app: a WebSocket echo, and for every other path what it was sent, as JSON, and two
    // cookies (one for a whole domain).
    app_.router().Get("/ws", platform::websocket::Upgrade(
                                 [](http::Ctx& c, const std::shared_ptr<platform::websocket::Conn>& conn) {
                                   const std::string seen = fmt::format(" (cookie={}, forwarded for={})",
                                                                        c.Get("Cookie"), c.Get("X-Forwarded-For"));
                                   for (;;) {
                                     auto m = conn->Read();
                                     if (!m.ok() || !conn->WriteText("echo " + m->data + seen).ok()) return;
                                   }
                                 },
                                 {.check_origin = platform::websocket::AnyOrigin}));
    app_.router().All("/*", [](http::Ctx& c) {
      json seen = {{"method", c.Method()},
                   {"target", c.OriginalURL()},
                   {"host", c.Get("Host")},
                   {"body_bytes", c.Body().size()},
                   {"x_forwarded_for", c.Get("X-Forwarded-For")},
                   {"x_forwarded_host", c.Get("X-Forwarded-Host")},
                   {"x_forwarded_proto", c.Get("X-Forwarded-Proto")},
                   {"forwarded", c.Get("Forwarded")},
                   {"cookie", c.Get("Cookie")},
                   {"connection", c.Get("Connection")}};
      c.Append("Set-Cookie", "app=1; Path=/; HttpOnly");
      c.Append("Set-Cookie", "planted=1; Path=/; domain=.dev.apps.test");
      return c.JSON(seen);
    });
    app_.Start();
    app_port_ = app_.server().port();
  }

  void StartSandbox() { StartDesktop({.apps_domain = std::string(kDomain)}); }

  // A call of the agents' tool server: the session's apps capability over loopback.
  Reply Internal(std::string method, std::string path, std::string body = "") {
    return Do({.method = std::move(method),
               .path = std::move(path),
               .bearer = capability::Token(capability::kAppsScope, kSession),
               .body = std::move(body),
               .headers = {{"X-Rezaza-Session-Id", std::string(kSession)}}});
  }
  Reply Register(std::string_view name, int port) {
    return Internal("POST", "/internal/apps", json{{"name", name}, {"port", port}}.dump());
  }
  // A request for `host` on the server's own address.
  Reply ToHost(const std::string& host, Call call) { return TryAt(address_, host, call); }

  std::map<std::string, int> Listed() {
    std::map<std::string, int> out;
    const Reply listed = Internal("GET", "/internal/apps");
    for (const json& a : listed.json["apps"]) out[a["name"].get<std::string>()] = a["port"].get<int>();
    return out;
  }
  std::map<std::string, int> Stored() {
    std::map<std::string, int> out;
    auto rows = server_->db()->GetDB().Query("SELECT name, port FROM sandbox_apps");
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return out;
    for (const auto& r : *rows) {
      std::string name;
      std::int64_t port = 0;
      EXPECT_TRUE(r.Scan(name, port).ok());
      out[name] = static_cast<int>(port);
    }
    return out;
  }

  rezaza::testing::ScopedEnv subdomain_{"REZAZA_SUBDOMAIN", "dev"};
  platform::testing::TestServer app_;
  int app_port_ = 0;
};

TEST_F(PublishedAppsTest, RegistrationTakesOneDNSLabelAndAPortOfTheUserRange) {
  StartSandbox();
  EXPECT_EQ(Internal("GET", "/internal/apps").json, (json{{"apps", json::array()}, {"subdomain", "dev"}}));
  const std::string bad_name = "invalid app name: must be lowercase alphanumeric with optional hyphens";
  const std::string bad_port = "port must be between 1024 and 65535";
  const std::string bad_body = "invalid request body";
  struct Case {
    std::string body;
    int status;
    std::string error;  // "" for success
  };
  const std::string name63 = std::string(62, 'a') + "9";
  for (const Case& c : {
           Case{R"({"name":"a","port":1024})", 200, ""},
           Case{json{{"name", name63}, {"port", 65535}}.dump(), 200, ""},
           Case{R"({"name":"my-app-2","port":4321})", 200, ""},
           Case{json{{"name", name63 + "b"}, {"port", 4321}}.dump(), 400, bad_name},
           Case{R"({"name":"-a","port":4321})", 400, bad_name},
           Case{R"({"name":"a-","port":4321})", 400, bad_name},
           Case{R"({"name":"A","port":4321})", 400, bad_name},
           Case{R"({"name":"a_b","port":4321})", 400, bad_name},
           Case{R"({"name":"","port":4321})", 400, bad_name},
           Case{R"({"port":4321})", 400, bad_name},
           Case{R"({"name":"b","port":1023})", 400, bad_port},
           Case{R"({"name":"b","port":65536})", 400, bad_port},
           Case{R"({"name":"b","port":-1})", 400, bad_port},
           Case{R"({"name":"b"})", 400, bad_port},
           Case{R"({"name":"b","port":"4321"})", 400, bad_body},
           Case{R"({"name":"b","port":4321.5})", 400, bad_body},
           Case{R"({"name":"b","port":1e20})", 400, bad_body},
           Case{R"({"name":"b","port":18446744073709551615})", 400, bad_body},
           Case{R"({"name":7,"port":4321})", 400, bad_body},
           Case{R"(["b",4321])", 400, bad_body},
           Case{"not json", 400, bad_body},
       }) {
    Reply r = Internal("POST", "/internal/apps", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.error.empty()) {
      const json sent = json::parse(c.body);
      EXPECT_EQ(r.json, (json{{"app", {{"name", sent["name"]}, {"port", sent["port"]}}},
                              {"url", "https://" + sent["name"].get<std::string>() + ".dev.apps.test"}}));
    } else {
      EXPECT_EQ(r.json, (json{{"error", c.error}})) << c.body;
    }
  }
  const std::map<std::string, int> want = {{"a", 1024}, {name63, 65535}, {"my-app-2", 4321}};
  EXPECT_EQ(Listed(), want);
  EXPECT_EQ(Stored(), want);

  // Removal, and a name that is not registered.
  Reply removed = Internal("DELETE", "/internal/apps/my-app-2");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.json, (json{{"message", "app removed"}}));
  Reply again = Internal("DELETE", "/internal/apps/my-app-2");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json, (json{{"error", "app not found"}}));
  EXPECT_FALSE(Listed().contains("my-app-2"));
  EXPECT_FALSE(Stored().contains("my-app-2"));
}

TEST_F(PublishedAppsTest, ANewPortReplacesTheOldAndRegistrationsComeBackOverTheSameFile) {
  StartSandbox();
  ASSERT_EQ(Register("shop", 5000).status, 200);
  ASSERT_EQ(Register("shop", 5001).status, 200);
  EXPECT_EQ(Listed(), (std::map<std::string, int>{{"shop", 5001}}));
  EXPECT_EQ(Stored(), (std::map<std::string, int>{{"shop", 5001}}));

  // A row that cannot be read (a port that is no number) is skipped, with its log line.
  RZ_ASSERT_OK(server_->db()->GetDB().Exec("INSERT INTO sandbox_apps (name, port) VALUES ('broken', 'abc')"));
  auto rebuilt = handlers::NewAppsHandler({.subdomain = "dev", .apps_domain = std::string(kDomain)});
  rebuilt->SetDatabase(server_->db());
  http::Request head;
  head.method = "GET";
  head.SetTarget("/");
  head.headers.Set("Host", "shop.dev.apps.test");
  EXPECT_EQ(rebuilt->AppPortFor(head), 5001);
  head.headers.Set("Host", "broken.dev.apps.test");
  EXPECT_EQ(rebuilt->AppPortFor(head), std::nullopt);
  std::ifstream log(logging::GetLogFilePath());
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Failed to scan sandbox app row: "), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Loaded 1 sandbox app(s) from database"), std::string::npos) << text.str();
}

TEST_F(PublishedAppsTest, ThePortsOfTheProgramItselfAreRefused) {
  StartSandbox();
  RZ_ASSERT_OK_AND_ASSIGN(auto main_addr, http::SplitHostPort(address_));
  ASSERT_NE(server_->agent_automation(), nullptr);
  RZ_ASSERT_OK_AND_ASSIGN(auto control, http::ParseURL(server_->agent_automation()->ControlURL()));
  RZ_ASSERT_OK_AND_ASSIGN(auto control_addr, http::SplitHostPort(control.host));
  for (int port : {main_addr.second, control_addr.second}) {
    Reply r = Register("loop", port);
    EXPECT_EQ(r.status, 400) << port;
    EXPECT_EQ(r.json, (json{{"error", fmt::format("port {} belongs to Rezaza itself", port)}}));
  }
  EXPECT_TRUE(Listed().empty());
}

TEST_F(PublishedAppsTest, ARegisteredHostIsProxiedToItsAppWithoutTheProgramsCookie) {
  StartSandbox();
  ASSERT_EQ(Register("shop", app_port_).status, 200);

  // Any letter case of the host; the app's path and query; no sign-in needed or passed on.
  Reply r = ToHost("SHOP.dev.apps.test",
                   {.path = "/api/projects?q=1&r=a%20b", .headers = {{"Cookie", "session_token=secret; theme=dark"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["target"], "/api/projects?q=1&r=a%20b");
  EXPECT_EQ(r.json["host"], fmt::format("127.0.0.1:{}", app_port_));
  EXPECT_EQ(r.json["x_forwarded_for"], "127.0.0.1");
  EXPECT_EQ(r.json["x_forwarded_host"], "SHOP.dev.apps.test");
  EXPECT_EQ(r.json["x_forwarded_proto"], "http");
  EXPECT_EQ(r.json["forwarded"], R"(for=127.0.0.1;host="SHOP.dev.apps.test";proto=http)");
  EXPECT_EQ(r.json["cookie"], "theme=dark");
  // The program's content-security policy is gone, its other security headers stay; the
  // cookie for the whole domain never arrives.
  EXPECT_FALSE(r.headers.Has("Content-Security-Policy"));
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.Values("Set-Cookie"), (std::vector<std::string_view>{"app=1; Path=/; HttpOnly"}));
  EXPECT_TRUE(Do({.path = "/api/health"}).headers.Has("Content-Security-Policy"));

  // An absolute-form target names no other upstream; forwarding headers a client sent are
  // kept and this hop is added.
  Reply absolute = ToHost("shop.dev.apps.test", {.path = "/x", .headers = {{"Forwarded", "for=192.0.2.7"}}});
  EXPECT_EQ(absolute.json["forwarded"], R"(for=192.0.2.7, for=127.0.0.1;host="shop.dev.apps.test";proto=http)");

  // A body within the limit reaches the app; a larger one is refused before it is read.
  Reply posted = ToHost("shop.dev.apps.test", {.method = "POST", .path = "/upload", .body = std::string(300000, 'x')});
  EXPECT_EQ(posted.json["body_bytes"], 300000);
  Reply too_big = ToHost("shop.dev.apps.test",
                         {.method = "POST", .path = "/upload", .body = std::string(handlers::kAppBodyLimit + 1, 'x')});
  EXPECT_EQ(too_big.status, 413);

  // The apps routes stand before the proxy, also on an app's host.
  Reply internal = TryAt(address_, "shop.dev.apps.test",
                         {.path = "/internal/apps",
                          .bearer = capability::Token(capability::kAppsScope, kSession),
                          .headers = {{"X-Rezaza-Session-Id", std::string(kSession)}}});
  EXPECT_EQ(internal.json["subdomain"], "dev") << internal.body;
}

TEST_F(PublishedAppsTest, OnlyOneRegisteredLabelBelowTheSandboxIsProxied) {
  StartSandbox();
  ASSERT_EQ(Register("shop", app_port_).status, 200);
  ASSERT_EQ(Register("gone", closedPort()).status, 200);
  struct Case {
    std::string host;
    int status;
    bool from_app;
  };
  for (const Case& c : {
           Case{"shop.dev.apps.test", 200, true},
           // Two labels, a trailing dot, percent bytes: not names of this server at all.
           Case{"x.shop.dev.apps.test", 403, false},
           Case{"shop.dev.apps.test.", 403, false},
           Case{"sh%6fp.dev.apps.test", 403, false},
           // A port, or a name nobody registered: the rest of the server, sign-in first.
           Case{"shop.dev.apps.test:8080", 401, false},
           Case{"other.dev.apps.test", 401, false},
           Case{"dev.apps.test", 401, false},
           // A registered app that is down.
           Case{"gone.dev.apps.test", 502, false},
       }) {
    Reply r = ToHost(c.host, {.path = "/api/projects"});
    EXPECT_EQ(r.status, c.status) << c.host << " " << r.body;
    EXPECT_EQ(r.json.contains("target"), c.from_app) << c.host;
  }
}

TEST_F(PublishedAppsTest, AWebSocketIsRelayedToTheApp) {
  StartSandbox();
  ASSERT_EQ(Register("shop", app_port_).status, 200);
  platform::websocket::DialOptions options;
  options.headers.Set("Host", "shop.dev.apps.test");
  options.headers.Set("Cookie", "session_token=secret");
  auto conn = platform::websocket::Dial(fmt::format("ws://{}/ws", address_), options);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  const std::string large(100000, 'z');
  for (std::string_view text : {std::string_view("hello"), std::string_view(large)}) {
    RZ_ASSERT_OK((*conn)->WriteText(text));
    auto m = (*conn)->Read();
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->data, "echo " + std::string(text) + " (cookie=, forwarded for=127.0.0.1)");
  }
  RZ_ASSERT_OK((*conn)->WriteClose(1000));

  // An app that refuses the upgrade answers as it does; one that is down gets a 502.
  options.headers.Set("Host", "shop.dev.apps.test");
  auto refused = platform::websocket::Dial(fmt::format("ws://{}/not-a-socket", address_), options);
  EXPECT_FALSE(refused.ok());
  ASSERT_EQ(Register("gone", closedPort()).status, 200);
  options.headers.Set("Host", "gone.dev.apps.test");
  auto down = platform::websocket::Dial(fmt::format("ws://{}/ws", address_), options);
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().message().find("502"), std::string::npos) << down.error().message();
}

TEST(PublishedAppsWithoutSandboxTest, NothingIsProxiedWithoutASubdomain) {
  rezaza::testing::ScopedEnv subdomain("REZAZA_SUBDOMAIN", std::nullopt);
  auto handler = handlers::NewAppsHandler({.subdomain = "", .apps_domain = std::string(kDomain)});
  http::Request head;
  head.method = "GET";
  head.SetTarget("/");
  head.headers.Set("Host", "shop.dev.apps.test");
  EXPECT_EQ(handler->AppPortFor(head), std::nullopt);
  EXPECT_TRUE(handlers::AppsAllowedHosts("", kDomain).empty());
}

}  // namespace
}  // namespace rezaza::server::testing_assembly

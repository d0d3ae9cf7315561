// The vorn loopback server over real loopback HTTP: the tool proxy's refusals in their
// order, its JSON-RPC answers, tool lists and calls against the SDK stand-in, the guard of
// high-impact tools, and the OAuth callback page.
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "manager_fixture.h"
#include "vorn/callback_page.h"
#include "vorn/loopback.h"
#include "vorn/loopback_server.h"
#include "vorn/proxy.h"

namespace rezaza::vorn::testing {
namespace {

constexpr const char* kTokenFileVar = "REZAZA_TEST_PROXY_TOKEN_FILE";
constexpr std::string_view kReconnect = "vorn connection expired or was disconnected — reconnect it in Rezaza → Connectors.";

struct ProxyReply {
  int status = 0;
  platform::http::Headers headers;
  std::string body;
  nlohmann::json json;
};

class LoopbackServerTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    auto started = StartLoopback(*manager_, 0);
    ASSERT_TRUE(started.ok()) << started.error();
    loopback_ = std::move(*started);
    RZ_ASSERT_OK(loopback_->Serve());
  }
  void TearDown() override {
    loopback_.reset();
    ManagerTest::TearDown();
  }

  ProxyReply Send(const std::string& method, const std::string& url, const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
    platform::httpclient::Request req{.method = method, .url = url, .body = body};
    req.redirects = platform::httpclient::Redirects::kNone;
    req.timeout = std::chrono::seconds(60);
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    auto res = client_.Do(base::Background(), req);
    ProxyReply out;
    if (!res.ok()) return out;
    out.status = res->status;
    out.headers = res->headers;
    out.body = res->body;
    out.json = nlohmann::json::parse(res->body, nullptr, false);
    return out;
  }
  // A POST to the proxy as the tool server of `session` sends it.
  ProxyReply Proxy(const std::string& session, const std::string& body, std::string method = "POST",
                   std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("X-Rezaza-Session-Id", session);
    extra.emplace_back("Authorization", "Bearer " + ProxyToken(session));
    extra.emplace_back("Content-Type", "application/json");
    return Send(method, loopback_->ProxyURL(), body, extra);
  }
  ProxyReply Call(const std::string& session, const std::string& tool, const std::string& args = "{}") {
    return Proxy(session, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                              R"(","arguments":)" + args + "}}");
  }
  std::vector<std::string> ListedNames(const std::string& session) {
    ProxyReply r = Proxy(session, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    for (const auto& t : r.json["result"]["tools"]) names.push_back(t.value("name", "?"));
    return names;
  }
  static std::string ResultText(const ProxyReply& r) {
    const auto& content = r.json["result"]["content"];
    return content.is_array() && !content.empty() ? content[0].value("text", "") : "<" + r.body + ">";
  }

  platform::httpclient::Client client_;
  std::unique_ptr<LoopbackServer> loopback_;
};

TEST_F(LoopbackServerTest, RefusesInOrderBeforeReadingAnything) {
  const std::string other = ProxyToken("s2");
  struct Case {
    std::string name, method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  };
  const std::string ok_auth = "Bearer " + ProxyToken("s1");
  const std::vector<Case> cases = {
      {"forwarded even from loopback", "POST",
       {{"X-Forwarded-For", "127.0.0.1"}, {"X-Rezaza-Session-Id", "s1"}, {"Authorization", ok_auth}}, 403,
       "the vorn proxy only accepts loopback callers"},
      {"forwarded host, wrong method too", "GET", {{"X-Forwarded-Host", "x"}}, 403,
       "the vorn proxy only accepts loopback callers"},
      {"GET with valid credentials", "GET", {{"X-Rezaza-Session-Id", "s1"}, {"Authorization", ok_auth}}, 405,
       "POST only"},
      {"GET without credentials", "GET", {}, 405, "POST only"},
      {"another session's token", "POST", {{"X-Rezaza-Session-Id", "s1"}, {"Authorization", "Bearer " + other}},
       401, "invalid session proxy credentials"},
      {"lower-case scheme", "POST", {{"X-Rezaza-Session-Id", "s1"}, {"Authorization", "bearer " + ProxyToken("s1")}},
       401, "invalid session proxy credentials"},
      {"no session id", "POST", {{"Authorization", ok_auth}}, 401, "invalid session proxy credentials"},
  };
  for (const Case& c : cases) {
    ProxyReply r = Send(c.method, loopback_->ProxyURL(), c.method == "POST" ? R"({"method":"tools/list"})" : "",
                        c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.json.value("error", ""), c.error) << c.name;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << c.name;
  }
  // Nothing reached the platform.
  EXPECT_EQ(McpCalls("tools/list"), 0);
}

TEST_F(LoopbackServerTest, ReadsBodiesUpTo32MiB) {
  // Exactly the bound is read (and is no JSON-RPC request); one byte more is refused.
  ProxyReply at = Proxy("s1", std::string(kProxyMaxBody, ' '));
  EXPECT_EQ(at.status, 400);
  EXPECT_EQ(at.json["error"]["code"], -32700);
  ProxyReply over = Proxy("s1", std::string(kProxyMaxBody + 1, ' '));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.json.value("error", ""), "request too large");
}

TEST_F(LoopbackServerTest, AnswersJSONRPCWithTheRequestsID) {
  struct Case {
    std::string body;
    int status;
    nlohmann::json id;
    int code;  // 0: a result
  };
  const std::vector<Case> cases = {
      {"not json", 400, nullptr, -32700},
      {R"([1,2])", 400, nullptr, -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", 400, nullptr, -32700},
      {R"({"jsonrpc":"2.0","id":"a-1","method":"initialize","params":{}})", 200, "a-1", -32601},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 200, nullptr, -32601},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"vorn_x"}})", 200, nullptr, 0},
      {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"tools/call","params":[1]})", 200, {{"k", {1}}}, -32602},
      {R"({"jsonrpc":"2.0","id":1.5e3,"method":"tools/call","params":{"name":""}})", 200, 1500.0, -32602},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/call"})", 200, nullptr, -32602},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":3}})", 200, 9, -32602},
      {R"({"jsonrpc":"2.0","id":"L","method":"tools/list","params":"x"})", 200, "L", 0},
  };
  for (const Case& c : cases) {
    ProxyReply r = Proxy("s1", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json.value("jsonrpc", ""), "2.0") << c.body;
    ASSERT_TRUE(r.json.contains("id")) << c.body << " -> " << r.body;
    EXPECT_EQ(r.json["id"], c.id) << c.body;
    if (c.code != 0) {
      EXPECT_EQ(r.json["error"]["code"], c.code) << c.body;
      EXPECT_FALSE(r.json.contains("result")) << c.body;
    } else {
      EXPECT_TRUE(r.json.contains("result")) << c.body << " -> " << r.body;
    }
  }
  EXPECT_EQ(Proxy("s1", R"({"id":2,"method":"initialize"})").json["error"]["message"],
            "method not allowed on the vorn proxy");
}

TEST_F(LoopbackServerTest, ListsAndCallsTheSessionsTools) {
  // A session that has not switched the connector on sees no tools and gets its reason.
  EXPECT_TRUE(ListedNames("s1").empty());
  EXPECT_EQ(ResultText(Call("s1", "vorn_connection_info")), ErrNotEnabled().message());
  // Switched on without any connection: only the stub, whose call says how to connect.
  EnableSession("s1");
  EXPECT_EQ(ListedNames("s1"), std::vector<std::string>{"vorn_connection_info"});
  EXPECT_EQ(ResultText(Call("s1", "vorn_connection_info")), ErrNoConnection().message());

  const std::int64_t id = ConnectSession("s1");
  EXPECT_EQ(ListedNames("s1"), (std::vector<std::string>{"vorn_connection_info", "vorn_repo_create",
                                                          "github__create_issue", "linear__list_issues"}));
  ProxyReply info = Call("s1", "vorn_connection_info");
  EXPECT_EQ(info.json["result"]["structuredContent"]["app"]["name"], "Stand-in App") << info.body;
  EXPECT_EQ(ResultText(Call("s1", "github__create_issue", R"({"title":"t"})")),
            R"(github__create_issue called with {"title":"t"})");
  // A failure of the platform road is the agent's tool error, never a JSON-RPC error.
  ProxyReply plain = Call("s1", "plain_tool");
  EXPECT_EQ(plain.json["result"]["isError"], true);
  EXPECT_EQ(ResultText(plain), "vorn request failed: not an vorn tool: plain_tool");

  // A connection that needs the user again: the stub alone, and its call says what to do.
  RZ_ASSERT_OK(repo_->SetVornConnectionStatus(id, kStatusNeedsReauth, "expired", true));
  clock_->Advance(kToolsTTL + std::chrono::seconds(1));  // past the cached list
  EXPECT_EQ(ListedNames("s1"), std::vector<std::string>{"vorn_connection_info"});
  ProxyReply stub = Call("s1", "vorn_connection_info");
  EXPECT_EQ(stub.status, 200);
  EXPECT_EQ(stub.json["result"]["isError"], true);
  EXPECT_EQ(ResultText(stub), kReconnect);
}

TEST_F(LoopbackServerTest, GuardedToolsWaitForTheGuard) {
  ConnectSession("s1");
  ASSERT_EQ(ResultText(Call("s1", "vorn_repo_create", R"({"name":"site"})")), "created site");
  // The details read at connecting, the creation, and the details refresh it sets off in the
  // background.
  for (int i = 0; i < 1000 && McpCalls("tools/call") < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int calls_before = McpCalls("tools/call");
  ASSERT_EQ(calls_before, 3);

  // No guard: a tool that needs approval is refused and never reaches the platform.
  EXPECT_EQ(ResultText(Call("s1", "site__deploy")),
            "site__deploy needs the user's approval, but this Rezaza server cannot ask for it right now.");
  EXPECT_EQ(McpCalls("tools/call"), calls_before);

  std::mutex mu;
  std::vector<std::string> asked;
  bool allow = false;
  manager_->SetToolGuard([&](const base::ContextPtr&, std::string_view session, std::string_view tool,
                             const base::RawJson& args) {
    std::lock_guard lock(mu);
    asked.push_back(std::string(session) + " " + std::string(tool) + " " + args.bytes());
    return GuardDecision{.allowed = allow, .message = allow ? "" : "The user did not approve site__deploy"};
  });
  EXPECT_EQ(ResultText(Call("s1", "site__deploy", R"({ "env" : "prod" })")), "The user did not approve site__deploy");
  EXPECT_EQ(McpCalls("tools/call"), calls_before);
  allow = true;
  EXPECT_EQ(ResultText(Call("s1", "site__deploy", R"({"env":"prod"})")), R"(site__deploy called with {"env":"prod"})");
  EXPECT_EQ(McpCalls("tools/call"), calls_before + 1);
  // A tool that needs no approval never asks.
  EXPECT_EQ(ResultText(Call("s1", "linear__list_issues")), "linear__list_issues called with {}");
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{R"(s1 site__deploy { "env" : "prod" })", R"(s1 site__deploy {"env":"prod"})"}));
}

// Run by TokenFromAnotherProcessIsRefused in a second process: writes that process's token.
TEST_F(LoopbackServerTest, MintTokenChild) {
  const char* file = std::getenv(kTokenFileVar);
  if (file == nullptr) GTEST_SKIP() << "runs as a child of TokenFromAnotherProcessIsRefused";
  std::ofstream(file) << ProxyToken("s1");
}

TEST_F(LoopbackServerTest, TokenFromAnotherProcessIsRefused) {
  const std::string file = (home_.path() / "token").string();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kTokenFileVar) + "=" + file);
  RZ_ASSERT_OK_AND_ASSIGN(auto child, base::Spawn({.path = std::filesystem::read_symlink("/proc/self/exe").string(),
                                                  .args = {"--gtest_filter=LoopbackServerTest.MintTokenChild"},
                                                  .env = env,
                                                  .stdout_mode = base::Stdio::kNull}));
  RZ_ASSERT_OK_AND_ASSIGN(auto status, child.Wait());
  ASSERT_TRUE(status.success());
  std::stringstream minted;
  minted << std::ifstream(file).rdbuf();
  ASSERT_EQ(minted.str().size(), 64u);
  ASSERT_NE(minted.str(), ProxyToken("s1"));
  ProxyReply r = Send("POST", loopback_->ProxyURL(), R"({"method":"tools/list"})",
                      {{"X-Rezaza-Session-Id", "s1"}, {"Authorization", "Bearer " + minted.str()}});
  EXPECT_EQ(r.status, 401);
}

TEST_F(LoopbackServerTest, CallbackAnswersThePageWithItsHeaders) {
  EXPECT_EQ(loopback_->CallbackURL(), loopback_->BaseURL() + "/api/connectors/vorn/oauth/callback");
  ProxyReply r = Send("GET", loopback_->CallbackURL() + "?state=never-issued&code=c", "", {});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.headers.Get("Content-Security-Policy"), callbackPagePolicy());
  EXPECT_NE(r.body.find("vorn connection failed"), std::string::npos);
  EXPECT_EQ(r.body.find("id=\"back\""), std::string::npos);  // an unknown flow has no return address

  // A whole flow through the loopback callback: connected, and back to the desktop app.
  auto started = manager_->StartAuthorization(base::Background(), vorn_->origin(), loopback_->CallbackURL(),
                                              "loopback", 0, "rezaza://connectors");
  ASSERT_TRUE(started.ok()) << started.error();
  platform::httpclient::Request authorize{.method = "GET", .url = started->authorize_url};
  authorize.redirects = platform::httpclient::Redirects::kNone;
  auto redirect = client_.Do(base::Background(), authorize);
  ASSERT_TRUE(redirect.ok() && redirect->status == 302);
  const std::string location(redirect->headers.Get("Location"));
  ASSERT_TRUE(location.starts_with(loopback_->CallbackURL())) << location;
  ProxyReply done = Send("GET", location, "", {});
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("vorn connected"), std::string::npos);
  EXPECT_NE(done.body.find("href=\"rezaza://connectors?vorn_connected=1\" data-delay=\"300\""), std::string::npos)
      << done.body;
  EXPECT_EQ(manager_->FlowStatus(started->state).status, "connected");
}

TEST(CallbackPageTest, BackLinkOnlyForWebAndDesktopSchemes) {
  struct Case {
    std::string return_to;
    bool ok;
    std::string back;
  };
  const std::vector<Case> cases = {
      {"https://rezaza.example/connectors?tab=vorn", true, "https://rezaza.example/connectors?tab=vorn&vorn_connected=7"},
      {"http://127.0.0.1:3333/connectors?vorn_connected=1&a=b", true, "http://127.0.0.1:3333/connectors?a=b&vorn_connected=7"},
      {"HTTPS://h.example/x#frag", false, "https://h.example/x?vorn_error=access_denied&vorn_error_description=no+way#frag"},
      {"rezaza://connectors", true, "rezaza://connectors?vorn_connected=7"},
      {"javascript:alert(1)", true, ""},
      {"data:text/html,<script>alert(1)</script>", true, ""},
      {"//evil.example/x", true, ""},
      {"/connectors", true, ""},
      {"file:///etc/passwd", true, ""},
      {"", true, ""},
      {"https://[::1", true, ""},
  };
  for (const Case& c : cases) {
    FlowStatus status{.status = c.ok ? "connected" : "error", .connection_id = 7, .ReturnTo = c.return_to};
    if (!c.ok) {
      status.error = "access_denied";
      status.error_description = "no way";
    }
    const CallbackPage page = callbackPageData(status);
    EXPECT_EQ(page.Back, c.back) << c.return_to;
    EXPECT_EQ(page.BackJS, c.back) << c.return_to;
    EXPECT_EQ(page.Desktop, c.back.starts_with("rezaza://")) << c.return_to;
    const std::string html = callbackPageHTML(page);
    EXPECT_EQ(html.find("id=\"back\"") != std::string::npos, !c.back.empty()) << c.return_to;
    EXPECT_EQ(html.find("<script>alert"), std::string::npos) << c.return_to;
  }
}

TEST(CallbackPageTest, ShowsTheFailureEscapedAndTheDesktopVariant) {
  const CallbackPage failed = callbackPageData({.status = "error",
                                                .error = "server_error",
                                                .error_description = "<script>alert(\"x\")</script> & more",
                                                .hint = "Try <b>again</b>",
                                                .ReturnTo = "https://rezaza.example/connectors"});
  EXPECT_FALSE(failed.OK);
  const std::string html = callbackPageHTML(failed);
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt; &amp; more"), std::string::npos);
  EXPECT_NE(html.find("<p class=\"hint\">Try &lt;b&gt;again&lt;/b&gt;</p>"), std::string::npos);
  EXPECT_NE(html.find("<title>vorn connection failed \xC2\xB7 Rezaza</title>"), std::string::npos);
  EXPECT_NE(html.find("data-delay=\"1500\">Back to Rezaza \xE2\x86\x92 Connectors</a>"), std::string::npos);
  // The description's own query characters are encoded inside the link.
  EXPECT_NE(html.find("vorn_error=server_error&amp;vorn_error_description=%3Cscript%3E"), std::string::npos) << html;

  // The message is the error code when there is no description.
  EXPECT_EQ(callbackPageData({.status = "error", .error = "invalid_state"}).Message, "invalid_state");

  const CallbackPage desktop =
      callbackPageData({.status = "connected", .connection_id = 3, .ReturnTo = "rezaza://connectors"});
  EXPECT_TRUE(desktop.OK && desktop.Desktop);
  const std::string dhtml = callbackPageHTML(desktop);
  EXPECT_NE(dhtml.find("data-delay=\"300\">Open Rezaza</a>"), std::string::npos);
  EXPECT_NE(dhtml.find("Switching back to the Rezaza app"), std::string::npos);
  EXPECT_NE(dhtml.find("<title>vorn connected \xC2\xB7 Rezaza</title>"), std::string::npos);
}

}  // namespace
}  // namespace rezaza::vorn::testing

// The app publishing tools through `rezaza mcp-server` itself, driven by JSON lines against
// the running server (the assembled server with a sandbox subdomain), their guard answered
// by a scripted control peer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buildinfo/version.h"
#include "capability/capability.h"
#include "mcp/tools.h"
#include "mcp_test_support.h"
#include "server/assembly/server_fixture.h"
#include "tool_server_process.h"

namespace rezaza::mcp {
namespace {

using testing::json;
using testing::ToolServerProcess;

constexpr std::string_view kSession = "s1";

struct Answer {
  bool is_error = false;
  std::string text;
};

class AppToolsTest : public server::testing_assembly::ServerTest {
 protected:
  void SetUp() override {
    StartDesktop();
    if (HasFatalFailure()) return;
    port_ = address_.substr(address_.rfind(':') + 1);
  }

  // The tool server of a session in the sandbox "dev"; `changes` replace or add variables
  // ("NAME=" alone removes one).
  std::unique_ptr<ToolServerProcess> Tools(std::vector<std::string> changes = {}) {
    std::vector<std::string> env = {"REZAZA_SUBDOMAIN=dev",
                                    "REZAZA_PORT=" + port_,
                                    "REZAZA_SESSION_ID=" + std::string(kSession),
                                    "REZAZA_APPS_TOKEN=" + capability::Token(capability::kAppsScope, kSession),
                                    "REZAZA_CONTROL_URL=" + guard_.url(),
                                    "REZAZA_VORN_PROXY_TOKEN=unused"};
    for (const std::string& change : changes) {
      const std::string name = change.substr(0, change.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      if (change.size() > name.size()) env.push_back(change);
    }
    return std::make_unique<ToolServerProcess>(tool_home_.str(), env);
  }

  Answer Call(ToolServerProcess& p, std::string_view tool, const json& args) {
    p.Write(json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "tools/call"},
                 {"params", {{"name", tool}, {"arguments", args}}}}.dump() + "\n");
    json r = json::parse(p.ReadLine(), nullptr, false);
    EXPECT_TRUE(r.contains("result")) << r.dump() << p.Stderr();
    if (!r.contains("result")) return {};
    return {r["result"].value("isError", false), r["result"]["content"][0].value("text", "")};
  }
  json AppTools(ToolServerProcess& p) {
    p.Write(R"({"jsonrpc":"2.0","id":0,"method":"tools/list"})" "\n");
    json list = json::parse(p.ReadLine(), nullptr, false);
    json apps = json::object();
    for (const json& tool : list["result"]["tools"]) {
      const std::string name = tool.value("name", "");
      if (name == "deploy_app" || name == "list_deployed_apps" || name == "undeploy_app") apps[name] = tool;
    }
    return apps;
  }
  static std::string ErrorOf(const Answer& a) {
    EXPECT_TRUE(a.is_error) << a.text;
    return json::parse(a.text, nullptr, false).value("error", "(no error) " + a.text);
  }
  json Registry() { return Do({.path = "/api/apps", .bearer = APIKey()}).json["apps"]; }

  rezaza::testing::ScopedEnv subdomain_{"REZAZA_SUBDOMAIN", "dev"};
  testing::ScriptedPeer guard_{200, R"({"allowed":true})"};
  rezaza::testing::TempDir tool_home_;
  std::string port_;
  int id_ = 0;
};

TEST_F(AppToolsTest, DeployListAndUndeployThroughTheRunningServer) {
  auto p = Tools();
  const std::string suffix = "dev." + std::string(buildinfo::kAppsDomain);
  json listed = AppTools(*p);
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  EXPECT_NE(listed["deploy_app"]["description"].get<std::string>().find("{name}." + suffix + " routes to it"),
            std::string::npos);
  EXPECT_EQ(listed["deploy_app"]["inputSchema"]["required"], (json{"name", "port"}));

  // A fraction is cut to its integer part.
  Answer deployed = Call(*p, "deploy_app", {{"name", "shop"}, {"port", 4321.9}});
  ASSERT_FALSE(deployed.is_error) << deployed.text;
  const std::string url = "https://shop." + suffix;
  EXPECT_EQ(json::parse(deployed.text), (json{{"message", "App deployed! Live at " + url},
                                              {"name", "shop"},
                                              {"port", 4321},
                                              {"success", true},
                                              {"url", url}}));
  EXPECT_EQ(Registry(), (json{{{"name", "shop"}, {"port", 4321}}}));

  Answer list = Call(*p, "list_deployed_apps", json::object());
  EXPECT_FALSE(list.is_error);
  EXPECT_EQ(json::parse(list.text, nullptr, false),
            (json{{"apps", {{{"name", "shop"}, {"port", 4321}}}}, {"subdomain", "dev"}}));

  // The server's refusal comes back with its JSON.
  EXPECT_EQ(ErrorOf(Call(*p, "deploy_app", {{"name", "A_b"}, {"port", 4321}})),
            R"(Failed to register app: {"error":"invalid app name: must be lowercase alphanumeric with optional hyphens"})");
  // A name with a slash and a space is one escaped path segment: it reaches the removal
  // route as a name, which is not registered.
  EXPECT_EQ(ErrorOf(Call(*p, "undeploy_app", {{"name", "a/b c"}})), R"(Failed to remove app: {"error":"app not found"})");
  EXPECT_EQ(ErrorOf(Call(*p, "undeploy_app", json::object())), "name is required");

  Answer removed = Call(*p, "undeploy_app", {{"name", "shop"}});
  ASSERT_FALSE(removed.is_error) << removed.text;
  EXPECT_EQ(json::parse(removed.text), (json{{"message", "App 'shop' removed"}, {"success", true}}));
  EXPECT_EQ(Registry(), json::array());
}

TEST_F(AppToolsTest, RefusalsBeforeAnyRequestAndWithoutASandboxOrACapability) {
  // The local API is a peer that counts what reaches it.
  testing::ScriptedPeer api(200, R"({"apps":[],"subdomain":"dev"})");
  const std::string api_port = api.url().substr(api.url().rfind(':') + 1);
  {
    auto p = Tools({"REZAZA_PORT=" + api_port});
    for (double port : {80.0, 70000.0, 1023.0}) {
      EXPECT_EQ(ErrorOf(Call(*p, "deploy_app", {{"name", "shop"}, {"port", port}})),
                "port must be between 1024 and 65535")
          << port;
    }
    EXPECT_EQ(ErrorOf(Call(*p, "deploy_app", {{"name", "shop"}, {"port", "4321"}})),
              "port must be between 1024 and 65535");
    EXPECT_EQ(ErrorOf(Call(*p, "deploy_app", {{"port", 4321}})), "name is required");
  }
  {
    // Without a sandbox every tool refuses, and the texts say "sandbox".
    auto p = Tools({"REZAZA_SUBDOMAIN=", "REZAZA_PORT=" + api_port});
    json listed = AppTools(*p);
    EXPECT_EQ(listed["list_deployed_apps"]["description"],
              "List all deployed apps and their URLs on sandbox." + std::string(buildinfo::kAppsDomain));
    EXPECT_NE(listed["deploy_app"]["inputSchema"]["properties"]["name"]["description"].get<std::string>().find(
                  "becomes myapp.sandbox."),
              std::string::npos);
    for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
             {"deploy_app", {{"name", "shop"}, {"port", 4321}}},
             {"list_deployed_apps", json::object()},
             {"undeploy_app", {{"name", "shop"}}}}) {
      EXPECT_EQ(ErrorOf(Call(*p, tool, args)), "App deployment not available (not running in a sandbox)") << tool;
    }
  }
  EXPECT_EQ(api.requests(), 0);
  {
    auto p = Tools({"REZAZA_APPS_TOKEN="});
    EXPECT_EQ(ErrorOf(Call(*p, "deploy_app", {{"name", "shop"}, {"port", 4321}})),
              "Failed to register app: app deployment is only available from an Rezaza agent session");
  }
  {
    // A capability the server does not take: the list comes back flagged.
    auto p = Tools({"REZAZA_APPS_TOKEN=" + capability::Token(capability::kAppsScope, "another-session")});
    EXPECT_EQ(ErrorOf(Call(*p, "list_deployed_apps", json::object())),
              R"(Failed to list apps: {"error":"a session apps capability is required"})");
    EXPECT_EQ(ErrorOf(Call(*p, "deploy_app", {{"name", "shop"}, {"port", 4321}})),
              R"(Failed to register app: {"error":"a session apps capability is required"})");
  }
  EXPECT_EQ(Registry(), json::array());
}

// A local API that takes the request and never answers must not hold the tool server, which
// serves one call at a time: the call ends at the request bound as a failure of the tool, and
// the next call is served. (The bound is shortened here; it is 30 s otherwise.)
TEST(AppToolsBoundTest, AServerThatNeverAnswersEndsTheCallAtTheBound) {
  testing::ScriptedPeer silent(200, "", /*hang=*/true);
  const std::string port = silent.url().substr(silent.url().rfind(':') + 1);
  rezaza::testing::ScopedEnv subdomain("REZAZA_SUBDOMAIN", "dev");
  rezaza::testing::ScopedEnv api_port("REZAZA_PORT", port);
  rezaza::testing::ScopedEnv session("REZAZA_SESSION_ID", std::string(kSession));
  rezaza::testing::ScopedEnv token("REZAZA_APPS_TOKEN", capability::Token(capability::kAppsScope, kSession));
  SetAppsRequestTimeoutForTesting(std::chrono::milliseconds(300));
  auto server = NewMCPServer(nullptr, nullptr);
  for (int round = 1; round <= 2; ++round) {
    const testing::ToolAnswer listed = testing::CallTool(*server, "list_deployed_apps");
    EXPECT_TRUE(listed.is_error) << listed.text;
    const std::string error = listed.body.is_object() ? listed.body.value("error", "") : "";
    EXPECT_TRUE(error.starts_with("Failed to list apps: ")) << listed.text;
    EXPECT_NE(error.find("(Client.Timeout exceeded)"), std::string::npos) << listed.text;
    EXPECT_EQ(silent.requests(), round);
  }
  SetAppsRequestTimeoutForTesting(std::chrono::seconds(30));
}

}  // namespace
}  // namespace rezaza::mcp

// The registration of the agents' own tool server (its environment, the Claude and Codex
// forms) and the vorn steps of sessions, over real repositories and a stand-in connector
// manager.
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "database/repository.h"
#include "database/vorn_repository.h"
#include "engine/cli_options.h"
#include "engine/session_test_support.h"
#include "engine/session_vorn.h"
#include "vorn/loopback.h"

namespace rezaza::server::agents {
namespace {

using Access = SessionManagerTestAccess;

// The connector manager's share that sessions use, with the hook and guard it was given.
class StandInVornManager final : public VornConnectorManager {
 public:
  explicit StandInVornManager(database::VornRepository& repo) : repo_(repo) {}
  database::VornRepository& Repository() override { return repo_; }
  void SetOnChange(std::function<void()> hook) override { hook_ = std::move(hook); }
  void SetToolGuard(VornToolGuard guard) override { guard_ = std::move(guard); }

  // Public so that a test can fire the hook itself and can see whether the session manager
  // installed it or took it off; an empty function means no hook is set.
  std::function<void()> hook_;
  VornToolGuard guard_;

 private:
  database::VornRepository& repo_;
};

class OwnToolsTest : public testing::SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    repo_ = database::NewRepository(*db_, connectors::ConnectorKey(std::string(32, 'k')));
    manager_ = NewSessionManager(Config{.Model = "sonnet"}, pool(), repo_.get());
    vorn_ = std::make_shared<StandInVornManager>(repo_->Vorn);
  }
  // Tears down in reverse order of dependence: the session manager holds a raw pointer to the
  // repository, and the repository was built on the base fixture's database.
  void TearDown() override {
    manager_.reset();
    repo_.reset();
    SessionDbTest::TearDown();
  }

  // A stored session that is also live.
  std::shared_ptr<AgentSession> LiveSession() {
    // The row is stored first and the live session takes over its id, so connector settings
    // written to the database under that id apply to the live session too.
    Session record;
    record.ID = AddSession();
    record.Status = "idle";
    return Access::AddLive(*manager_, record);
  }
  // Returns the id that CreateVornConnection writes into the record. The check is an EXPECT
  // because gtest's ASSERT macros need a function returning void.
  std::int64_t AddConnection() {
    database::VornConnection c{.Host = "vorn.example", .ClientID = "client", .AccessToken = "at"};
    EXPECT_TRUE(repo_->Vorn.CreateVornConnection(c).ok());
    return c.ID;
  }
  // Stores the marker and then switches the connector on for one session. That alone does not make
  // VornEnabled true: a manager, a proxy URL and a stored connection are needed as well.
  void EnableVorn(const std::string& id) {
    RZ_ASSERT_OK(repo_->Vorn.EnsureVornConnectorMarker());
    RZ_ASSERT_OK(repo_->Connector.EnableSessionConnector(id, "vorn"));
  }

  std::unique_ptr<database::Repository> repo_;
  std::unique_ptr<SessionManager> manager_;
  std::shared_ptr<StandInVornManager> vorn_;
};

constexpr std::string_view kProxyURL = "http://127.0.0.1:7301/internal/vorn/mcp";

TEST_F(OwnToolsTest, ToolServerEnvironmentFollowsTheRunningServers) {
  const std::string id = "6a1f0f4e-8d1b-4d25-9a8e-0c1d2e3f4a5b";
  struct Case {
    std::string name, proxy, control;
    std::map<std::string, std::string> extra;  // beyond REZAZA_SESSION_ID and REZAZA_APPS_TOKEN
  };
  // One token serves both routes. It depends on the session id, and the same value is expected
  // whether the proxy, the control endpoints or both are running.
  const std::string token = vorn::ProxyToken(id);
  const Case cases[] = {
      {"neither", "", "", {}},
      {"vorn proxy",
       std::string(kProxyURL),
       "",
       {{"REZAZA_VORN_PROXY_URL", std::string(kProxyURL)},
        {"REZAZA_VORN_PROXY_TOKEN", token},
        {"REZAZA_CONTROL_URL", "http://127.0.0.1:7301"}}},
      {"control endpoints", "", "http://127.0.0.1:4567",
       {{"REZAZA_CONTROL_URL", "http://127.0.0.1:4567"}, {"REZAZA_VORN_PROXY_TOKEN", token}}},
      {"both: the proxy's own control URL wins",
       std::string(kProxyURL),
       "http://127.0.0.1:4567",
       {{"REZAZA_VORN_PROXY_URL", std::string(kProxyURL)},
        {"REZAZA_VORN_PROXY_TOKEN", token},
        {"REZAZA_CONTROL_URL", "http://127.0.0.1:7301"}}},
  };
  // All cases share one manager, so each pass sets both the proxy and the control URL, empty
  // values included; otherwise a setting from the previous case would leak into the next.
  for (const auto& c : cases) {
    manager_->SetVorn(c.proxy.empty() ? nullptr : vorn_, c.proxy);
    manager_->SetControlURL(c.control);
    std::map<std::string, std::string> want = {{"REZAZA_SESSION_ID", id},
                                               {"REZAZA_APPS_TOKEN", capability::Token(capability::kAppsScope, id)}};
    // The whole map is compared below, so a variable too many fails the case just as a missing one
    // does. The insert does not overwrite, which is why extra lists only names other than the two
    // base ones.
    want.insert(c.extra.begin(), c.extra.end());
    auto env = Access::ToolsEnv(*manager_, id);
    ASSERT_TRUE(env) << c.name;
    EXPECT_EQ(*env, want) << c.name;

    // The Claude CLI's registration carries exactly that environment.
    const base::json::Value config = Access::ClaudeRegistration(*manager_, id);
    base::json::Value want_env = base::json::Value::object();
    for (const auto& [k, v] : want) want_env[k] = v;
    // In this brace form a list of pairs that start with a string becomes a JSON object, while
    // {"mcp-server"} becomes an array of one element.
    const base::json::Value want_config = {
        {"mcpServers",
         {{"rezaza-tools", {{"args", {"mcp-server"}}, {"command", OwnExecutablePath()}, {"env", want_env}}}}}};
    EXPECT_EQ(base::json::Dump(config), base::json::Dump(want_config)) << c.name;
  }
}

TEST_F(OwnToolsTest, RegistrationsOfTheNilSessionAndTheCodexForm) {
  // The nil session yields an empty optional, not an empty map, and the Claude form then leaves
  // out the env member altogether.
  EXPECT_FALSE(Access::ToolsEnv(*manager_, std::string(kNilSessionID)));
  EXPECT_EQ(base::json::Dump(Access::ClaudeRegistration(*manager_, std::string(kNilSessionID))),
            base::json::Dump(base::json::Value{
                {"mcpServers", {{"rezaza-tools", {{"args", {"mcp-server"}}, {"command", OwnExecutablePath()}}}}}}))
      << "no env member without variables";

  auto s = LiveSession();
  const std::string apps = capability::Token(capability::kAppsScope, s->ID);
  // Compared as text, so the order of members counts: command, args, env. Doubled braces are fmt's
  // escape for literal ones, and the path goes through Dump to be quoted and escaped as JSON. No
  // proxy or control variables appear because neither was set on this manager.
  EXPECT_EQ(base::json::Dump(Access::CodexRegistration(*manager_, *s)),
            fmt::format(R"({{"mcp_servers":{{"rezaza-tools":{{"command":{},"args":["mcp-server"],"env":{{)"
                        R"("REZAZA_APPS_TOKEN":"{}","REZAZA_SESSION_ID":"{}"}}}}}}}})",
                        base::json::Dump(base::json::Value(OwnExecutablePath())), apps, s->ID));
}

TEST_F(OwnToolsTest, VornNeedsManagerProxyConnectionAndTheSessionsConnector) {
  // The two sessions differ only in the connector, so a different answer for them can come only
  // from the per-session setting.
  auto on = LiveSession();
  auto off = LiveSession();
  EnableVorn(on->ID);
  EXPECT_FALSE(Access::VornEnabled(*manager_, on->ID)) << "no manager attached";
  EXPECT_FALSE(Access::SkipLegacyVornEnv(*manager_, "vorn")) << "no connection stored";

  manager_->SetVorn(vorn_, std::string(kProxyURL));
  EXPECT_FALSE(Access::VornEnabled(*manager_, on->ID)) << "no connection stored";
  AddConnection();
  EXPECT_TRUE(Access::VornEnabled(*manager_, on->ID));
  EXPECT_FALSE(Access::VornEnabled(*manager_, off->ID));
  // This check takes a connector slug and no session: one stored connection turns it true for
  // "vorn" and leaves other slugs such as "github" alone.
  EXPECT_TRUE(Access::SkipLegacyVornEnv(*manager_, "vorn"));
  EXPECT_FALSE(Access::SkipLegacyVornEnv(*manager_, "github"));

  struct Case {
    std::string prompt, want;
  };
  const std::string hint(kVornHint);
  // Three shapes of prompt: text gets a blank line and then the hint, a prompt of white space
  // alone is replaced by the hint, and a prompt that already carries the hint stays as it is, so
  // applying it twice adds nothing.
  for (const auto& c : {Case{"be brief", "be brief\n\n" + hint}, Case{"  \n", hint},
                        Case{"be brief\n\n" + hint, "be brief\n\n" + hint}}) {
    EXPECT_EQ(Access::WithVornHint(*manager_, c.prompt, on->ID), c.want) << c.prompt;
  }
  EXPECT_EQ(Access::WithVornHint(*manager_, "be brief", off->ID), "be brief");

  // Without the loopback server no session uses vorn, though the legacy key stays out.
  manager_->SetVorn(vorn_, "");
  EXPECT_FALSE(Access::VornEnabled(*manager_, on->ID));
  EXPECT_EQ(Access::WithVornHint(*manager_, "be brief", on->ID), "be brief");
  EXPECT_TRUE(Access::SkipLegacyVornEnv(*manager_, "vorn"));
  // Nor without a manager; the legacy key is then counted in the process's own store.
  manager_->SetVorn(nullptr, std::string(kProxyURL));
  EXPECT_FALSE(Access::VornEnabled(*manager_, on->ID));
  EXPECT_TRUE(Access::SkipLegacyVornEnv(*manager_, "vorn"));
}

TEST_F(OwnToolsTest, BindingAtCreationNeedsAStoredConnection) {
  manager_->SetVorn(vorn_, std::string(kProxyURL));
  RZ_ASSERT_OK(repo_->Vorn.EnsureVornConnectorMarker());
  const std::int64_t known = AddConnection();
  struct Case {
    std::string name;
    std::optional<std::int64_t> connection;
    std::int64_t bound;
  };
  // Id 0 counts as no request, and an id that is not stored (known + 100) is dropped without a
  // binding. In both cases the session itself remains, with 0 read back as its binding.
  for (const auto& c : {Case{"none requested", std::nullopt, 0}, Case{"id 0", 0, 0},
                        Case{"unknown connection", known + 100, 0}, Case{"stored connection", known, known}}) {
    const std::string id = AddSession();
    Access::BindVornAtCreate(*manager_, id, c.connection);
    RZ_ASSERT_OK_AND_ASSIGN(auto bound, repo_->Vorn.GetVornSessionBinding(id));
    EXPECT_EQ(bound, c.bound) << c.name;
    // EnableVorn is not called here, so the connector can be on only because BindVornAtCreate
    // enabled it together with the binding.
    RZ_ASSERT_OK_AND_ASSIGN(bool enabled, repo_->Vorn.SessionHasConnectorEnabled(id, "vorn"));
    EXPECT_EQ(enabled, c.bound != 0) << c.name;
  }
}

TEST_F(OwnToolsTest, ChangeHookMarksOnlySessionsWithVornAndGuardIsInstalled) {
  int guarded = 0;
  manager_->SetVorn(vorn_, std::string(kProxyURL), [&](const base::ContextPtr&, std::string_view session,
                                                        std::string_view tool, std::string_view) {
    ++guarded;
    return VornToolDecision{.allowed = tool != "vorn_delete_app", .message = std::string(session)};
  });
  ASSERT_TRUE(vorn_->hook_);
  ASSERT_TRUE(vorn_->guard_);
  // Calling the stored guard must reach the function given to SetVorn: the tool named here is
  // refused and the counter goes from 0 to 1.
  EXPECT_FALSE(vorn_->guard_(base::Background(), "s", "vorn_delete_app", "{}").allowed);
  EXPECT_EQ(guarded, 1);

  auto with = LiveSession();
  auto without = LiveSession();
  EnableVorn(with->ID);
  EnableVorn(AddSession());  // stored, not live: ignored
  // The flags are read as soon as the hook returns, so the marking has to be finished within the
  // call.
  vorn_->hook_();
  EXPECT_TRUE(with->claude_tools_stale.load());
  EXPECT_TRUE(with->direct_tools_stale.load());
  EXPECT_FALSE(without->claude_tools_stale.load());
  EXPECT_FALSE(without->direct_tools_stale.load());

  // A closed manager takes its hook off the connector manager, which may live on.
  manager_->Close();
  EXPECT_FALSE(vorn_->hook_);
}

TEST_F(OwnToolsTest, SealedExtraConfigIsOpenedIntoTheAgentsEnvironment) {
  const connectors::ConnectorKey key(std::string(32, 'k'));
  manager_->SetConnectorEncryptionKey(key);
  struct Case {
    std::string name;
    bool sealed;
  };
  // The API key is encrypted in both cases; only the extra config varies. Plain JSON must still be
  // read, since a row may hold it unencrypted.
  for (const Case& c : {Case{"sealed", true}, Case{"stored in clear before sealing", false}}) {
    const std::string extra = R"({"domain":"acme.vorn.example"})";
    database::UserConnection conn{.ConnectorSlug = "vorn",
                                  .APIKey = key.Encrypt("vk-legacy-0123456789").value(),
                                  .ExtraConfig = c.sealed ? key.Encrypt(extra).value() : extra,
                                  .Status = "active"};
    RZ_ASSERT_OK(repo_->Connector.SaveConnection(conn));
    const std::string id = AddSession();
    // Only a UserConnection is stored, no vorn connection, so this is the state in which
    // SkipLegacyVornEnv is false for "vorn" and the legacy key belongs in the environment.
    RZ_ASSERT_OK(repo_->Connector.EnableSessionConnector(id, "vorn"));
    sdk::claude::types::ClaudeAgentOptions o;
    Access::InjectConnectorCredentials(*manager_, o, id);
    // The domain is expected under two variable names, both filled from the single "domain" member
    // of the extra config.
    EXPECT_EQ(o.Env["VORN_DOMAIN"], "acme.vorn.example") << c.name;
    EXPECT_EQ(o.Env["VORNEX_DOMAIN"], "acme.vorn.example") << c.name;
    EXPECT_EQ(o.Env["VORNEX_API_KEY"], "vk-legacy-0123456789") << c.name;
  }
}

}  // namespace
}  // namespace rezaza::server::agents

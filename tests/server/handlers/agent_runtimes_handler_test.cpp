// The agent CLI runtimes routes over loopback HTTP, behind the program's request
// authentication, over fake `claude` and `codex` scripts in a folder that stands for the PATH.
#include "server/handlers/agent_runtimes_handler.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "agentruntime/cli_env.h"
#include "base/files.h"
#include "knowledge_fixture.h"

namespace rezaza::server::handlers {
namespace {

using testing_knowledge::KnowledgeCaller;
using testing_knowledge::json;
using testing_knowledge::KnowledgeServerTest;
using testing_knowledge::Reply;

// Printed by the fake `claude` on a line of its own. It sits inside single quotes in the script,
// so the shell leaves its `?` and `=` alone.
constexpr std::string_view kAuthURL = "https://login.example/authorize?x=1";

// Adds the runtimes routes to the knowledge fixture. The handler works on a real detector and a
// real login manager; what is faked is the folder searched for programs. A runtime therefore
// counts as installed exactly when a test has written an executable script of that name into
// `bin_`.
class AgentRuntimesRoutesTest : public KnowledgeServerTest {
 protected:
  // The lambda reads `runtimes_` when it runs, not when it is stored, so the handler may still be
  // null here. It must exist by the time the routes are registered, which is why StartAs builds it
  // before calling Start.
  void SetUp() override {
    KnowledgeServerTest::SetUp();
    extra_routes_ = [this](platform::http::RouteGroup& api) { RegisterAgentRuntimes(api, *runtimes_); };
  }
  // The routes were registered with a reference to `*runtimes_`, so the handler is released after
  // the base fixture has been torn down, not before.
  void TearDown() override {
    KnowledgeServerTest::TearDown();
    runtimes_.reset();
  }

  std::string Bin(const std::string& name) const { return (bin_.path() / name).string(); }
  // The execute bits matter: `look_path` in StartAs tests X_OK, and a script without them would be
  // reported as "not found".
  void Script(const std::string& name, const std::string& body) {
    auto path = bin_.Write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  // A signed-in claude whose account shows as a masked e-mail address; each version probe is
  // counted. `auth login` prints the sign-in address and waits for a code.
  void SignedInClaude() {
    // Each `--version` call appends one line to the `probes` file, which Probes counts. `auth
    // login` stops at `read code`, so the login stays open until a line arrives or its input
    // closes; `auth` with another second word prints the signed-in status as JSON.
    Script("claude", "case \"$1\" in\n"
                     "  --version) echo x >> '" + Bin("probes") + "'; echo '2.1.0 (Claude Code)' ;;\n"
                     "  auth) if [ \"$2\" = login ]; then\n"
                     "      echo 'Opening browser to sign in…'; echo '" + std::string(kAuthURL) + "'\n"
                     "      printf 'Paste code here if prompted > '; read code; exit 0\n"
                     "    fi\n"
                     "    echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"email\":\"ann@example.com\"}' ;;\n"
                     "esac\n");
  }
  // One newline stands for one version probe. The file does not exist until the first probe has
  // run, and that reads as 0.
  int Probes() const {
    auto text = base::ReadFile(Bin("probes"));
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  }

  // The handler is built on the first call and kept by later ones, so a second start for another
  // caller sees the same detector cache and the same logins. The five-minute lifetime is far
  // longer than a test, so a higher probe count comes from a refresh and not from expiry.
  void StartAs(KnowledgeCaller caller) {
    if (!runtimes_) {
      auto detector = std::make_shared<agentruntime::Detector>(agentruntime::DetectorOptions{
          .runner = std::make_shared<agentruntime::ExecRunner>(),
          .look_path = [this](const std::string& name) -> base::Result<std::string> {
            // Looks in `bin_` alone, so a CLI installed on the developer's machine cannot change a
            // result. With no `codex` script written, the lookup fails and the runtime is listed
            // as not installed.
            std::string p = Bin(name);
            if (::access(p.c_str(), X_OK) == 0) return p;
            return base::Error("not found");
          },
          .is_file = [](const std::string& p) { return agentruntime::IsFile(p); },
          .home = [this] { return home_.path().string(); },
          .ttl = std::chrono::minutes(5),
      });
      // Handler and login manager share one detector, so both judge a runtime by the same cached
      // state.
      runtimes_ = std::make_unique<AgentRuntimesHandler>(detector, agentruntime::NewLoginManager(detector, {}));
    }
    Start(caller);
  }

  rezaza::testing::TempDir bin_;
  std::unique_ptr<AgentRuntimesHandler> runtimes_;
};

TEST_F(AgentRuntimesRoutesTest, ListIsCachedUnlessRefreshIsExactlyOne) {
  SignedInClaude();
  StartAs(KnowledgeCaller::kUser);
  Reply first = Do("GET", "/api/agent/runtimes");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(first.json_body["runtimes"].size(), 2u);
  EXPECT_EQ(first.json_body["runtimes"][0]["id"], "claude");
  EXPECT_EQ(first.json_body["runtimes"][1]["id"], "codex");
  EXPECT_EQ(first.json_body["runtimes"][1]["installed"], false);
  EXPECT_EQ(first.json_body["logins"], json::object());
  // One probe and not two: `codex` has no script that could be run.
  EXPECT_EQ(Probes(), 1);
  // The value is compared as text, so `true` is answered from the cache and the count stays at 1;
  // the later `refresh=1` raises it to 2.
  EXPECT_EQ(Do("GET", "/api/agent/runtimes?refresh=true").status, 200);
  EXPECT_EQ(Probes(), 1) << "only refresh=1 runs the probes again";
  EXPECT_EQ(Do("GET", "/api/agent/runtimes?refresh=1").status, 200);
  EXPECT_EQ(Probes(), 2);
}

TEST_F(AgentRuntimesRoutesTest, AccountAndLoginsOnlyForASignedInPerson) {
  SignedInClaude();
  StartAs(KnowledgeCaller::kUser);
  // The login is started before the list is read, so that `logins` has an entry which the API key
  // caller can then be denied.
  Reply started = Do("POST", "/api/agent/runtimes/claude/login");  // no body: a browser login
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json_body["flow"]["mode"], "browser");
  EXPECT_EQ(started.json_body["flow"]["runtime"], "claude");

  Reply user = Do("GET", "/api/agent/runtimes");
  ASSERT_EQ(user.status, 200) << user.body;
  EXPECT_TRUE(user.json_body["runtimes"][0]["auth"].contains("account")) << user.body;
  EXPECT_EQ(user.json_body["logins"]["claude"]["id"], started.json_body["flow"]["id"]);
  EXPECT_EQ(user.json_body["any_ready"], true);

  // Same server and same cache, other credentials: the reply still succeeds, but without the
  // account and with an empty `logins` object.
  Reply key = DoAs(KnowledgeCaller::kAPIKey, "GET", "/api/agent/runtimes");
  ASSERT_EQ(key.status, 200) << key.body;
  EXPECT_FALSE(key.json_body["runtimes"][0]["auth"].contains("account")) << key.body;
  EXPECT_EQ(key.json_body["logins"], json::object());
  // The detector's cache keeps the account for the next signed-in caller.
  EXPECT_TRUE(Do("GET", "/api/agent/runtimes").json_body["runtimes"][0]["auth"].contains("account"));

  Reply cancelled = Do("POST", "/api/agent/runtimes/claude/login/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.json_body["flow"]["state"], "cancelled");
}

TEST_F(AgentRuntimesRoutesTest, LoginRoutesAnswerTheirErrors) {
  SignedInClaude();  // and no codex anywhere
  StartAs(KnowledgeCaller::kUser);
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // No row starts a login, so the rows do not depend on each other. They also show the order of
  // the checks: the code with a line break gets 400 for its form, while the well-formed "abcd"
  // gets as far as the missing login and gets 409. An empty body is an error for `login/code`,
  // although `login` accepts it.
  const std::vector<Case> cases = {
      {"POST", "/api/agent/runtimes/other/login", "", 404, "unknown runtime"},
      {"GET", "/api/agent/runtimes/other/login", "", 404, "unknown runtime"},
      {"POST", "/api/agent/runtimes/claude/login", R"({"mode":"device"})", 400, "unsupported login mode"},
      {"POST", "/api/agent/runtimes/claude/login", "{not json", 400, "invalid request body"},
      {"POST", "/api/agent/runtimes/codex/login", "", 409, "the CLI is not installed"},
      {"GET", "/api/agent/runtimes/claude/login", "", 404, "no login in progress"},
      {"POST", "/api/agent/runtimes/claude/login/cancel", "", 404, "no login in progress"},
      {"POST", "/api/agent/runtimes/claude/login/code", "", 400, "invalid request body"},
      {"POST", "/api/agent/runtimes/claude/login/code", R"({"code":"ab\ncd"})", 400, "invalid code"},
      {"POST", "/api/agent/runtimes/claude/login/code", R"({"code":"abcd"})", 409, "no login in progress"},
  };
  for (const Case& k : cases) {
    Reply r = Do(k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << " " << k.body << ": " << r.body;
    EXPECT_EQ(r.json_body.value("error", ""), k.error) << k.method << " " << k.path << " " << k.body;
  }
}

TEST_F(AgentRuntimesRoutesTest, ACodeReachesTheWaitingLogin) {
  SignedInClaude();
  StartAs(KnowledgeCaller::kAuthOff);  // sign-in off: the login routes run (with a warning)
  ASSERT_EQ(Do("POST", "/api/agent/runtimes/claude/login", R"({"mode":"console"})").status, 200);
  // The prompt for a code may follow the address a moment later.
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] { return Do("GET", "/api/agent/runtimes/claude/login").json_body["flow"].value("accepts_code", false); }));
  // Spaces around the code do not make it invalid, unlike the line break inside a code in the
  // error table.
  Reply sent = Do("POST", "/api/agent/runtimes/claude/login/code", R"({"code":"  the-code  "})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json_body["flow"]["mode"], "console");
}

}  // namespace
}  // namespace rezaza::server::handlers

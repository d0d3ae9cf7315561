// The control client and the tool guard against the real control server (a scripted guard
// behind it) and against scripted loopback peers for the answers it cannot give.
#include "mcp/control_client.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "mcp_test_support.h"
#include "automation/control_endpoints.h"
#include "automation/handover.h"
#include "engine/session_manager.h"
#include "vorn/loopback.h"

namespace rezaza::mcp {
namespace {

using namespace std::chrono_literals;
using testing::json;

// Drives the tool guard and the control client's Post from the agent's side and compares the exact
// words an agent would get back. The fixture puts a real control server over a scripted guard that
// records each question, so a test can check both the answer and whether a question was asked at
// all. The peer tests swap that server for one with a fixed answer, a closed port or a peer that
// stays silent. The last test covers building a client from environment variables. A guard result
// is flattened to one string here: no result means the tool may run, otherwise the text under the
// error key is returned.
std::string ErrorText(const std::optional<CallToolResult>& r) {
  if (!r) return "(allowed)";
  EXPECT_TRUE(r->IsError);
  return json::parse(r->Content.at(0).Text).value("error", "(no error key)");
}

// Each layer is built from the one before it: manager, handovers, endpoints, server. TearDown
// therefore releases them in the opposite order, and the database of the base class goes last.
class ControlClientTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    manager_ = server::agents::NewSessionManager(server::agents::Config{.Model = "sonnet"}, db_->GetDB(), repo_.get());
    handovers_ = std::make_unique<server::agents::Handovers>(*manager_, repo_->Handover, nullptr);
    endpoints_ = std::make_unique<server::agents::ControlEndpoints>(
        *handovers_, [this](const base::ContextPtr&, std::string_view tool, const base::json::Value& args,
                            std::string_view session) {
          // The guard is called while the server handles a request, and the test thread reads the
          // same list through Seen(), so both take the lock.
          std::lock_guard lock(mu_);
          seen_.push_back(std::string(tool) + " " + base::json::Dump(args) + " " + std::string(session));
          // A refusal with an empty message, to show that the guard goes by the flag and not by
          // whether there is text.
          if (tool == "gpu_resume") return server::agents::ToolGuardResult{false, ""};
          // Only gpu_launch is refused here with a reason; deploy_app, for example, gives {true,
          // ""}.
          return server::agents::ToolGuardResult{tool != "gpu_launch", tool == "gpu_launch" ? "not today" : ""};
        });
    server_ = std::make_unique<server::agents::ControlServer>(*endpoints_);
    RZ_ASSERT_OK(server_->Start());
  }
  void TearDown() override {
    server_.reset();
    endpoints_.reset();
    handovers_.reset();
    manager_.reset();
    StoreTest::TearDown();
  }
  // An empty token means the genuine one for session_. Passing another keeps the session id but
  // breaks the match between the two, which is how a forged caller is made.
  ControlClient Client(std::string token = "") {
    return ControlClient(session_, server_->BaseURL(), token.empty() ? vorn::ProxyToken(session_) : token);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // A fresh id for each test. The fixture stores no session under it; the tests need just the id
  // and a token derived from it.
  const std::string session_ = base::NewUUID();
  std::unique_ptr<server::agents::SessionManager> manager_;
  std::unique_ptr<server::agents::Handovers> handovers_;
  std::unique_ptr<server::agents::ControlEndpoints> endpoints_;
  std::unique_ptr<server::agents::ControlServer> server_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(ControlClientTest, TheGuardAsksTheApplicationForMarkedToolsOnly) {
  ControlClient client = Client();
  const base::json::Value args = {{"tier", "pro"}};
  struct Case {
    std::string tool;
    std::string want;
  };
  // The order of the cases matters, because the recorded questions are compared as a list further
  // down.
  for (const Case& c : {Case{"gpu_launch", "not today"},
                        Case{"gpu_resume", ""},  // refused without a message
                        Case{"deploy_app", "(allowed)"},
                        Case{"gpu_stop", "(allowed)"}}) {
    EXPECT_EQ(ErrorText(GuardTool(&client, base::Background(), c.tool, args)), c.want) << c.tool;
  }
  // Unmarked tools pass without a request.
  EXPECT_EQ(ErrorText(GuardTool(&client, base::Background(), "invoke_skill", args)), "(allowed)");
  EXPECT_EQ(ErrorText(GuardTool(&client, base::Background(), "Bash", args)), "(allowed)");
  // Both sides use the same Dump, so the check does not depend on how the JSON is spaced.
  const std::string dumped = base::json::Dump(args);
  // Exactly four entries: the two allowed marked tools were asked about as well, and invoke_skill
  // and Bash left no trace.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"gpu_launch " + dumped + " " + session_, "gpu_resume " + dumped + " " + session_,
                                              "deploy_app " + dumped + " " + session_, "gpu_stop " + dumped + " " + session_}));
  // A call without arguments sends an empty object.
  (void)GuardTool(&client, base::Background(), "gpu_stop", base::json::Value());
  EXPECT_EQ(Seen().back(), "gpu_stop {} " + session_);
}

TEST_F(ControlClientTest, TheServersRefusalsReachTheAgentInItsWords) {
  // The token belongs to a different random id than the one the client presents, so the server
  // answers 401.
  ControlClient forged = Client(vorn::ProxyToken(base::NewUUID()));
  auto st = forged.Post(base::Background(), kToolGuardPath, {{"tool", "gpu_launch"}}, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid session credentials");
  // The HTTP status travels as a detail on the error, apart from the message, so callers can tell
  // a 401 from other failures without reading text.
  ASSERT_NE(base::FindDetail<ControlErrorDetail>(st.error()), nullptr);
  EXPECT_EQ(base::FindDetail<ControlErrorDetail>(st.error())->status, 401);
  // A failed question is not the same as a refusal: gpu_launch stays blocked, and the cause is put
  // in brackets after a fixed sentence. A real refusal such as "not today" is passed on without
  // that sentence.
  EXPECT_EQ(ErrorText(GuardTool(&forged, base::Background(), "gpu_launch", {})),
            "gpu_launch was not run: could not get the user's approval (invalid session credentials)");

  ControlClient client = Client();
  // The token is valid this time, so the request gets past the credentials and fails on the path.
  st = client.Post(base::Background(), "/internal/rezaza/nowhere", base::json::Value::object(), nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unknown endpoint");
  base::json::Value answer;
  // The body names a random session while the credentials are for session_; the server compares
  // the two and refuses.
  st = client.Post(base::Background(), kHandoverCreatePath, {{"session_id", base::NewUUID()}}, &answer);
  EXPECT_EQ(st.error().message(), "an agent can only create a handover of its own session");
}

TEST(ControlClientPeerTest, AnswersItCannotUse) {
  const std::string session = base::NewUUID();
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" for success
  };
  // An error status gives the body's error text if that is a string; an empty body, HTML or a
  // number such as 7 falls back to the status line. With status 200 the body must parse as JSON
  // when the caller wants an answer.
  for (const Case& c : {Case{500, R"({"error":"boom"})", "boom"},
                        Case{502, "", "Rezaza server returned HTTP 502"},
                        Case{403, "<html>no</html>", "Rezaza server returned HTTP 403"},
                        Case{500, R"({"error":7})", "Rezaza server returned HTTP 500"},
                        Case{200, "not json", "invalid response from the Rezaza server"},
                        // 20 MiB: only 16 MiB are read, which end inside the string.
                        Case{200, "{\"a\":\"" + std::string(20 << 20, 'x') + "\"}", "invalid response from the Rezaza server"},
                        Case{200, R"({"ok":true})", ""}}) {
    // A new peer for each case, since status and body are fixed at construction. It does not check
    // the token, so "t" will do.
    testing::ScriptedPeer peer(c.status, c.body);
    ControlClient client(session, peer.url(), "t");
    base::json::Value answer;
    auto st = client.Post(base::Background(), kToolGuardPath, base::json::Value::object(), &answer);
    // The body is cut to 30 characters so that a failure of the 20 MiB case does not flood the
    // test output.
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want) << c.status << " " << c.body.substr(0, 30);
  }
}

TEST(ControlClientPeerTest, AClosedPortRefusesConfirmedToolsAndPassesEffectOnlyOnes) {
  std::string url;
  {
    // The peer lives just long enough to get a port. At the closing brace it is destroyed, and the
    // URL then points to a port with no listener.
    testing::ScriptedPeer gone(200, "{}");
    url = gone.url();
  }
  ControlClient client(base::NewUUID(), url, "t");
  auto st = client.Post(base::Background(), kToolGuardPath, base::json::Value::object(), nullptr);
  ASSERT_FALSE(st.ok());
  // Only the prefix is compared, because the rest is the transport's own wording.
  EXPECT_TRUE(st.error().message().starts_with("Rezaza server unreachable: ")) << st.error().message();
  const std::string refused = ErrorText(GuardTool(&client, base::Background(), "gpu_launch", {}));
  EXPECT_TRUE(refused.starts_with("gpu_launch was not run: could not get the user's approval (Rezaza server unreachable: "))
      << refused;
  // Stopping must still work when the application is gone, so an unreachable server lets gpu_stop
  // through while gpu_launch is refused.
  EXPECT_EQ(ErrorText(GuardTool(&client, base::Background(), "gpu_stop", {})), "(allowed)");
}

TEST(ControlClientPeerTest, APostToAPeerThatNeverAnswersEndsWithItsContext) {
  testing::ScriptedPeer never(200, "", /*hang=*/true);
  ControlClient client(base::NewUUID(), never.url(), "t");
  // The peer reads the request and stays silent, so this deadline is what ends the call.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto st = client.Post(ctx, kToolGuardPath, base::json::Value::object(), nullptr);
  // Ten times the deadline: wide enough for a slow machine, yet it still catches a client that
  // ignores its context.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("Rezaza server unreachable: ")) << st.error().message();
}

TEST(ControlClientEnvTest, OnlyAnHttpLoopbackAddressWithAllThreeVariables) {
  const std::string session = base::NewUUID();
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> token;
    std::string want_base;  // "" for no client
  };
  for (const Case& c : {Case{"http://127.0.0.1:4100", "t", "http://127.0.0.1:4100"},
                        Case{"http://127.0.0.1:4100///", "t", "http://127.0.0.1:4100"},
                        Case{"http://[::1]:4100/", "t", "http://[::1]:4100"},
                        Case{"HTTP://127.0.0.9:1", "t", "HTTP://127.0.0.9:1"},
                        Case{"http://localhost:4100", "t", ""},
                        Case{"https://127.0.0.1:4100", "t", ""},
                        Case{"http://10.0.0.1:4100", "t", ""},
                        Case{"http://127.0.0.1.example.com:1", "t", ""},
                        Case{"127.0.0.1:4100", "t", ""},
                        Case{"http://127.0.0.1:4100", std::nullopt, ""},
                        Case{"http://127.0.0.1:4100", "", ""},
                        Case{std::nullopt, "t", ""}}) {
    rezaza::testing::ScopedEnv id("REZAZA_SESSION_ID", session);
    rezaza::testing::ScopedEnv url("REZAZA_CONTROL_URL", c.url);
    rezaza::testing::ScopedEnv token("REZAZA_VORN_PROXY_TOKEN", c.token);
    auto client = NewControlClientFromEnv();
    // A missing client is compared as "", the value the table uses for a refusal.
    EXPECT_EQ(client ? client->base_url() : "", c.want_base) << c.url.value_or("(unset)");
    if (client) {
      EXPECT_EQ(client->session_id(), session);
    }
  }
  // The table keeps the session id set throughout, so its absence is tested here. The URL and
  // token are those of the first case, which did give a client, so the null below can come only
  // from the id.
  rezaza::testing::ScopedEnv id("REZAZA_SESSION_ID", std::nullopt);
  rezaza::testing::ScopedEnv url("REZAZA_CONTROL_URL", "http://127.0.0.1:4100");
  rezaza::testing::ScopedEnv token("REZAZA_VORN_PROXY_TOKEN", "t");
  EXPECT_EQ(NewControlClientFromEnv(), nullptr);
}

}  // namespace
}  // namespace rezaza::mcp

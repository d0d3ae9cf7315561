// The control endpoints of the agents' own tools, over loopback HTTP on their own server,
// with a real database file behind the handovers.
#include "automation/control_endpoints.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentsocket/socket_test_fixture.h"
#include "automation/agent_automation.h"
#include "automation/handover.h"
#include "engine/session_engine.h"
#include "platform/server_fixture.h"
#include "vorn/loopback.h"

namespace rezaza::server::agents {
namespace {

using nlohmann::json;

// Keeps the body both parsed and raw, because some tests check the exact bytes, including the
// final line break.
struct Reply {
  int status = 0;
  json body;
  std::string raw;
  std::string content_type, cache_control;
};

// Sends real HTTP requests to the control server with a stored session as the caller. The tool
// guard is replaced by a function that notes its arguments and refuses only "gpu_launch".
class ControlEndpointsTest : public testing::AgentSocketTest {
 protected:
  void SetUp() override {
    AgentSocketTest::SetUp();
    manager_ = NewSessionManager(Config{.Model = "sonnet"}, pool(), repo_.get(), &key_);
    // No function for sending prompts is given, so nothing in these tests can start a turn through
    // the handovers.
    handovers_ = std::make_unique<Handovers>(*manager_, repo_->Handover, nullptr);
    endpoints_ = std::make_unique<ControlEndpoints>(
        *handovers_, [this](const base::ContextPtr&, std::string_view tool, const base::json::Value& args,
                            std::string_view session) {
          // The guard is called while the server handles a request, not on the test's own thread,
          // so the noted text is shared under the mutex.
          std::lock_guard lock(mu_);
          guarded_ = std::string(tool) + " " + base::json::Dump(args) + " " + std::string(session);
          return ToolGuardResult{tool != "gpu_launch", tool == "gpu_launch" ? "denied" : ""};
        });
    server_ = std::make_unique<ControlServer>(*endpoints_);
    RZ_ASSERT_OK(server_->Start());
    // More messages than the 500 that a handover carries, so that the create test can see the cap.
    caller_ = StoredSession(520);
  }
  // Goes from user to used: the server refers to the endpoints, these to the handovers, and those
  // to the manager. The base class comes last, since the manager works on its pool and repository.
  void TearDown() override {
    server_.reset();
    endpoints_.reset();
    handovers_.reset();
    manager_.reset();
    AgentSocketTest::TearDown();
  }


  // One request with the caller's credentials unless `headers` replaces them.
  Reply Post(std::string_view path, std::string body, std::string headers = "", std::string method = "POST") {
    // Empty headers mean the caller's valid credentials. A test that wants none must therefore
    // pass some unrelated header, such as "X-Nothing: 1".
    if (headers.empty()) {
      headers = "X-Rezaza-Session-Id: " + caller_ + "\r\nAuthorization: Bearer " + vorn::ProxyToken(caller_) + "\r\n";
    }
    const std::string base = server_->BaseURL();
    const std::string host = base.substr(std::string("http://").size());
    platform::testing::RawClient client(host);
    EXPECT_TRUE(client.Send(method + " " + std::string(path) + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
                            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
    auto res = client.ReadResponse();
    Reply r;
    r.status = res.status;
    r.raw = res.body;
    // Parsing without exceptions turns a reply that is no JSON into a discarded value, so the
    // comparison in the test fails instead of the test being thrown out of.
    r.body = json::parse(res.body, nullptr, false);
    r.content_type = std::string(res.headers.Get("Content-Type"));
    r.cache_control = std::string(res.headers.Get("Cache-Control"));
    return r;
  }
  // The scheme includes its trailing space, so a test can change its spelling without touching the
  // rest.
  static std::string Cred(const std::string& id, const std::string& token, const std::string& scheme = "Bearer ") {
    return "X-Rezaza-Session-Id: " + id + "\r\nAuthorization: " + scheme + token + "\r\n";
  }

  std::unique_ptr<SessionManager> manager_;
  std::unique_ptr<Handovers> handovers_;
  std::unique_ptr<ControlEndpoints> endpoints_;
  std::unique_ptr<ControlServer> server_;
  std::string caller_;
  std::mutex mu_;
  std::string guarded_;
};

// The cases also show which check wins. A GET without credentials gets 405, so the method comes
// before the credentials; a wrong token with an empty object gets 401 and not the 400 for the
// missing tool.
TEST_F(ControlEndpointsTest, ChecksInOrder) {
  // A well-formed id of another session, so that the handover case is refused for its ownership
  // and not for its form, as "abc" is.
  const std::string other = base::NewUUID();
  const std::string good = Cred(caller_, vorn::ProxyToken(caller_));
  struct Case {
    std::string method, path, headers, body;
    int status;
    std::string error;
  };
  // The scheme must be spelled "Bearer", and a token is valid for its own session only. The id
  // "abc" is refused although its token matches. A path with a trailing slash is a different,
  // unknown endpoint. One byte over the body limit gives 413, while exactly the limit is still
  // read.
  for (const Case& c : {
           Case{"POST", "/internal/rezaza/tool-guard", good + "X-Forwarded-For: 127.0.0.1\r\n", "{}", 403,
                "loopback callers only"},
           Case{"GET", "/internal/rezaza/tool-guard", "X-Nothing: 1\r\n", "", 405, "POST only"},
           Case{"POST", "/internal/rezaza/tool-guard", Cred(caller_, vorn::ProxyToken(caller_), "bearer "), "{}", 401,
                "invalid session credentials"},
           Case{"POST", "/internal/rezaza/tool-guard", "X-Nothing: 1\r\n", "{}", 401, "invalid session credentials"},
           Case{"POST", "/internal/rezaza/tool-guard", Cred(caller_, vorn::ProxyToken(other)), "{}", 401,
                "invalid session credentials"},
           Case{"POST", "/internal/rezaza/tool-guard", Cred("abc", vorn::ProxyToken("abc")), "{}", 401,
                "invalid session credentials"},
           Case{"POST", "/internal/rezaza/tool-guard", good, std::string(kControlMaxBody + 1, ' '), 413,
                "request too large"},
           Case{"POST", "/internal/rezaza/other", good, "{}", 404, "unknown endpoint"},
           Case{"POST", "/internal/rezaza/tool-guard/", good, "{}", 404, "unknown endpoint"},
           Case{"POST", "/internal/rezaza/tool-guard", good, "{\"tool\":\"\"}", 400, "tool is required"},
           Case{"POST", "/internal/rezaza/tool-guard", good, "not json", 400, "tool is required"},
           // Exactly the limit is read whole (and is no JSON object here).
           Case{"POST", "/internal/rezaza/tool-guard", good, std::string(kControlMaxBody, ' '), 400, "tool is required"},
           Case{"POST", "/internal/rezaza/handover/create", good, "{\"session_id\":\"" + other + "\"}", 403,
                "an agent can only create a handover of its own session"},
           Case{"POST", "/internal/rezaza/handover/create", good, "{\"session_id\":\"abc\"}", 400,
                "invalid session_id"},
           Case{"POST", "/internal/rezaza/handover/create", good, "[]", 400, "invalid request"},
           Case{"POST", "/internal/rezaza/handover/accept", good, "{}", 400, "handover_token is required"},
       }) {
    const Reply r = Post(c.path, c.body, c.headers, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.headers;
    // Compares the whole object, so an error reply may carry no further fields.
    EXPECT_EQ(r.body, json({{"error", c.error}})) << c.path << " " << r.raw;
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.cache_control, "no-store");
    EXPECT_TRUE(r.raw.ends_with("}\n"));
  }
}

TEST_F(ControlEndpointsTest, ToolGuardAnswersTheGuard) {
  Reply r = Post(kToolGuardPath, R"({"tool":"deploy_app","arguments":{"name":"site"}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw, "{\"allowed\":true}\n");
  {
    // The lock is held only in this inner block. The next request makes the guard take the same
    // mutex, and holding it here would leave the request without an answer.
    std::lock_guard lock(mu_);
    EXPECT_EQ(guarded_, "deploy_app {\"name\":\"site\"} " + caller_);
  }
  r = Post(kToolGuardPath, R"({"tool":"gpu_launch","arguments":null})");
  // Null arguments are accepted, and a refusal adds the guard's message, which an allowed reply
  // leaves out.
  EXPECT_EQ(r.body, json({{"allowed", false}, {"message", "denied"}}));
}

TEST_F(ControlEndpointsTest, HandoverCreateAndAcceptAsAnAgent) {
  // No session is named, so the caller's own is used. The limit of 10000 messages is accepted but
  // cut to 500.
  Reply created = Post(kHandoverCreatePath, R"({"message_limit":10000,"expiration_minutes":100000,"handover_note":"n"})");
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body["type"], "handover_created");
  EXPECT_EQ(created.body["source_session_id"], caller_);
  EXPECT_EQ(created.body["context"]["message_count"], 500);
  EXPECT_EQ(created.body["permissions_carried"], false);
  const std::string token = created.body["handover_token"];

  // Although auto_start is set, an agent's accept only creates an idle session and hands back the
  // prompt that would have been sent.
  Reply accepted = Post(kHandoverAcceptPath, json({{"handover_token", token}, {"auto_start", true}}).dump());
  ASSERT_EQ(accepted.status, 200) << accepted.raw;
  EXPECT_EQ(accepted.body["type"], "handover_accepted");
  EXPECT_EQ(accepted.body["started"], false);
  EXPECT_EQ(accepted.body["messages_imported"], 500);
  EXPECT_EQ(accepted.body["session"]["status"], "idle");
  EXPECT_EQ(accepted.body["pending_prompt"],
            "I've received a handover from another session with the following context:\n\nn\n\nPlease continue working "
            "on the tasks from this session.");
  EXPECT_TRUE(accepted.body["note"].get<std::string>().starts_with("The new session was created idle. The proposed"));

  // A token works once: the accept above used it up.
  Reply again = Post(kHandoverAcceptPath, json({{"handover_token", token}}).dump());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, json({{"error", "handover already consumed"}}));
}

TEST_F(ControlEndpointsTest, AutomationServesOnItsOwnLoopbackPort) {
  // Declared before the automation, which is given a reference to it, so the engine is destroyed
  // after it.
  auto engine = EngineOver(*manager_);
  RZ_ASSERT_OK_AND_ASSIGN(auto automation, AgentAutomation::Start(*manager_, repo_->Handover, *engine));
  const std::string url = automation->ControlURL();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  platform::testing::RawClient client(url.substr(7));
  ASSERT_TRUE(client.Send("POST /internal/rezaza/tool-guard HTTP/1.1\r\nHost: " + url.substr(7) +
                          "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"));
  // A 401 is enough to show that the server is up and checks its callers, without any stored
  // session.
  EXPECT_EQ(client.ReadResponse().status, 401);
  automation->Shutdown();
  // Shutting down twice must do no harm.
  automation->Shutdown();
}

}  // namespace
}  // namespace rezaza::server::agents

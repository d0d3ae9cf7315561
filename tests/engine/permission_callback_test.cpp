// The tool-permission callbacks of a live session: what is approved at once, what is asked,
// the fixed deny texts, and that no question outlives its session.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "engine/session_test_support.h"

namespace rezaza::server::agents {
namespace {

using testing::SessionDbTest;
namespace types = sdk::claude::types;
using namespace std::chrono_literals;

// Selects which of the manager's two callback factories a test uses. Most expectations are the
// same for both; they part when the client's context is cancelled and for AskUserQuestion.
enum class Variant { kStandard, kPromptRoad };

class PermissionCallbackTest : public SessionDbTest {
 protected:
  // The manager gets no repository. The short limits, 100 ms to get into the queue and 300 ms for
  // an answer, let timeout tests finish quickly; tests that need a question to stay open raise
  // them.
  void SetUp() override {
    SessionDbTest::SetUp();
    manager_ = NewSessionManager(Config{.Model = "sonnet"}, pool(), nullptr);
    manager_->SetPermissionTimeoutsForTesting({.queue = 100ms, .answer = 300ms});
    id_ = base::NewUUID();
    session_ = manager_->CreateSession(id_, SessionOptions{}).value();
  }
  // The test's share of the session is released before the manager, and both before the base
  // fixture takes down the pool the manager was given.
  void TearDown() override {
    session_.reset();
    manager_.reset();
    SessionDbTest::TearDown();
  }

  types::CanUseToolFunc Callback(Variant v) {
    return v == Variant::kStandard ? manager_->createPermissionCallback(session_, id_)
                                   : manager_->createPromptPermissionCallback(session_, id_);
  }

  // Runs the callback on a thread of its own, as the CLI client does.
  std::future<base::Result<types::PermissionResult>> Ask(Variant v, std::string tool, base::json::Value input,
                                                         base::ContextPtr client_ctx = base::Background()) {
    // The callback is built on the test's thread and the lambda copies what it needs, so the
    // worker does not touch the fixture. A future from std::async blocks in its destructor, so a
    // test that leaves early still waits for the callback to return.
    auto cb = Callback(v);
    return std::async(std::launch::async, [cb, tool, input, client_ctx] {
      return cb(client_ctx, tool, types::JsonValue(input), types::ToolPermissionContext{});
    });
  }

  // The next question on the session's queue (what the permission forwarder reads).
  std::shared_ptr<PermissionRequest> NextRequest() {
    // The 5 s limit turns a question that never arrives into a failure instead of a hang. The
    // result is then null, so callers check it before use.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
    auto got = session_->permission_req_chan->Receive(ctx);
    cancel();
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : nullptr;
  }

  std::size_t Pending() {
    // Callback threads change this map, hence the lock. Tests read the count right after the
    // future is ready, so a callback has to remove its entry before it returns.
    std::lock_guard lock(session_->perm_mu);
    return session_->pending_permissions.size();
  }

  // Folds the three outcomes into one string for comparison: a failed result gets the prefix
  // "error: ", a denial gives its message, and the rest reads "allowed". This keeps a denial apart
  // from an error with similar text.
  static std::string DenyText(const base::Result<types::PermissionResult>& r) {
    if (!r.ok()) return "error: " + r.error().message();
    if (const auto* d = std::get_if<types::PermissionResultDeny>(&*r)) return d->Message;
    return "allowed";
  }

  std::unique_ptr<SessionManager> manager_;
  std::string id_;
  std::shared_ptr<AgentSession> session_;
};

const base::json::Value kBash = {{"command", "rm -rf build"}};

TEST_F(PermissionCallbackTest, WithoutWebSocketEveryQuestionIsDeniedAtOnce) {
  for (Variant v : {Variant::kStandard, Variant::kPromptRoad}) {
    // No test code has marked a WebSocket as connected here, so the callback must refuse without
    // waiting for either timeout and without leaving a pending entry.
    auto result = Ask(v, "Bash", kBash).get();
    EXPECT_EQ(DenyText(result), "WebSocket connection lost - cannot request permission");
    EXPECT_EQ(Pending(), 0u);
  }
  EXPECT_FALSE(session_->permission_req_chan->TryReceive().has_value()) << "nothing is queued";
}

TEST_F(PermissionCallbackTest, AlwaysAllowRuleApprovesWithTheCLIsOwnInput) {
  auto rule = base::json::DecodeText<AlwaysAllowRule>(
      R"({"id":"ok","tool":"Bash","match_mode":"pattern","pattern":{"command_prefix":"git"},)"
      R"("description":"git","created_at":"2024-01-01T00:00:00Z"})");
  ASSERT_TRUE(rule.ok()) << rule.error().message();
  // "git status" starts with the rule's prefix "git". With no WebSocket attached a question would
  // be denied, so an approval below can come only from the rule.
  RZ_ASSERT_OK(manager_->UpdateSessionOptions(id_, [&](SessionOptions& o) { o.AlwaysAllowRules = std::vector<AlwaysAllowRule>{*rule}; }));
  for (Variant v : {Variant::kStandard, Variant::kPromptRoad}) {
    auto result = Ask(v, "Bash", {{"command", "git status"}}).get();
    ASSERT_TRUE(result.ok());
    const auto* allow = std::get_if<types::PermissionResultAllow>(&*result);
    ASSERT_NE(allow, nullptr);
    EXPECT_EQ(allow->Behavior, "allow");
    EXPECT_FALSE(allow->UpdatedInput.has_value()) << "the tool runs with its own input";
    EXPECT_TRUE(allow->UpdatedPermissions.empty());
  }
}

// A write to the folder's own agent configuration changes what the CLI runs next: a rule that
// covers the folder does not approve it, the user is asked.
TEST_F(PermissionCallbackTest, NoRuleApprovesWritesToTheFolderAgentConfiguration) {
  rezaza::testing::TempDir work;
  auto rule = base::json::DecodeText<AlwaysAllowRule>(
      std::string(R"j({"id":"w","tool":"Write","match_mode":"pattern","pattern":{"directory_path":")j") + work.str() +
      R"j("},"description":"folder","created_at":"2024-01-01T00:00:00Z"})j");
  ASSERT_TRUE(rule.ok()) << rule.error().message();
  // The rule's directory and the working directory are the same folder, so the configuration paths
  // tried below lie inside what the rule covers.
  RZ_ASSERT_OK(manager_->UpdateSessionOptions(id_, [&](SessionOptions& o) {
    o.WorkingDirectory = work.str();
    o.AlwaysAllowRules = std::vector<AlwaysAllowRule>{*rule};
  }));
  for (Variant v : {Variant::kStandard, Variant::kPromptRoad}) {
    SCOPED_TRACE(v == Variant::kStandard ? "standard" : "prompt road");
    // The control case: an ordinary file in the folder is approved, which shows that the rule
    // matches and that the refusals below are due to the targets.
    EXPECT_EQ(DenyText(Ask(v, "Write", {{"file_path", work.str() + "/src/main.cc"}}).get()), "allowed");
    for (std::string_view target : {"/.claude/settings.local.json", "/.mcp.json", "/.claude/hooks/pre.sh"}) {
      // No WebSocket is attached, so a question is denied at once rather than approved.
      EXPECT_EQ(DenyText(Ask(v, "Write", {{"file_path", work.str() + std::string(target)}}).get()),
                "WebSocket connection lost - cannot request permission")
          << target;
    }
  }
}

TEST_F(PermissionCallbackTest, FixedDenyTextsAndNothingLeftPending) {
  // With the socket marked as connected, questions go to the queue instead of being denied at
  // once.
  session_->SetWebSocketConnected(true);
  for (Variant v : {Variant::kStandard, Variant::kPromptRoad}) {
    SCOPED_TRACE(v == Variant::kStandard ? "standard" : "prompt road");
    // Nobody answers.
    auto unanswered = Ask(v, "Bash", kBash);
    // Taking the request off the queue moves the callback on to its wait for an answer. That ends
    // after the 300 ms set for this test, yet the text still says 60 seconds because it is fixed
    // and not built from the limit.
    ASSERT_NE(NextRequest(), nullptr);
    EXPECT_EQ(DenyText(unanswered.get()), "Permission request timed out after 60 seconds");
    EXPECT_EQ(Pending(), 0u);

    // The queue is full and nobody drains it.
    for (std::size_t i = 0; i < kSessionQueueCapacity; ++i) {
      // Fills the queue to exactly its capacity, so the next question cannot get in and runs into
      // the 100 ms queue limit. Its text differs from the one for a missing answer.
      ASSERT_TRUE(session_->permission_req_chan->TrySend(std::make_shared<PermissionRequest>()));
    }
    EXPECT_EQ(DenyText(Ask(v, "Bash", kBash).get()), "Permission request timeout");
    EXPECT_EQ(Pending(), 0u);
    // Empties the queue for the next variant; a leftover placeholder would be taken for its
    // question and would make the filling loop fail.
    while (session_->permission_req_chan->TryReceive()) {
    }
  }
}

TEST_F(PermissionCallbackTest, EndingTheSessionDeniesEveryWaitingQuestion) {
  session_->SetWebSocketConnected(true);
  // With limits this long, neither wait can run out by itself within the 5 s measured below, so an
  // early denial has to come from EndSession.
  manager_->SetPermissionTimeoutsForTesting({.queue = 5s, .answer = 60s});
  auto first = Ask(Variant::kStandard, "Bash", kBash);
  auto second = Ask(Variant::kPromptRoad, "Write", {{"file_path", "/tmp/x"}});
  // Receiving both requests first makes sure both callbacks have asked before the session ends.
  // Taking a request off the queue does not remove it from the pending ones, so the count is still
  // 2.
  ASSERT_NE(NextRequest(), nullptr);
  ASSERT_NE(NextRequest(), nullptr);
  EXPECT_EQ(Pending(), 2u);
  const auto started = std::chrono::steady_clock::now();
  RZ_ASSERT_OK(manager_->EndSession(id_));
  EXPECT_EQ(DenyText(first.get()), "Session ended");
  EXPECT_EQ(DenyText(second.get()), "Session ended");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(PermissionCallbackTest, InterruptEndsTheWaitWithSessionEnded) {
  session_->SetWebSocketConnected(true);
  manager_->SetPermissionTimeoutsForTesting({.queue = 5s, .answer = 60s});
  auto waiting = Ask(Variant::kStandard, "Bash", kBash);
  ASSERT_NE(NextRequest(), nullptr);
  // Interrupting gives a waiting question the same text as ending the session, and it too must
  // clear the pending entry.
  RZ_ASSERT_OK(manager_->InterruptSession(id_));
  EXPECT_EQ(DenyText(waiting.get()), "Session ended");
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(PermissionCallbackTest, AnswersReachTheCLIAsGiven) {
  session_->SetWebSocketConnected(true);
  manager_->SetPermissionTimeoutsForTesting({.queue = 5s, .answer = 5s});
  for (Variant v : {Variant::kStandard, Variant::kPromptRoad}) {
    // An approval with a changed input and two permission updates.
    auto approved = Ask(v, "Bash", kBash);
    auto request = NextRequest();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->ToolName, "Bash");
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
    EXPECT_EQ(request->RequestID.size(), 36u);
    PermissionResponse yes;
    yes.Approved = true;
    yes.UpdatedInput = types::JsonValue(base::json::Value{{"command", "rm -rf build/tmp"}});
    yes.UpdatedPermissions = {types::PermissionUpdate{.Type = "addRules"}, types::PermissionUpdate{.Type = "setMode"}};
    // The answer travels on the request's own channel, so it reaches the callback that asked and
    // no other.
    ASSERT_TRUE(request->ResponseChan->TrySend(yes));
    auto result = approved.get();
    ASSERT_TRUE(result.ok());
    const auto* allow = std::get_if<types::PermissionResultAllow>(&*result);
    ASSERT_NE(allow, nullptr);
    // The user's changed command must replace the original "rm -rf build", and both permission
    // updates must come through with it.
    EXPECT_EQ(allow->UpdatedInput.get()["command"], "rm -rf build/tmp");
    EXPECT_EQ(allow->UpdatedPermissions.size(), 2u);

    // A refusal, and the denial of a socket that went away.
    auto refused = Ask(v, "Bash", kBash);
    request = NextRequest();
    // Approved is left at its default, which has to mean a refusal, and the message reaches the
    // CLI word for word.
    ASSERT_TRUE(request->ResponseChan->TrySend(PermissionResponse{.DenyMessage = "User denied permission"}));
    EXPECT_EQ(DenyText(refused.get()), "User denied permission");

    auto dropped = Ask(v, "Bash", kBash);
    ASSERT_NE(NextRequest(), nullptr);
    // Cleaning up answers the waiting question but leaves the connected flag alone, so the next
    // variant can queue questions without setting it again. The text is shorter than the one for a
    // question asked with no socket.
    session_->CleanupPendingPermissions();
    EXPECT_EQ(DenyText(dropped.get()), "WebSocket connection lost");
    EXPECT_EQ(Pending(), 0u);
  }
}

TEST_F(PermissionCallbackTest, ClientContextEndDiffersByVariant) {
  session_->SetWebSocketConnected(true);
  manager_->SetPermissionTimeoutsForTesting({.queue = 5s, .answer = 60s});
  for (Variant v : {Variant::kStandard, Variant::kPromptRoad}) {
    // Each variant needs a context of its own, since a cancelled one stays cancelled. The cancel
    // comes after NextRequest, so it interrupts a question already asked.
    auto [client_ctx, cancel] = base::WithCancel(base::Background());
    auto waiting = Ask(v, "Bash", kBash, client_ctx);
    ASSERT_NE(NextRequest(), nullptr);
    cancel();
    // The standard variant turns the cancellation into an ordinary denial, while the prompt road
    // returns a failed result, which DenyText shows with its "error: " prefix.
    EXPECT_EQ(DenyText(waiting.get()),
              v == Variant::kStandard ? std::string("Context cancelled") : std::string("error: context canceled"));
    EXPECT_EQ(Pending(), 0u);
  }
}

TEST_F(PermissionCallbackTest, AskUserQuestionGoesToTheInstalledHandlerInTheStandardVariant) {
  manager_->SetAskUserQuestionHandler([](const base::ContextPtr&, const std::shared_ptr<AgentSession>&,
                                         const types::JsonValue& input) {
    PermissionResponse r;
    r.Approved = true;
    // Works on a copy of the input and adds the answers to it, so the questions remain in what the
    // tool receives.
    base::json::Value with_answers = input.get();
    with_answers["answers"] = {{"q", "a"}};
    r.UpdatedInput = types::JsonValue(with_answers);
    return r;
  });
  auto result = Ask(Variant::kStandard, "AskUserQuestion", {{"questions", base::json::Value::array()}}).get();
  ASSERT_TRUE(result.ok());
  const auto* allow = std::get_if<types::PermissionResultAllow>(&*result);
  ASSERT_NE(allow, nullptr) << "answered without a WebSocket and without the queue";
  EXPECT_EQ(allow->UpdatedInput.get()["answers"]["q"], "a");
  EXPECT_EQ(DenyText(Ask(Variant::kPromptRoad, "AskUserQuestion", {{"questions", base::json::Value::array()}}).get()),
            "WebSocket connection lost - cannot request permission")
      << "the prompt road queues it like any tool";
}

TEST_F(PermissionCallbackTest, SandboxedSessionApprovesOnlyAllowlistedFetches) {
  RZ_ASSERT_OK(manager_->UpdateSessionOptions(id_, [](SessionOptions& o) { o.Sandboxed = true; }));
  struct Case {
    std::string tool;
    base::json::Value input;
    bool allowed;
  };
  // The second URL shows that outer spaces and letter case in scheme and host do not matter. The
  // ftp case has a listed host but is still refused, so the scheme counts too, and WebSearch is
  // not covered by the list of hosts.
  const Case cases[] = {
      {"WebFetch", {{"url", "https://api.github.com/repos"}}, true},
      {"WebFetch", {{"url", " HTTPS://GitHub.com/x "}}, true},
      {"WebFetch", {{"url", "https://evil.example/x"}}, false},
      {"WebFetch", {{"url", "ftp://github.com/x"}}, false},
      {"WebSearch", {{"query", "x"}}, false},
  };
  for (const auto& c : cases) {
    auto result = Ask(Variant::kStandard, c.tool, c.input).get();
    // Only approved or not is compared, so a change in the wording of a refusal does not fail
    // these cases.
    EXPECT_EQ(DenyText(result) == "allowed", c.allowed) << c.tool << " " << c.input.dump();
  }
}

}  // namespace
}  // namespace rezaza::server::agents

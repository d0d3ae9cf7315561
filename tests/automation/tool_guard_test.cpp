// The guard of high-impact tools: GPU caps around the approval question, the approval asked
// through the registered question handler, and the vorn proxy's entry.
#include "automation/tool_guard.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "policy/confirmation_marker.h"
#include "engine/session_test_support.h"
#include "toolguard/toolguard.h"

namespace rezaza::server::agents {
namespace {

using base::json::Value;

// One id ties the tests together: the limiter counts pods under it, the fixture registers its live
// session under it, and the fake question handler checks that it was given that session.
constexpr std::string_view kGuardSession = "5f0e9a40-8a1b-4a86-9f51-3d2a77c1b001";

// Spells out the whole refusal so that tests compare it exactly. A reason is not part of it:
// callers append it as " (reason)", and an empty reason adds nothing.
std::string Refusal(std::string_view tool) {
  return "The user did not approve " + std::string(tool) +
         ", so it was not run. Do not retry it unless the user asks you to; tell the user what you wanted to do "
         "instead.";
}

TEST(GuardToolTest, CapsAndAnswersAroundTheQuestion) {
  // With the first limit at 1, a single approved launch already fills the session's cap.
  toolguard::Limiter limiter({1, 10});
  int asked = 0;
  ToolApproval answer{false, ""};
  // Captures by reference, so each step below changes the reply by assigning `answer`, and `asked`
  // shows whether the guard got as far as the question.
  const ToolApprovalAsker ask = [&](const base::ContextPtr&, std::string_view, const Value&, std::string_view) {
    ++asked;
    return answer;
  };
  const auto ctx = base::Background();

  // A denied launch leaves both counts as they were.
  auto denied = guardTool(ctx, "gpu_launch", Value::object({{"tier", "pro"}}), limiter, kGuardSession, ask);
  EXPECT_FALSE(denied.allowed);
  EXPECT_EQ(denied.message, Refusal("gpu_launch"));
  EXPECT_EQ(limiter.Running(kGuardSession), 0);
  EXPECT_EQ(limiter.Today(), 0);

  // An approved launch keeps its reservation; the next is refused before any question.
  answer = {true, ""};
  EXPECT_TRUE(guardTool(ctx, "gpu_launch", Value(), limiter, kGuardSession, ask).allowed);
  EXPECT_EQ(limiter.Running(kGuardSession), 1);
  // The two launches above each asked once. Starting again from 0 lets the later checks prove that
  // the capped call, gpu_stop and read_file ask nothing, and that deploy_app asks exactly once.
  asked = 0;
  // A different tool from the one that took the slot: both launch tools draw on the same
  // per-session count.
  auto capped = guardTool(ctx, "vorn_create_pod", Value(), limiter, kGuardSession, ask);
  EXPECT_FALSE(capped.allowed);
  EXPECT_TRUE(capped.message.starts_with("GPU cap reached: this session already started 1 running GPU pod(s)"))
      << capped.message;
  EXPECT_EQ(asked, 0);

  // gpu_stop needs no question and frees the pod; an unknown tool passes at once.
  EXPECT_TRUE(guardTool(ctx, "gpu_stop", Value(), limiter, kGuardSession, ask).allowed);
  EXPECT_EQ(limiter.Running(kGuardSession), 0);
  EXPECT_TRUE(guardTool(ctx, "read_file", Value(), limiter, kGuardSession, ask).allowed);
  EXPECT_EQ(asked, 0);

  // A dismissal's text ends the refusal in brackets.
  answer = {false, "The user dismissed this question"};
  auto dismissed = guardTool(ctx, "deploy_app", Value(), limiter, kGuardSession, ask);
  EXPECT_EQ(dismissed.message, Refusal("deploy_app") + " (The user dismissed this question)");
  EXPECT_EQ(asked, 1);
}

// Puts a live session straight into the manager through the test access, so askToolApproval finds
// it without a prompt being sent. `live_` is kept so that a test can end the session itself.
class AskToolApprovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = NewSessionManagerForTesting(Config{.Model = "sonnet"}, nullptr);
    Session record;
    record.ID = std::string(kGuardSession);
    record.Status = "idle";
    live_ = SessionManagerTestAccess::AddLive(*manager_, record);
  }

  std::unique_ptr<SessionManager> manager_;
  std::shared_ptr<AgentSession> live_;
};

TEST_F(AskToolApprovalTest, AnswersOfTheQuestionHandler) {
  const Value args = Value::object({{"app", "site"}});
  // Must run before a handler is registered: the session is live, so the missing handler is the
  // only reason to refuse.
  EXPECT_EQ(askToolApproval(*manager_, base::Background(), "deploy_app", args, kGuardSession).reason,
            "Rezaza cannot ask the user for approval right now");
  // There is still no handler here, yet the reason names the session, so the session is checked
  // first.
  const auto gone = askToolApproval(*manager_, base::Background(), "deploy_app", args, base::NewUUID());
  EXPECT_FALSE(gone.approved);
  EXPECT_EQ(gone.reason, "the session is not active");

  struct Case {
    std::string label;  // the chosen answer; "" answers nothing
    bool approved_ask;
    bool want;
    std::string want_reason;
  };
  // Approval takes both an approved response and the label "Approve". "Deny" refuses without a
  // reason, an approved response with no answers gives "no answer", and a refused response passes
  // on its DenyMessage.
  for (const Case& c : {Case{"Approve", true, true, ""}, Case{"Deny", true, false, ""},
                        Case{"", true, false, "no answer"}, Case{"", false, false, "Session ended"}}) {
    // Fresh for each case, so a true value at the end also proves that the handler ran in this
    // round.
    std::atomic<bool> marked{false};
    manager_->SetAskUserQuestionHandler([&](const base::ContextPtr& ctx, const std::shared_ptr<AgentSession>& s,
                                            const sdk::claude::types::JsonValue& input) {
      marked = HasConfirmationMarker(ctx) && s->ID == kGuardSession;
      PermissionResponse r;
      r.Approved = c.approved_ask;
      if (!c.approved_ask) r.DenyMessage = "Session ended";
      if (!c.label.empty()) {
        Value updated = input.get();
        // Answers are keyed by the question's own text, read back from the input so that the test
        // does not depend on its wording.
        updated["answers"] = Value::object({{input.get()["questions"][0]["question"].get<std::string>(), c.label}});
        r.UpdatedInput = updated;
      }
      return r;
    });
    const ToolApproval got = askToolApproval(*manager_, base::Background(), "deploy_app", args, kGuardSession);
    EXPECT_EQ(got.approved, c.want) << c.label;
    EXPECT_EQ(got.reason, c.want_reason) << c.label;
    EXPECT_TRUE(marked) << "an approval question needs a signed-in user";
  }
}

TEST_F(AskToolApprovalTest, EndOfTheSessionEndsTheAsk) {
  manager_->SetAskUserQuestionHandler([](const base::ContextPtr& ctx, const std::shared_ptr<AgentSession>&,
                                         const sdk::claude::types::JsonValue&) {
    // The caller passes a background context, which never ends by itself, so a true result within
    // the 10 seconds must come from the session's cancel.
    EXPECT_TRUE(ctx->WaitFor(std::chrono::seconds(10))) << "the session's end reaches the ask";
    return PermissionResponse{.DenyMessage = "Session ended"};
  });
  // askToolApproval blocks this thread inside the handler, so the cancel has to come from another
  // one; the delay gives the ask time to get there first.
  std::jthread end([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    live_->cancel();
  });
  const auto got = askToolApproval(*manager_, base::Background(), "gpu_push", Value(), kGuardSession);
  EXPECT_FALSE(got.approved);
  EXPECT_EQ(got.reason, "Session ended");
}

TEST_F(AskToolApprovalTest, VornGuardChecksItsInput) {
  EXPECT_EQ(vornToolGuard(*manager_, base::Background(), "nope", "x__deploy_site", "{}").message,
            "x__deploy_site needs the user's approval, but the session is unknown");
  // Valid JSON that is not an object is refused just like the broken text in the next check.
  EXPECT_EQ(vornToolGuard(*manager_, base::Background(), kGuardSession, "x__deploy_site", "[1]").message,
            "invalid tool arguments");
  EXPECT_EQ(vornToolGuard(*manager_, base::Background(), kGuardSession, "x__deploy_site", "{").message,
            "invalid tool arguments");
  // No handler is registered in this test, so a tool that needed approval could not be allowed:
  // x__list_sites passes without a question, and "null" counts as valid arguments.
  EXPECT_TRUE(vornToolGuard(*manager_, base::Background(), kGuardSession, "x__list_sites", "null").allowed);
  // A guarded call of a session that is not live is refused with the reason.
  EXPECT_EQ(vornToolGuard(*manager_, base::Background(), base::NewUUID(), "x__deploy_site", "").message,
            Refusal("x__deploy_site") + " (the session is not active)");
}

}  // namespace
}  // namespace rezaza::server::agents

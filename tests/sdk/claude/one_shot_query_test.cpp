/*
 * Runs QueryOnce against a fake CLI that follows a short script of expect, send and exit steps,
 * then reads the query's message queue until it closes. The tests check the prompt line that is
 * written, the message that ends the turn, how the session id is chosen and what a dying child
 * leaves on the queue. They also cover refused starts and a handle dropped while the child hangs.
 */
#include "sdk/claude/one_shot_query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_transport.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::sdk::claude {
namespace {

class QueryOnceTest : public ::testing::Test {
 protected:
  std::shared_ptr<types::ClaudeAgentOptions> Options(const std::string& script) {
    return fakes::FakeCliOptions(dir_, script);
  }

  // Every message until the queue closes.
  static std::vector<types::MessagePtr> Drain(OneShotQuery& q) {
    // Each wait is bounded by kHangGuard, so a queue that stays open ends the drain instead of
    // blocking the test. A timeout looks like a close here, which is why the callers check the
    // number of messages.
    std::vector<types::MessagePtr> out;
    while (auto msg = q.Messages()->ReceiveFor(fakes::kHangGuard)) out.push_back(*msg);
    return out;
  }

  rezaza::testing::TempHome home_;
  rezaza::testing::TempDir dir_;
};

TEST_F(QueryOnceTest, WritesThePromptFirstAndEndsAfterTheResult) {
  // No initialize comes first: the first line the CLI reads is the prompt.
  auto options = Options(
      "expect {\"message\":{\"content\":\"Describe\",\"role\":\"user\"},\"parent_tool_use_id\":null,"
      "\"session_id\":\"default-session\",\"type\":\"user\"}\n"
      "send {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\n"
      "send {\"type\":\"assistant\",\"message\":{\"model\":\"m\",\"content\":[{\"type\":\"text\",\"text\":\"ok\"}]}}\n"
      "send {\"type\":\"result\",\"subtype\":\"success\",\"session_id\":\"s\",\"is_error\":false}\n"
      "send {\"type\":\"system\",\"subtype\":\"after\"}\n"
      "wait-eof\n");
  RZ_ASSERT_OK_AND_ASSIGN(auto q, QueryOnce(base::Background(), "Describe", options));
  auto messages = Drain(*q);
  // The script sends four lines, but the system message after the result is not handed on. The
  // result itself closes the queue.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2]->GetMessageType(), "result");
}

TEST_F(QueryOnceTest, SessionIdComesFromResume) {
  struct Case {
    std::optional<std::string> resume;
    std::string want;
  };
  // An unset and an empty Resume both fall back to default-session; any other text is sent as it
  // is.
  for (const auto& c : {Case{std::nullopt, "default-session"}, Case{"", "default-session"}, Case{"abc-1", "abc-1"}}) {
    auto options = Options("expect \"session_id\":\"" + c.want +
                           "\"\nsend {\"type\":\"result\",\"subtype\":\"success\",\"session_id\":\"s\"}\n");
    options->Resume = c.resume;
    RZ_ASSERT_OK_AND_ASSIGN(auto q, QueryOnce(base::Background(), "hi", options));
    auto messages = Drain(*q);
    ASSERT_EQ(messages.size(), 1u) << c.want;  // the fake exits 3 without the result on a mismatch
  }
}

TEST_F(QueryOnceTest, ChildThatEndsEarlyClosesTheQueue) {
  RZ_ASSERT_OK_AND_ASSIGN(auto q, QueryOnce(base::Background(), "hi",
                                            Options("expect \"type\":\"user\"\n"
                                                    "send {\"type\":\"system\",\"subtype\":\"init\"}\nexit 2\n")));
  auto messages = Drain(*q);
  // The init message arrives first, then one more message that stands for the child's end.
  ASSERT_EQ(messages.size(), 2u);
  // The turn ends with the CLI's death.
  const auto* died = dynamic_cast<const types::StreamErrorMessage*>(messages[1].get());
  ASSERT_NE(died, nullptr);
  // The 2 is the status from the script's "exit 2" step, carried as a detail of the error.
  EXPECT_EQ(base::FindDetail<types::ProcessError>(died->Error)->ExitCode, 2);
}

TEST_F(QueryOnceTest, Errors) {
  RZ_ASSERT_ERROR_AND_ASSIGN(auto empty, QueryOnce(base::Background(), "", Options("")));
  EXPECT_EQ(empty.message(), "prompt cannot be empty");
  auto missing = types::NewClaudeAgentOptions();
  missing->WithCLIPath((dir_.path() / "no-such-claude").string());
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, QueryOnce(base::Background(), "hi", missing));
  // Only the start is compared, as the rest may vary with the path and the system.
  EXPECT_TRUE(err.message().starts_with("failed to connect to Claude CLI")) << err.message();
}

TEST_F(QueryOnceTest, DroppingTheHandleEndsAHangingChild) {
  // The script sends no result, so the turn does not end by itself and the handle is dropped in
  // the middle of it.
  RZ_ASSERT_OK_AND_ASSIGN(auto q, QueryOnce(base::Background(), "hi", Options("hang\n")));
  q.reset();  // must return: the forwarding stops and the child is closed
  SUCCEED();
}

}  // namespace
}  // namespace rezaza::sdk::claude

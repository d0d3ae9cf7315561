/*
 * Checks the exact text that each error constructor builds, and how kind tests and detail lookup
 * behave on layered errors. The first test walks a table of errors and compares messages; the
 * second wraps one error, gives another a cause, and searches both by kind.
 */
#include "sdk/claude/types/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/status_matchers.h"

namespace rezaza::sdk::claude::types {
namespace {

TEST(ErrorTextTest, FollowsEachKindsRule) {
  const base::Error cause("boom");
  // Raw text in a decode error is cut after 100 characters: these 150 come out as the first 100
  // plus "...", while exactly 100 come out whole, without dots.
  const std::string long_raw(150, 'r');
  struct Case {
    base::Error err;
    std::string want;
  };
  // The order is message, detail in parentheses, then a colon and the cause. An empty raw text,
  // type or session ID drops its parentheses, and so does exit code 0, while -1 is shown.
  const Case cases[] = {
      {NewCLINotFoundError("not found"), "not found"},
      {NewCLINotFoundError("not found", cause), "not found: boom"},
      {NewCLIConnectionError("failed to start subprocess", cause), "failed to start subprocess: boom"},
      {NewControlProtocolError("bad reply"), "bad reply"},
      {NewProcessError("subprocess exited with error", 0), "subprocess exited with error"},
      {NewProcessError("subprocess exited with error", -1), "subprocess exited with error (exit code: -1)"},
      {NewProcessError("subprocess exited with error", 3, cause), "subprocess exited with error (exit code: 3): boom"},
      {NewJSONDecodeError("bad line", ""), "bad line"},
      {NewJSONDecodeError("bad line", "{x", cause), "bad line (raw: {x): boom"},
      {NewJSONDecodeError("bad line", long_raw), "bad line (raw: " + std::string(100, 'r') + "...)"},
      {NewJSONDecodeError("bad line", std::string(100, 'r')), "bad line (raw: " + std::string(100, 'r') + ")"},
      {NewMessageParseError("content block missing type field", ""), "content block missing type field"},
      {NewMessageParseError("odd", "text", cause), "odd (type: text): boom"},
      {NewSessionNotFoundError("", "lost"), "lost"},
      {NewSessionNotFoundError("s-1", "lost", cause), "lost (session ID: s-1): boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.want);
}

TEST(ErrorKindTest, IsAKindTestOverTheWholeChain) {
  base::Error wrapped = base::Wrap(NewProcessError("a", 1), "closing");
  EXPECT_TRUE(IsProcessError(wrapped));
  EXPECT_TRUE(IsProcessError(NewProcessError("other text", 7)));
  EXPECT_FALSE(IsCLINotFoundError(wrapped));
  // The lookup reaches below the outer wrap. Message holds the bare "a", without the exit code
  // suffix that message() adds.
  const ProcessError* detail = base::FindDetail<ProcessError>(wrapped);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->ExitCode, 1);
  EXPECT_EQ(detail->Message, "a");

  // One error can match two kinds, its own and its cause's, so the order of kind checks matters to
  // a caller that branches on them.
  base::Error with_cause = NewJSONDecodeError("outer", "raw", NewMessageParseError("inner", ""));
  EXPECT_TRUE(IsJSONDecodeError(with_cause));
  EXPECT_TRUE(IsMessageParseError(with_cause));  // the cause is reached through Unwrap
  ASSERT_NE(with_cause.cause(), nullptr);
  EXPECT_EQ(with_cause.cause()->message(), "inner");
  EXPECT_EQ(base::FindDetail<JSONDecodeError>(with_cause)->Raw, "raw");
}

}  // namespace
}  // namespace rezaza::sdk::claude::types

// The road of one prompt as a user meets it: the program started plainly, a session in a git
// repository, prompts over the agent socket answered by the real Claude Code CLI, and what a
// second connection, an interrupt and a restart of the program do to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

namespace rezaza::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class PromptRoadTest : public E2eTest {};

TEST_F(PromptRoadTest, APromptIsAnsweredStoredAndTheSessionIsIdleAgain) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  SocketClient* ws = Connect();
  ASSERT_TRUE(ws);
  const std::string id = CreateSession(*ws);
  ASSERT_FALSE(id.empty());

  ASSERT_TRUE(RunTurn(*ws, id, "hello", "Hello from the stand-in.")) << ws->FramesText() << server_->Output();
  std::cerr << ws->FramesText();
}

}  // namespace
}  // namespace rezaza::e2e

// The road of one prompt as a user meets it: the program started plainly, a session in a git
// repository, prompts over the agent socket answered by the real Claude Code CLI, and what a
// permission question, a second connection, an interrupt and a restart of the program do.
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

namespace rezaza::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kGreeting = "Hello from the stand-in.";

bool IsResult(const json& f, std::string_view id) {
  return IsType(f, "agent_message") && f.value("session_id", "") == id && f.contains("content") &&
         f["content"].is_object() && f["content"].value("type", "") == "result";
}

class PromptRoadTest : public E2eTest {};

TEST_F(PromptRoadTest, APromptIsAnsweredStoredAndTheSessionIsIdleAgain) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  SocketClient* ws = Connect();
  ASSERT_TRUE(ws);
  const std::string id = CreateSession(*ws);
  ASSERT_FALSE(id.empty());

  ASSERT_TRUE(RunTurn(*ws, id, "hello", kGreeting)) << ws->FramesText() << server_->Output();
  // The turn went processing -> answer -> result -> idle, in that order, with no error.
  int processing = -1, answer = -1, result = -1, idle = -1;
  for (int i = 0; i < static_cast<int>(ws->frames().size()); ++i) {
    const json& f = ws->frames()[i];
    EXPECT_FALSE(IsType(f, "error") || IsType(f, "agent_error")) << f.dump();
    if (processing < 0 && IsStatus(f, id, "processing")) processing = i;
    if (answer < 0 && IsAssistantText(f, id, kGreeting)) answer = i;
    if (result < 0 && IsResult(f, id)) result = i;
    if (IsStatus(f, id, "idle")) idle = i;
  }
  EXPECT_LT(processing, answer) << ws->FramesText();
  EXPECT_LT(answer, result) << ws->FramesText();
  EXPECT_LT(result, idle) << ws->FramesText();
  ASSERT_GE(result, 0);
  EXPECT_TRUE(ws->frames()[result]["content"].value("success", false)) << ws->frames()[result].dump();
  const json& last = ws->frames()[idle];
  EXPECT_FALSE(last["session"].value("claude_session_id", "").empty()) << last.dump();

  json stored = LoadMessages(*ws, id);
  ASSERT_EQ(stored.size(), 2u) << stored.dump();
  EXPECT_EQ(stored[0].value("role", ""), "user");
  EXPECT_EQ(stored[0].value("content", ""), "hello");
  EXPECT_EQ(stored[1].value("role", ""), "assistant");
  EXPECT_THAT(stored[1].value("content", ""), HasSubstr(std::string(kGreeting)));
}

// A Bash write asks first: the question reaches the signed-in user's connection with what
// the tool would run, and the file is not written meanwhile.
TEST_F(PromptRoadTest, AToolThatWritesAFileRaisesAPermissionQuestion) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string user = SignUpFirstUser();
  ASSERT_FALSE(user.empty());
  SocketClient* ws = Connect(user);
  ASSERT_TRUE(ws);
  const std::string id = CreateSession(*ws);
  ASSERT_FALSE(id.empty());
  ws->Send({{"type", "send_prompt"}, {"session_id", id}, {"prompt", "please make a file"}});
  ASSERT_TRUE(ws->ReadUntil([](const json& f) { return IsType(f, "permission_request"); }, 60s)) << ws->FramesText();
  const json question = ws->frames().back();
  EXPECT_EQ(question.value("session_id", ""), id);
  EXPECT_EQ(question.value("tool", ""), "Bash");
  EXPECT_FALSE(question.value("permission_id", "").empty()) << question.dump();
  EXPECT_THAT(question["details"].value("command", ""), HasSubstr("made-by-tool.txt")) << question.dump();
  EXPECT_FALSE(std::filesystem::exists(work_.path() / id / "made-by-tool.txt"));
  // The tool call itself was shown before the question.
  bool shown = false;
  for (const json& f : ws->frames()) shown = shown || (IsType(f, "agent_tool_use") && f.value("tool", "") == "Bash");
  EXPECT_TRUE(shown) << ws->FramesText();
}

// A Bash write raises a permission question on the socket; the answer of the signed-in user
// (answering is a privileged action) decides whether the file appears, and a denial reaches
// the agent (the model is told in the tool result).
TEST_F(PromptRoadTest, APermissionQuestionAnsweredAllowOrDeny) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string user = SignUpFirstUser();
  ASSERT_FALSE(user.empty());
  struct Case {
    bool approved;
    bool file_appears;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.approved ? "allow" : "deny");
    SocketClient* ws = Connect(user);
    ASSERT_TRUE(ws);
    const std::string id = CreateSession(*ws);
    ASSERT_FALSE(id.empty());
    ws->Send({{"type", "send_prompt"}, {"session_id", id}, {"prompt", "please make a file"}});
    ASSERT_TRUE(ws->ReadUntil([](const json& f) { return IsType(f, "permission_request"); }, 60s))
        << ws->FramesText();
    const json question = ws->frames().back();
    EXPECT_EQ(question.value("session_id", ""), id);
    EXPECT_EQ(question.value("tool", ""), "Bash");
    ws->Send({{"type", "permission_response"},
              {"session_id", id},
              {"permission_id", question.value("permission_id", "")},
              {"approved", c.approved}});
    ASSERT_TRUE(ws->ReadUntil([](const json& f) { return IsType(f, "permission_acknowledged") || IsType(f, "error"); },
                              20s));
    EXPECT_TRUE(IsType(ws->frames().back(), "permission_acknowledged")) << ws->FramesText();
    ASSERT_TRUE(ws->ReadUntil([&](const json& f) { return IsStatus(f, id, "idle"); }, 60s)) << ws->FramesText();
    const auto file = work_.path() / id / "made-by-tool.txt";
    EXPECT_EQ(std::filesystem::exists(file), c.file_appears);
    // The model's next request carries the tool's result: the written output, or the denial.
    const auto requests = api_.MessageRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_THAT(requests.back(), HasSubstr("tool_result"));
    if (!c.approved) {
      EXPECT_THAT(requests.back(), ::testing::AnyOf(HasSubstr("denied"), HasSubstr("rejected")));
    }
  }
}

TEST_F(PromptRoadTest, AnInterruptEndsTheTurnAndTheSessionTakesTheNextPrompt) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  SocketClient* ws = Connect();
  ASSERT_TRUE(ws);
  const std::string id = CreateSession(*ws);
  ASSERT_FALSE(id.empty());
  ws->Send({{"type", "send_prompt"}, {"session_id", id}, {"prompt", "please be slow"}});
  ASSERT_TRUE(api_.WaitForSlowAnswer(60)) << server_->Output();
  ws->Send({{"type", "interrupt_session"}, {"session_id", id}});
  ASSERT_TRUE(ws->ReadUntil([&](const json& f) { return IsStatus(f, id, "idle"); }, 30s)) << ws->FramesText();
  // The CLI gave up the model's answer it was waiting for.
  EXPECT_TRUE(api_.WaitForSlowAnswerAbandoned(30));
  ws->ClearFrames();
  EXPECT_TRUE(RunTurn(*ws, id, "hello", kGreeting)) << ws->FramesText();
}

// A connection that attaches to a session another one drives gets the live answer; one that
// attaches after the driving one left gets what it missed replayed.
TEST_F(PromptRoadTest, ASecondConnectionGetsTheLiveAnswerAndLaterTheReplay) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  SocketClient* a = Connect();
  SocketClient* b = Connect();
  ASSERT_TRUE(a && b);
  const std::string id = CreateSession(*a);
  ASSERT_FALSE(id.empty());
  b->Send({{"type", "subscribe_session"}, {"session_id", id}});
  ASSERT_TRUE(b->ReadUntil([](const json& f) { return IsType(f, "session_subscribed"); }, 20s)) << b->FramesText();
  ASSERT_TRUE(RunTurn(*a, id, "hello", kGreeting)) << a->FramesText();
  EXPECT_TRUE(b->ReadUntil([&](const json& f) { return IsAssistantText(f, id, kGreeting); }, 30s)) << b->FramesText();
  b->Close();

  // The prompting connection leaves at once: the answer is produced with nobody attached.
  a->Send({{"type", "send_prompt"}, {"session_id", id}, {"prompt", "please be chatty"}});
  a->Close();
  ASSERT_TRUE(api_.WaitForAnswers(2, 60)) << server_->Output();
  // The CLI's last lines follow the model's answer by a moment.
  std::this_thread::sleep_for(1s);
  SocketClient* c = Connect();
  ASSERT_TRUE(c);
  c->Send({{"type", "subscribe_session"}, {"session_id", id}});
  EXPECT_TRUE(c->ReadUntil([&](const json& f) { return IsAssistantText(f, id, kGreeting); }, 20s))
      << "no replay of the unattended answer:\n" << c->FramesText();
  json stored = LoadMessages(*c, id);
  EXPECT_EQ(stored.size(), 4u) << stored.dump();
}

TEST_F(PromptRoadTest, ARestartedProgramRestoresTheSessionAndTheCliResumesIt) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::string id, cli_session;
  {
    SocketClient* ws = Connect();
    ASSERT_TRUE(ws);
    id = CreateSession(*ws);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(RunTurn(*ws, id, "hello", kGreeting)) << ws->FramesText();
    cli_session = ws->frames().back()["session"].value("claude_session_id", "");
    ASSERT_FALSE(cli_session.empty());
  }
  clients_.clear();
  ASSERT_TRUE(server_->Stop()) << server_->Output();
  ASSERT_NO_FATAL_FAILURE(StartServer());

  SocketClient* ws = Connect();
  ASSERT_TRUE(ws);
  json stored = LoadMessages(*ws, id);
  ASSERT_EQ(stored.size(), 2u) << stored.dump();
  EXPECT_EQ(stored[0].value("content", ""), "hello");

  ASSERT_TRUE(RunTurn(*ws, id, "and again", kGreeting)) << ws->FramesText() << server_->Output();
  // The CLI was started on its own conversation, and the model saw the earlier exchange.
  bool resumed = false;
  for (pid_t child : server_->Children()) {
    const std::string cmd = CommandLine(child);
    if (cmd.find("--resume " + cli_session) != std::string::npos) resumed = true;
  }
  EXPECT_TRUE(resumed) << "no CLI child runs with --resume " << cli_session;
  const auto requests = api_.MessageRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests.back(), HasSubstr("hello"));
  EXPECT_THAT(requests.back(), HasSubstr(std::string(kGreeting)));
  EXPECT_THAT(requests.back(), HasSubstr("and again"));
  stored = LoadMessages(*ws, id);
  EXPECT_EQ(stored.size(), 4u) << stored.dump();
}

}  // namespace
}  // namespace rezaza::e2e

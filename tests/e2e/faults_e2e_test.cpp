// The program under faults a user runs into: the agent CLI killed in the middle of a turn, a
// client that stops reading, the program itself killed during a turn, and many sessions with
// several connections each at once.
#include <signal.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

namespace rezaza::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kFaultsGreeting = "Hello from the stand-in.";
// How long a CLI may take to go once the program that started it was killed: its death
// signal is immediate, so this is slack for a loaded machine, far below the held answer.
constexpr auto kCliGoneBound = 5s;

// The agent CLIs among the program's children: those whose program is the CLI, and with
// `dead_too` every child that has died and is not reaped yet (a killed CLI has no command line
// left). Only the program's name counts: other children (a git check) name the HOME folder,
// ".claude" included, in their arguments, and a finished one is briefly a dead child too.
std::vector<pid_t> CliChildren(const ServerProcess& server, bool dead_too = true) {
  std::vector<pid_t> out;
  for (pid_t child : server.Children()) {
    const std::string command = CommandLine(child);
    const std::string program = command.substr(0, command.find(' '));
    const bool alive = Alive(child);
    if ((alive && program.find("claude") != std::string::npos) || (dead_too && !alive)) out.push_back(child);
  }
  return out;
}

std::string IntegrityCheck(const fs::path& db) {
  sqlite3* handle = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out = std::string("open failed: ") + sqlite3_errmsg(handle);
  } else {
    // A tool-server child of the killed program's CLI may still be opening the file (and
    // recovering its log) for a moment: wait for its lock rather than read "busy" as damage.
    sqlite3_busy_timeout(handle, 10000);
    const int rc = sqlite3_exec(
        handle, "PRAGMA integrity_check",
        [](void* text, int, char** values, char**) {
          *static_cast<std::string*>(text) += values[0] != nullptr ? values[0] : "";
          return 0;
        },
        &out, nullptr);
    if (rc != SQLITE_OK) out += std::string("integrity_check failed: ") + sqlite3_errmsg(handle);
  }
  sqlite3_close(handle);
  return out;
}

class FaultsTest : public E2eTest {};

TEST_F(FaultsTest, ACliKilledMidTurnLeavesTheSessionInErrorWithNothingLostOrLeftBehind) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  SocketClient* ws = Connect();
  ASSERT_TRUE(ws);
  const std::string id = CreateSession(*ws);
  ASSERT_FALSE(id.empty());
  ws->Send({{"type", "send_prompt"}, {"session_id", id}, {"prompt", "please be slow"}});
  ASSERT_TRUE(api_.WaitForSlowAnswer(60)) << server_->Output();
  const std::vector<pid_t> clis = CliChildren(*server_, /*dead_too=*/false);
  ASSERT_EQ(clis.size(), 1u);
  ASSERT_EQ(::kill(clis[0], SIGKILL), 0);

  EXPECT_TRUE(ws->ReadUntil([&](const json& f) { return IsStatus(f, id, "error"); }, 30s)) << ws->FramesText();
  // The user is told why.
  EXPECT_THAT(ws->frames().back()["session"].value("error_message", ""), HasSubstr("killed")) << ws->FramesText();
  // The dead CLI was reaped and no other took its place.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = CliChildren(*server_).empty();
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "left behind: " << CommandLine(clis[0]);
  json stored = LoadMessages(*ws, id);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0].value("content", ""), "please be slow") << stored.dump();
  // The next prompt starts a CLI again.
  ws->ClearFrames();
  EXPECT_TRUE(RunTurn(*ws, id, "hello", kFaultsGreeting)) << ws->FramesText();
}

// A connection that never reads holds up neither the session's other connection nor the
// turn: the answers are bulky enough (a scripted CLI's flood) to fill its socket buffers.
TEST_F(FaultsTest, AClientThatStopsReadingDoesNotSlowTheOthers) {
  constexpr int kMessages = 4000;
  constexpr int kTextBytes = 4096;
  const fs::path cli_dir = work_.path() / "cli";
  fs::create_directories(cli_dir);
  fs::create_symlink(REZAZA_FAKE_CLAUDE, cli_dir / "claude");
  std::string script =
      "expect \"initialize\"\n"
      "send {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"req_1\","
      "\"response\":{}}}\n";
  for (int turn = 0; turn < 2; ++turn) {
    script += "expect \"user\"\nflood " + std::to_string(kMessages) + " " + std::to_string(kTextBytes) + "\n";
    script += R"(send {"type":"result","subtype":"success","duration_ms":5,"duration_api_ms":4,"is_error":false,)"
              R"("num_turns":1,"session_id":"cli-1","total_cost_usd":0.01,"usage":{}})"
              "\n";
  }
  script += "wait-eof\n";
  const fs::path script_path = work_.path() / "flood.txt";
  std::ofstream(script_path) << script;
  ASSERT_NO_FATAL_FAILURE(StartServer(cli_dir.string(), {"FAKE_CLAUDE_SCRIPT=" + script_path.string()}));

  SocketClient* fast = Connect();
  ASSERT_TRUE(fast);
  const std::string id = CreateSession(*fast);
  ASSERT_FALSE(id.empty());
  const auto turn = [&] {
    const auto start = std::chrono::steady_clock::now();
    fast->ClearFrames();
    fast->Send({{"type", "send_prompt"}, {"session_id", id}, {"prompt", "hello"}});
    int answers = 0;
    const bool idle = fast->ReadUntil(
        [&](const json& f) {
          if (IsType(f, "agent_message") && f.value("role", "") == "assistant") ++answers;
          return answers > 0 && IsStatus(f, id, "idle");
        },
        120s);
    EXPECT_TRUE(idle) << fast->FramesText().substr(0, 2000);
    EXPECT_EQ(answers, kMessages);
    return std::chrono::steady_clock::now() - start;
  };
  const auto alone = turn();

  SocketClient* slow = Connect();
  ASSERT_TRUE(slow);
  slow->Send({{"type", "subscribe_session"}, {"session_id", id}});
  const auto beside_a_stalled_one = turn();
  // A write to the stalled connection may wait for its 10 s deadline: the fast one must not.
  EXPECT_LT(beside_a_stalled_one, 2 * alone + 5s)
      << "alone " << std::chrono::duration_cast<std::chrono::milliseconds>(alone).count() << " ms, beside a stalled "
      << "client " << std::chrono::duration_cast<std::chrono::milliseconds>(beside_a_stalled_one).count() << " ms";
}

TEST_F(FaultsTest, TheProgramKilledDuringATurnReopensItsDatabaseWithEveryFinishedTurn) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::string id;
  std::vector<pid_t> clis;
  {
    SocketClient* ws = Connect();
    ASSERT_TRUE(ws);
    id = CreateSession(*ws);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(RunTurn(*ws, id, "hello", kFaultsGreeting)) << ws->FramesText();
    ws->Send({{"type", "send_prompt"}, {"session_id", id}, {"prompt", "please be slow"}});
    ASSERT_TRUE(api_.WaitForSlowAnswer(60));
    clis = CliChildren(*server_);
  }
  ASSERT_FALSE(clis.empty());
  server_->Kill();
  clients_.clear();
  // The CLI dies with the program, though its model request is still held open.
  for (pid_t cli : clis) {
    const auto until = std::chrono::steady_clock::now() + kCliGoneBound;
    while (Alive(cli) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(Alive(cli)) << "the agent CLI " << cli << " outlived the killed program";
  }

  EXPECT_EQ(IntegrityCheck(home_.path() / ".claude" / "rezaza" / "rezaza.db"), "ok");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  SocketClient* ws = Connect();
  ASSERT_TRUE(ws);
  json stored = LoadMessages(*ws, id);
  ASSERT_GE(stored.size(), 2u) << stored.dump();
  EXPECT_EQ(stored[0].value("content", ""), "hello");
  EXPECT_THAT(stored[1].value("content", ""), HasSubstr(std::string(kFaultsGreeting)));
  // The list does not show the interrupted turn as still running.
  ws->ClearFrames();
  ws->Send({{"type", "list_sessions"}});
  ASSERT_TRUE(ws->ReadUntil([](const json& f) { return IsType(f, "sessions_list"); }, 20s)) << ws->FramesText();
  bool listed = false;
  for (const json& s : ws->frames().back()["sessions"]) {
    if (s.value("id", "") != id) continue;
    listed = true;
    EXPECT_NE(s.value("status", ""), "processing") << s.dump();
  }
  EXPECT_TRUE(listed) << ws->FramesText();
  ws->ClearFrames();
  // The session is usable again.
  ws->Send({{"type", "subscribe_session"}, {"session_id", id}});
  EXPECT_TRUE(ws->ReadUntil([&](const json& f) { return IsStatus(f, id, "idle"); }, 20s)) << ws->FramesText();
  ws->ClearFrames();
  EXPECT_TRUE(RunTurn(*ws, id, "after the crash", kFaultsGreeting)) << ws->FramesText() << server_->Output();
}

// Ten sessions at once, each with a prompting and a watching connection, over several
// rounds: every frame of a session reaches that session's connections only, everything is
// stored where it belongs, and the program's memory does not grow with the rounds.
TEST_F(FaultsTest, TenSessionsWithTwoConnectionsEachStayApartAndMemoryStaysFlat) {
  constexpr int kSessions = 10;
  constexpr int kRounds = 12;
  // Twenty connections: above the first start's cap of ten.
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(server_->Stop());
  ASSERT_NO_FATAL_FAILURE(EditConfig([](json& c) { c["agent"]["max_concurrent_sessions"] = 2 * kSessions; }));
  ASSERT_NO_FATAL_FAILURE(StartServer());

  struct Session {
    std::string id;
    SocketClient* prompter = nullptr;
    SocketClient* watcher = nullptr;
  };
  std::vector<Session> sessions(kSessions);
  for (Session& s : sessions) {
    s.prompter = Connect();
    s.watcher = Connect();
    ASSERT_TRUE(s.prompter && s.watcher);
    s.id = CreateSession(*s.prompter);
    ASSERT_FALSE(s.id.empty());
    s.watcher->Send({{"type", "subscribe_session"}, {"session_id", s.id}});
    ASSERT_TRUE(s.watcher->ReadUntil([](const json& f) { return IsType(f, "session_subscribed"); }, 20s));
  }
  std::vector<long> rss;
  for (int round = 0; round < kRounds; ++round) {
    for (Session& s : sessions) {
      s.prompter->ClearFrames();
      s.watcher->ClearFrames();
      s.prompter->Send({{"type", "send_prompt"},
                        {"session_id", s.id},
                        {"prompt", "round " + std::to_string(round) + " of " + s.id}});
    }
    for (Session& s : sessions) {
      for (SocketClient* c : {s.prompter, s.watcher}) {
        bool answered = false;
        EXPECT_TRUE(c->ReadUntil(
            [&](const json& f) {
              if (IsAssistantText(f, s.id, kFaultsGreeting)) answered = true;
              return answered && IsStatus(f, s.id, "idle");
            },
            90s))
            << "round " << round << ":\n" << c->FramesText();
        for (const json& f : c->frames()) {
          if (IsType(f, "agent_message") || IsType(f, "agent_tool_use") || IsType(f, "agent_error")) {
            EXPECT_EQ(f.value("session_id", ""), s.id) << "cross-talk: " << f.dump();
          }
        }
      }
    }
    rss.push_back(server_->RssKiB());
  }
  for (Session& s : sessions) {
    json stored = LoadMessages(*s.prompter, s.id);
    ASSERT_EQ(stored.size(), 2u * kRounds) << stored.dump();
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(stored[2 * round].value("content", ""), "round " + std::to_string(round) + " of " + s.id);
    }
  }
  // The first rounds warm caches and pools up; after them the rounds must cost nothing lasting.
  std::string figures;
  for (long r : rss) figures += std::to_string(r) + " ";
  EXPECT_LT(rss.back() - rss[1], 8 * 1024) << "resident KiB per round: " << figures;
  std::cerr << "resident KiB per round: " << figures << "\n";
}

}  // namespace
}  // namespace rezaza::e2e

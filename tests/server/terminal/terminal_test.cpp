/*
 * Runs real shells on pseudo-terminals, first through PTYManager alone and then over a WebSocket
 * on a test server, to check which shells may start, how many, when they end and what a client
 * sees. The socket fixture builds manager, handler and server in that order and takes them down in
 * reverse, since each is built on the one before. Output and exits come in their own time, so the
 * tests wait for a frame or a condition before checking state. One test finds leftover processes
 * through /proc and so needs Linux.
 */
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http/ctx.h"
#include "platform/http/status.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "platform/server_fixture.h"
#include "server/terminal/pty_manager.h"
#include "server/terminal/terminal_handler.h"
#include "server/terminal/terminal_store.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::server::terminal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::WaitUntil;
using rezaza::testing::TempDir;

// The sweep test counts its 59 s and 61 s from the one-minute idle timeout set here, so the two
// have to change together. /bin/bash must exist on the machine.
Config TestConfig(int max = 4) {
  return Config{.Enabled = true,
                .DefaultShell = "/bin/bash",
                .IdleTimeoutMinutes = 1,
                .MaxConcurrentTerminals = max,
                .AllowedShells = {"/bin/bash", "/bin/zsh", "/bin/sh"},
                // A quiet, predictable prompt; no rc files of the machine's user.
                .Environment = {{"PS1", "$ "}, {"HOME", "/nonexistent-home"}, {"TERM", "dumb"}}};
}

// The processes whose session is `sid`.
std::vector<pid_t> SessionMembers(pid_t sid) {
  // Looks at sessions because job control gives each job a process group of its own, while the
  // session stays the shell's.
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  while (struct dirent* e = ::readdir(proc)) {
    // Only entries with numeric names in /proc are processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t pid = std::atoi(e->d_name);
    // A process that ends between readdir and this call yields -1, which equals no real session
    // id.
    if (::getsid(pid) == sid) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

TEST(PTYManagerTest, ShellChecksInOrder) {
  TempDir dir;
  fs::create_symlink("/bin/bash", dir.path() / "linked-bash");
  fs::create_symlink("/bin/true", dir.path() / "linked-true");
  PTYManager m(TestConfig());
  struct Case {
    std::string shell, want;
  };
  // Each case passes the checks ahead of the one it fails: absolute path, characters, existence,
  // directory, allowed list. So "/tmp", which is not in the list either, is reported as a
  // directory. A ".." inside the path counts as invalid characters, even where it leads back to an
  // allowed shell.
  for (const auto& c : std::vector<Case>{
           {"bash", R"(shell must be an absolute path, got "bash")"},
           {"/bin/bash -l", R"(shell path contains invalid characters: "/bin/bash -l")"},
           {"/bin/../bin/bash", R"(shell path contains invalid characters: "/bin/../bin/bash")"},
           {"/bin/ba$h", R"(shell path contains invalid characters: "/bin/ba$h")"},
           {"/no/such/shell", R"(shell path does not exist or cannot be resolved: "/no/such/shell": )"},
           {"/tmp", R"(shell path is a directory, not an executable: "/tmp")"},
           {(dir.path() / "linked-true").string(),
            "shell \"" + (dir.path() / "linked-true").string() + "\" is not in the allowed shells list"},
       }) {
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, m.SpawnTerminal("s1", "", c.shell));
    // Compares only the start, since the message for a path that can't be resolved goes on after
    // the last colon.
    EXPECT_TRUE(err.message().starts_with(c.want)) << c.shell << ": " << err.message();
  }
  // A link to an allowed shell is accepted through its resolved path.
  RZ_ASSERT_OK(m.SpawnTerminal("s1", "", (dir.path() / "linked-bash").string()));

  Config none = TestConfig();
  none.AllowedShells.clear();
  PTYManager strict(none);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, strict.SpawnTerminal("s1", "", "/bin/sh"));
  EXPECT_EQ(err.message(), R"(shell "/bin/sh" is not allowed (no allowed shells configured))");
  // An empty shell name asks for the configured default, which starts even with an empty list; the
  // list limits what a caller may name.
  RZ_ASSERT_OK(strict.SpawnTerminal("s1", "", ""));
}

TEST(PTYManagerTest, DefaultShellFallsBack) {
  // The configured shell wins if it exists, then SHELL, then /bin/bash. SHELL is set here so that
  // the result does not depend on the machine's own value.
  rezaza::testing::ScopedEnv shell("SHELL", "/bin/sh");
  EXPECT_EQ(ResolveDefaultShell("/bin/bash"), "/bin/bash");
  EXPECT_EQ(ResolveDefaultShell("/no/zsh"), "/bin/sh");
  rezaza::testing::ScopedEnv no_shell("SHELL", std::nullopt);
  EXPECT_EQ(ResolveDefaultShell("/no/zsh"), "/bin/bash");
}

TEST(PTYManagerTest, ConcurrencyLimitCountsOnlyLiveTerminals) {
  PTYManager m(TestConfig(2));
  RZ_ASSERT_OK_AND_ASSIGN(auto a, m.SpawnTerminal("s1", "", ""));
  RZ_ASSERT_OK(m.SpawnTerminal("s1", "", ""));
  // Two live shells fill the limit of 2, so the third start is refused.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, m.SpawnTerminal("s1", "", ""));
  EXPECT_EQ(err.message(), "max concurrent terminals (2) reached");

  // The exit is noticed some time after the write, so the wait is needed: the last start below
  // could otherwise still find both places taken. After it one place is free, although two
  // sessions are listed.
  RZ_ASSERT_OK(a->PTYFile->Write("exit 3\n"));
  ASSERT_TRUE(WaitUntil([&] { return a->Ended(); }));
  EXPECT_EQ(a->Snapshot().ExitCode, 3);
  EXPECT_EQ(m.ListSessionsByAgent("s1").size(), 2u);  // the ended one is still listed
  RZ_ASSERT_OK(m.SpawnTerminal("s1", "", ""));
}

TEST(PTYManagerTest, ResizeKillAndStats) {
  PTYManager m(TestConfig());
  RZ_ASSERT_OK_AND_ASSIGN(auto t, m.SpawnTerminal("s1", "", ""));
  EXPECT_EQ(t->Snapshot().Rows, 24);
  EXPECT_EQ(t->Snapshot().Cols, 80);
  EXPECT_TRUE(t->ID.starts_with("term_"));
  EXPECT_EQ(t->ID.size(), 5u + 32u);

  // A zero in one dimension is enough for a refusal, and the message names both.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto bad, m.ResizeTerminal(t->ID, 24, 0));
  EXPECT_EQ(bad.message(), "invalid terminal size: rows=24, cols=0");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto missing, m.ResizeTerminal("term_x", 10, 10));
  EXPECT_EQ(missing.message(), "terminal session not found: term_x");
  RZ_ASSERT_OK(m.ResizeTerminal(t->ID, 30, 100));
  EXPECT_EQ(t->Snapshot().Cols, 100);
  EXPECT_EQ(m.GetStats().ActiveTerminals, 1);

  // Killing an unknown ID succeeds, unlike resizing one, so killing the same terminal twice is no
  // error.
  RZ_ASSERT_OK(m.KillTerminal("term_unknown"));
  RZ_ASSERT_OK(m.KillTerminal(t->ID));
  // The entry has left the list once KillTerminal returns, but the process may take longer to die.
  // The test still holds the session object and waits on that.
  EXPECT_TRUE(m.ListSessionsByAgent("s1").empty());
  ASSERT_TRUE(WaitUntil([&] { return t->Ended(); }));
  EXPECT_EQ(t->Snapshot().ExitCode, -1);  // ended by a signal
}

TEST(PTYManagerTest, SweepKeepsWhatIsInUseAndDropsWhatIsNot) {
  PTYManager m(TestConfig());  // idle timeout: one minute
  RZ_ASSERT_OK_AND_ASSIGN(auto idle, m.SpawnTerminal("s1", "", ""));
  RZ_ASSERT_OK_AND_ASSIGN(auto used, m.SpawnTerminal("s1", "", ""));
  RZ_ASSERT_OK_AND_ASSIGN(auto ended, m.SpawnTerminal("s1", "", ""));
  RZ_ASSERT_OK(ended->PTYFile->Write("exit\n"));
  ASSERT_TRUE(WaitUntil([&] { return ended->Ended(); }));

  // The pause must be longer than the 1 s by which `now` passes the timeout. After 1.2 s `used`
  // has been idle for at most 59.8 s at `now`; without the pause it could be over the minute as
  // well.
  std::this_thread::sleep_for(1200ms);
  used->Touch();  // what the relays do for every piece of input and output

  // 61 s after the first start: `idle` has had no activity for longer than a minute;
  // `used` was active 1.2 s after its start, so it has been idle for less.
  const base::Time now = idle->CreatedAt.Add(61s);
  const base::Time ended_at = *ended->Snapshot().EndedAt;
  // Time is passed in, so no real minute has to go by. If the shell ended 0.2 s after the first
  // start, this sweep runs at 59.2 s and keeps it; the next, at 61 s, finds it ended for 60.8 s
  // and drops it. Taking the earlier time keeps the two sweeps in order.
  m.SweepForTesting(ended_at.Add(59s) < now ? ended_at.Add(59s) : now);
  EXPECT_TRUE(m.GetSession(ended->ID).ok()) << "ended 59 s ago: still listed";
  m.SweepForTesting(now);
  EXPECT_FALSE(m.GetSession(idle->ID).ok());
  EXPECT_TRUE(m.GetSession(used->ID).ok());
  EXPECT_FALSE(m.GetSession(ended->ID).ok()) << "ended 61 s ago: removed";
  // Dropping an idle terminal also ends its shell, but not at once, hence the wait.
  ASSERT_TRUE(WaitUntil([&] { return idle->Ended(); }));
  EXPECT_FALSE(used->Ended());
}

TEST(PTYManagerTest, ShutdownLeavesNoShellOrJobBehind) {
  auto m = std::make_unique<PTYManager>(TestConfig());
  RZ_ASSERT_OK_AND_ASSIGN(auto t, m->SpawnTerminal("s1", "", ""));
  // The shell leads its own session, so its pid is also the session id.
  const pid_t sid = t->PTYFile->pid();
  // A background job (a process group of its own under job control) and a foreground one.
  RZ_ASSERT_OK(t->PTYFile->Write("sleep 300 &\nsleep 301\n"));
  // The shell and the two sleeps make three. Shutting down sooner could miss the jobs this test is
  // about.
  ASSERT_TRUE(WaitUntil([&] { return SessionMembers(sid).size() >= 3; }));
  RZ_ASSERT_OK(m->Shutdown());
  // The whole session has to empty: a signal to the shell's process group alone would not reach
  // the sleeps, which run in groups of their own.
  EXPECT_TRUE(WaitUntil([&] { return SessionMembers(sid).empty(); })) << SessionMembers(sid).size() << " left";
  EXPECT_EQ(m->ListSessionsByAgent("s1").size(), 0u);
}

// ---- the socket ----

class FakeStore final : public TerminalSessionStore {
 public:
  base::Status SaveTerminalSession(const TerminalSession&) override { return base::OkStatus(); }
  // Answers as for a missing row, so in these tests a terminal can be found only while the manager
  // holds it.
  base::Result<StoredTerminal> GetTerminalSession(const std::string& id) override { return base::Error("no rows"); }
  base::Result<std::vector<StoredTerminal>> ListTerminalsByAgent(const std::string&) override { return {}; }
  base::Result<std::vector<StoredTerminal>> GetActiveTerminalsByAgent(const std::string&) override { return {}; }
  base::Status UpdateTerminalActivity(const std::string&) override { return base::OkStatus(); }
  base::Status UpdateTerminalEnd(const std::string&, std::optional<std::int64_t>) override { return base::OkStatus(); }
  base::Status RecordCommand(const std::string& id, const std::string& command) override {
    std::lock_guard lock(mu);
    commands.push_back(command);
    return base::OkStatus();
  }
  base::Result<std::vector<std::string>> GetCommandHistory(const std::string&, int) override { return {}; }
  base::Status DeleteTerminalSession(const std::string&) override { return base::OkStatus(); }
  base::Result<StoredTerminalStats> GetStats() override { return StoredTerminalStats{}; }

  // Returns a copy made under the lock, because RecordCommand may run on a server thread while the
  // test looks at the list.
  std::vector<std::string> Commands() {
    std::lock_guard lock(mu);
    return commands;
  }

 private:
  std::mutex mu;
  std::vector<std::string> commands;
};

class TerminalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_unique<PTYManager>(TestConfig());
    store_ = std::make_shared<FakeStore>();
    handler_ = std::make_unique<TerminalHandler>(*manager_, store_);
    Serve(handler_.get());
  }
  // The server goes first so that no route can still use the handler, and the manager goes last
  // because the handler was built on it.
  void TearDown() override {
    server_.reset();
    handler_.reset();
    manager_.reset();
  }
  // The route keeps `handler` as a bare pointer, so the handler must outlive server_. A second
  // call replaces the running server.
  void Serve(TerminalHandler* handler) {
    server_ = std::make_unique<platform::testing::TestServer>();
    TerminalSocketOptions options{.allowed_origins = websocket::buildAllowedOriginSet({"http://app.example:3333"}),
                                  .validate_token = [](std::string_view t) { return t == "good"; },
                                  .handler = handler};
    server_->router().Get("/api/agent/sessions/:id/terminal/ws", NewTerminalSocketRoute(options));
    server_->Start();
  }
  std::string Path(const std::string& terminal_id, const std::string& token = "good") {
    return "/api/agent/sessions/s1/terminal/ws?terminal_id=" + terminal_id + "&token=" + token;
  }
  base::Result<std::shared_ptr<platform::websocket::Conn>> Dial(const std::string& path,
                                                                const std::string& origin = "http://app.example:3333",
                                                                const std::string& cookie = "") {
    platform::websocket::DialOptions o;
    if (!origin.empty()) o.headers.Set("Origin", origin);
    if (!cookie.empty()) o.headers.Set("Cookie", cookie);
    // Turns a frame that never comes into a failed read after ten seconds, where ReadUntil would
    // otherwise hang.
    o.conn.read_timeout = 10s;
    return platform::websocket::Dial(server_->ws_url(path), o);
  }
  // Frames until one of `type` whose data holds `text` (or any, when empty) comes.
  static bool ReadUntil(platform::websocket::Conn& ws, const std::string& type, const std::string& text,
                        std::string* got = nullptr) {
    // Shell text can be split at any point, so output is joined across frames: "hi-" and "42" in
    // two frames still match "hi-42". Frames of other types are searched one by one in their raw
    // JSON. Each call starts empty and does not see output that an earlier call consumed.
    std::string output;
    for (;;) {
      auto msg = ws.Read();
      if (!msg) return false;
      auto j = nlohmann::json::parse(msg->data);
      if (j["type"] == "terminal.output") output += j["data"].get<std::string>();
      if (j["type"] == type && (text.empty() || (type == "terminal.output" ? output : msg->data).find(text) != std::string::npos)) {
        if (got) *got = output;
        return true;
      }
    }
  }
  // ASSERT_TRUE needs a void function and returns from Input alone, so the calling test goes on
  // after a failed write.
  static void Input(platform::websocket::Conn& ws, const std::string& text) {
    ASSERT_TRUE(ws.WriteText(nlohmann::json{{"type", "terminal.input"}, {"data", text}}.dump()).ok());
  }

  std::unique_ptr<PTYManager> manager_;
  std::shared_ptr<FakeStore> store_;
  std::unique_ptr<TerminalHandler> handler_;
  std::unique_ptr<platform::testing::TestServer> server_;
};

TEST_F(TerminalSocketTest, AdmissionRefusals) {
  platform::testing::RawClient raw(server_->address());
  // A handshake written by hand, with no Origin header, is refused on this route. The raw client
  // also gives access to the response body.
  raw.Send("GET " + Path("x") + " HTTP/1.1\r\nHost: " + server_->address() +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  auto res = raw.ReadResponse();
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "Forbidden: origin not allowed");

  RZ_ASSERT_ERROR_AND_ASSIGN(auto evil, Dial(Path("x"), "http://evil.example"));
  EXPECT_EQ(platform::http::StatusOf(evil), 403);
  // The origin is good here, so the 401 comes from the token check.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto no_token, Dial(Path("x", "bad")));
  EXPECT_EQ(platform::http::StatusOf(no_token), 401);
  // A stale login cookie does not hide a valid token in the query.
  RZ_ASSERT_OK(Dial(Path("x"), "http://app.example:3333", "session_token=expired"));
  // Our own origin is always fine.
  RZ_ASSERT_OK(Dial(Path("x"), "http://" + server_->address()));
}

TEST_F(TerminalSocketTest, UnknownTerminalGetsOneErrorFrame) {
  // The token is good, so the upgrade succeeds, and the unknown ID is reported inside the socket.
  RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(Path("term_nope")));
  RZ_ASSERT_OK_AND_ASSIGN(auto msg, ws->Read());
  // The phrase appears twice because the manager's own message already begins with it and the
  // handler puts it in front again.
  EXPECT_EQ(nlohmann::json::parse(msg.data),
            (nlohmann::json{{"type", "terminal.error"},
                            {"error", "terminal session not found: terminal session not found: term_nope"}}));
  // The server closes the socket after that one frame.
  EXPECT_FALSE(ws->Read().ok());
}

TEST_F(TerminalSocketTest, EchoSizeAndRecordedCommands) {
  RZ_ASSERT_OK_AND_ASSIGN(auto t, manager_->SpawnTerminal("s1", "", ""));
  RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(Path(t->ID)));
  ASSERT_TRUE(ReadUntil(*ws, "terminal.ready", ""));
  // The terminal echoes the typed text with the sum unsolved, so "hi-42" can only come from the
  // shell having run the command.
  Input(*ws, "echo hi-$((40+2))\n");
  ASSERT_TRUE(ReadUntil(*ws, "terminal.output", "hi-42"));
  Input(*ws, "stty size\n");
  ASSERT_TRUE(ReadUntil(*ws, "terminal.output", "24 80"));
  // Ends in a carriage return instead of a newline and is missing from the recorded list; the
  // lines that are recorded lose their final newline.
  Input(*ws, "echo not-recorded\r");
  ASSERT_TRUE(ReadUntil(*ws, "terminal.output", "not-recorded"));
  EXPECT_THAT(store_->Commands(), ::testing::ElementsAre("echo hi-$((40+2))", "stty size"));

  ASSERT_TRUE(ws->WriteText(R"({"type":"terminal.resize","rows":24,"cols":0})").ok());
  ASSERT_TRUE(ReadUntil(*ws, "terminal.error", "resize failed: invalid terminal size: rows=24, cols=0"));
}

TEST_F(TerminalSocketTest, ReconnectionReplacesTheSocketAndKeepsTheShell) {
  RZ_ASSERT_OK_AND_ASSIGN(auto t, manager_->SpawnTerminal("s1", "", ""));
  RZ_ASSERT_OK_AND_ASSIGN(auto first, Dial(Path(t->ID)));
  ASSERT_TRUE(ReadUntil(*first, "terminal.ready", ""));
  // A shell variable lives only in that process, so reading it back through the second socket
  // shows that the shell was not restarted. "set-still-here" does not occur in the typed line, so
  // the echo can't match it.
  Input(*first, "export KEPT=still-here; echo set-$KEPT\n");
  ASSERT_TRUE(ReadUntil(*first, "terminal.output", "set-still-here"));

  RZ_ASSERT_OK_AND_ASSIGN(auto second, Dial(Path(t->ID)));
  ASSERT_TRUE(ReadUntil(*second, "terminal.ready", ""));
  // The first socket is closed by the reconnection.
  while (first->Read().ok()) {
  }
  Input(*second, "echo $KEPT\n");
  ASSERT_TRUE(ReadUntil(*second, "terminal.output", "still-here"));
  EXPECT_FALSE(t->Ended());

  // Invalid JSON detaches the socket; the terminal keeps running.
  ASSERT_TRUE(second->WriteText("{not json").ok());
  // Reading until failure waits for the server to close the socket, so the checks below look at
  // the terminal after the detachment.
  while (second->Read().ok()) {
  }
  EXPECT_TRUE(manager_->GetSession(t->ID).ok());
  EXPECT_FALSE(t->Ended());
}

TEST_F(TerminalSocketTest, CloseFromTheSocketEndsTheTerminal) {
  RZ_ASSERT_OK_AND_ASSIGN(auto t, manager_->SpawnTerminal("s1", "", ""));
  RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(Path(t->ID)));
  ASSERT_TRUE(ReadUntil(*ws, "terminal.ready", ""));
  ASSERT_TRUE(ws->WriteText(R"({"type":"terminal.close"})").ok());
  ASSERT_TRUE(ReadUntil(*ws, "terminal.exited", t->ID));
  // The manager has let go of the terminal by the time the exited frame arrives, while the process
  // itself may end a little later.
  EXPECT_FALSE(manager_->GetSession(t->ID).ok());
  EXPECT_TRUE(WaitUntil([&] { return t->Ended(); }));
}

TEST_F(TerminalSocketTest, DisabledTerminals) {
  // A null handler means terminals are switched off. The upgrade still succeeds, and the reason
  // comes as a frame without a "type" field, before any lookup of the terminal.
  Serve(nullptr);
  RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(Path("x")));
  RZ_ASSERT_OK_AND_ASSIGN(auto msg, ws->Read());
  EXPECT_EQ(msg.data, R"({"error":"Terminal functionality is not enabled"})");
}

}  // namespace
}  // namespace rezaza::server::terminal

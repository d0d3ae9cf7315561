/*
 * Runs the remote access manager end to end without a real tunnel service. A scripted provider
 * supplies failures or real loopback listeners, a fake server accepts on them, and a recording
 * clock turns the retry pauses into a list of numbers. The manager's own thread of work drives
 * these while the test waits on counters, so the shared state in the helpers is guarded by a
 * mutex. The fixture collects each published status and log line, and most tests compare those
 * sequences. Scripted steps have to be added before the Start that should use them, because an
 * Open that is already waiting no longer looks at the script.
 */
#include "remoteaccess/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_codec.h"
#include "base/unique_fd.h"
#include "testing/eventually.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::remoteaccess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rezaza::testing::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The last four characters matter: the settings view shows them as the token's hint.
constexpr std::string_view kManagerTestToken = "tok_ABCDEFGH1234";
constexpr std::string_view kManagerTestURL = "https://quiet-otter.ngrok.app";

// A real listening socket on 127.0.0.1 with a made-up public URL.
class LoopbackListener final : public Listener {
 public:
  // The port is left at zero so the system picks a free one, and getsockname() then reads back
  // which one it was. Tests running side by side therefore don't collide.
  LoopbackListener() {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  base::Result<std::shared_ptr<Conn>> Accept() override {
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is an ordinary result here, since that is how a shut-down listener ends the
    // server's loop.
    if (fd < 0) return base::Errorf("accept: errno {}", errno);
    return NewSocketConn(base::UniqueFd(fd));
  }
  NetAddr Addr() const override { return {.Network = "tcp", .IP = "127.0.0.1", .Port = port_}; }
  // shutdown() wakes a blocked accept(); the socket itself goes with the object.
  base::Status Close() override {
    ::shutdown(fd_.get(), SHUT_RDWR);
    return base::OkStatus();
  }
  // The tests look for this value first and for "us" after a reconnect, which shows that the
  // region was replaced.
  std::string Region() const override { return "eu"; }
  std::string URL() const override { return std::string(kManagerTestURL); }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
};

// A provider whose Open follows a script: each step fails with its error or opens a real
// loopback listener; past the script, Open waits for its context.
class ScriptedProvider final : public Provider {
 public:
  struct Step {
    std::optional<base::Error> err;  // none: open a listener
  };
  std::string Name() const override { return "ngrok"; }
  base::Result<std::unique_ptr<Listener>> Open(const base::ContextPtr& ctx, const OpenConfig& config) override {
    std::optional<Step> step;
    {
      // The call is counted and its step taken under the lock before anything blocks, so a test
      // can see that Open was entered while it is still waiting.
      std::lock_guard lock(mu);
      ++opens;
      last = config;
      if (!script.empty()) {
        step = script.front();
        script.pop_front();
      }
    }
    // The wait happens with the lock released; otherwise Opens() and Add() would block for as long
    // as Open waits. The lock is taken again only to count the call that gave up.
    if (!step) {
      ctx->Wait();
      std::lock_guard lock(mu);
      ++gave_up;
      return ctx->Err().error();
    }
    if (step->err) return *step->err;
    return std::unique_ptr<Listener>(new LoopbackListener());
  }
  // Steps go to the end of the script and are used once each, in order.
  void Add(std::vector<Step> steps) {
    std::lock_guard lock(mu);
    script.insert(script.end(), steps.begin(), steps.end());
  }
  int Opens() {
    std::lock_guard lock(mu);
    return opens;
  }
  int GaveUp() {
    std::lock_guard lock(mu);
    return gave_up;
  }
  OpenConfig Last() {
    std::lock_guard lock(mu);
    return last;
  }

  std::mutex mu;
  std::deque<Step> script;
  int opens = 0;
  int gave_up = 0;
  OpenConfig last;
};

// Records every pause and returns at once (unless the context ended).
class RecordingClock final : public TunnelClock {
 public:
  base::Time Now() override { return base::Time::Now(); }
  // The false result for an ended context tells the caller that the pause was cut short. Pauses
  // are recorded in whole seconds, with any fraction dropped.
  bool Sleep(base::Duration d, const base::ContextPtr& ctx) override {
    std::lock_guard lock(mu);
    sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return !ctx->Done();
  }
  std::vector<long> Sleeps() {
    std::lock_guard lock(mu);
    return sleeps;
  }
  std::mutex mu;
  std::vector<long> sleeps;
};

// Stands in for the HTTP server: accepts until the listener fails and keeps every
// connection open, as a server does for kept-alive connections and WebSockets.
struct FakeServer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::string> accept_errors;
  NetAddr addr;
  int serving = 0;
  int return_at_once = 0;  // this many calls return without serving

  // Runs on the manager's side until Accept fails, and hands that error back. Connections are kept
  // in a list, so ending them is left to the manager.
  base::Status Serve(const std::shared_ptr<Listener>& ln) {
    {
      std::lock_guard lock(mu);
      // Returning success without accepting looks to the manager like a tunnel that closed right
      // after it was opened.
      if (return_at_once > 0) {
        --return_at_once;
        return base::OkStatus();
      }
      // Tests dial this address. Its port stays zero until the first real call, which is how they
      // tell that serving has begun.
      addr = ln->Addr();
      ++serving;
    }
    cv.notify_all();
    for (;;) {
      // Accept blocks, so it runs before the lock is taken; tests can read the lists meanwhile.
      auto conn = ln->Accept();
      std::lock_guard lock(mu);
      if (!conn.ok()) {
        accept_errors.push_back(conn.error().message());
        --serving;
        return conn.error();
      }
      conns.push_back(*conn);
      cv.notify_all();
    }
  }
  int Port() {
    std::lock_guard lock(mu);
    return addr.Port;
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { store_path_ = SettingsPath(home_.path().string() + "/.claude"); }

  // The callbacks capture the fixture, so a manager built from this config must not outlive it.
  // The store uses a fixed 32-byte key, and a test that reopens the file has to pass the same one.
  Config BaseConfig() {
    Config cfg;
    cfg.Provider = provider_;
    cfg.Serve = [this](const std::shared_ptr<Listener>& ln) { return server_.Serve(ln); };
    auto store = NewStore(store_path_, std::string(32, 'k'));
    EXPECT_TRUE(store.ok());
    cfg.Store = std::move(*store);
    cfg.Clock = clock_;
    cfg.Logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    return cfg;
  }
  // Calling this again replaces the manager, but statuses and logs keep adding up in the same
  // lists. A test that makes several managers therefore checks them all at once.
  void Make(Config cfg) {
    manager_ = NewManager(std::move(cfg));
    unsubscribe_ = manager_->Subscribe([this](const Status& s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    });
  }
  // The token is saved before the tunnel has been started, so this opens nothing and publishes no
  // status; the first status a test sees comes from Start.
  void MakeWithToken() {
    Make(BaseConfig());
    Update u;
    u.AuthToken = std::string(kManagerTestToken);
    ASSERT_TRUE(manager_->UpdateSettings(u).ok());
  }
  std::vector<Status> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // This polls the current status and can miss one that is quickly replaced, so it suits states
  // that last. Seen() has the full sequence.
  bool WaitState(std::string_view state) {
    return Eventually([&] { return manager_->Status().State == state; });
  }
  // Stopping first means that the log lines of the shutdown are checked as well. The token check
  // thus covers each test in this fixture, whatever the test itself looks at.
  void TearDown() override {
    if (manager_) RZ_EXPECT_OK(manager_->Stop());
    for (const auto& line : Logs()) {
      EXPECT_THAT(line, Not(HasSubstr(kManagerTestToken))) << "a log line shows the token";
    }
  }

  testing::TempHome home_;
  std::string store_path_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  FakeServer server_;
  std::mutex mu_;
  std::vector<Status> seen_;
  std::vector<std::string> logs_;
  // Declared after the members that the callbacks use, so it is destroyed before them.
  std::unique_ptr<Manager> manager_;
  std::function<void()> unsubscribe_;
};

// These build script steps: one fails with the given text, the other opens a listener. The second
// shares its name with the provider's call counter but has nothing to do with it.
ScriptedProvider::Step Fails(std::string text) { return {.err = base::Error(std::move(text))}; }
ScriptedProvider::Step Opens() { return {}; }

// Four failures give pauses of 1, 2, 4 and 8 seconds. The fifth Open succeeds and its tunnel is
// lost at once, and the next pause is 1 second again, because a connection resets the count.
TEST_F(ManagerTest, BackoffDoublesAndStartsOverAfterAConnection) {
  MakeWithToken();
  provider_->Add({Fails("dial failed"), Fails("dial failed"), Fails("dial failed"), Fails("dial failed"), Opens()});
  server_.return_at_once = 1;  // the endpoint is lost at once
  RZ_ASSERT_OK(manager_->Start());
  // The sixth Open finds the script empty and waits, so the lists can't grow while they are
  // compared.
  ASSERT_TRUE(Eventually([&] { return provider_->Opens() == 6; }));
  EXPECT_THAT(clock_->Sleeps(), ElementsAre(1, 2, 4, 8, 1));

  std::vector<int> attempts;
  std::vector<std::string> messages;
  for (const auto& s : Seen()) {
    // The connected status carries no attempt number and is left out; the final 1 belongs to the
    // lost tunnel.
    if (s.Attempt > 0) attempts.push_back(s.Attempt);
    messages.push_back(s.Message);
  }
  EXPECT_THAT(attempts, ElementsAre(1, 2, 3, 4, 1));
  // The positions matter, since the checks below pick out entries 1, 5 and 6: the first failure,
  // the connection and the loss. "Connecting" is published once at the start and not again for
  // each retry.
  EXPECT_THAT(messages, ElementsAre("Connecting to ngrok\u2026", "Connection failed, retrying in 1s",
                                    "Connection failed, retrying in 2s", "Connection failed, retrying in 4s",
                                    "Connection failed, retrying in 8s", "", "Tunnel lost, reconnecting in 1s"));
  const Status failed = Seen()[1];
  EXPECT_EQ(failed.State, "connecting");
  EXPECT_EQ(failed.Error, "dial failed");
  ASSERT_TRUE(failed.NextRetryAt.has_value());
  // Between attempts the manager still counts as running, which separates a retry from a final
  // error.
  EXPECT_TRUE(failed.Running);
  const Status connected = Seen()[5];
  EXPECT_EQ(connected.State, "connected");
  EXPECT_EQ(connected.PublicURL, kManagerTestURL);
  EXPECT_EQ(connected.Region, "eu");
  EXPECT_EQ(connected.Error, "");
  EXPECT_FALSE(connected.NextRetryAt.has_value());
  const Status lost = Seen()[6];
  // Losing the tunnel clears both the address and the time of connection, so no old address is
  // shown while the manager reconnects.
  EXPECT_EQ(lost.PublicURL, "");
  EXPECT_FALSE(lost.ConnectedSince.has_value());
  EXPECT_THAT(Logs(), ::testing::Contains("remote access: connect failed (attempt 1, retry in 1s): dial failed"));
  EXPECT_THAT(Logs(), ::testing::Contains("remote access: tunnel lost (tunnel closed), reconnecting in 1s"));
}

// Doubling 32 would give 64, so the seventh pause is held at 60 seconds, and so are the next two.
// Their message is the same, and only the first of the three is published, though the attempt
// number in the status still goes up to 9.
TEST_F(ManagerTest, RepeatedFailureAtTheLongestDelayNotifiesOnce) {
  MakeWithToken();
  std::vector<ScriptedProvider::Step> steps(9, Fails("service unavailable"));
  provider_->Add(steps);
  RZ_ASSERT_OK(manager_->Start());
  ASSERT_TRUE(Eventually([&] { return provider_->Opens() == 10; }));
  EXPECT_THAT(clock_->Sleeps(), ElementsAre(1, 2, 4, 8, 16, 32, 60, 60, 60));
  int at_longest = 0;
  // The comparison adds 1 or 0, so the sum counts matching messages. A pause of 60 seconds is
  // written as "1m0s".
  for (const auto& s : Seen()) at_longest += s.Message == "Connection failed, retrying in 1m0s";
  EXPECT_EQ(at_longest, 1);
  EXPECT_EQ(manager_->Status().Attempt, 9);
}

// A permanent error is not retried: the loop ends with the state "error" and not running. That
// must not block a later Start.
TEST_F(ManagerTest, PermanentErrorEndsTheLoopAndALaterStartRunsANewOne) {
  MakeWithToken();
  provider_->Add({{.err = PermanentError(base::Error("authentication failed: bad authtoken"))}});
  RZ_ASSERT_OK(manager_->Start());
  ASSERT_TRUE(WaitState("error"));
  // Comparing the text pins the field names and their order, and shows that unset fields such as
  // the address and the retry time are left out.
  EXPECT_EQ(base::json::Dump(base::json::Value(manager_->Status())),
            R"({"status":"error","provider":"ngrok","error":"authentication failed: bad authtoken","running":false})");

  RZ_ASSERT_OK(manager_->Start());
  ASSERT_TRUE(Eventually([&] { return provider_->Opens() == 2; }));
  EXPECT_TRUE(manager_->Status().Running);
  RZ_ASSERT_OK(manager_->Stop());
  EXPECT_EQ(manager_->Status().State, "disconnected");
}

// The second Start succeeds without opening anything or publishing a status.
TEST_F(ManagerTest, StartWhileRunningOpensNothingMore) {
  MakeWithToken();
  RZ_ASSERT_OK(manager_->Start());
  ASSERT_TRUE(Eventually([&] { return provider_->Opens() == 1; }));
  const std::size_t notified = Seen().size();
  RZ_ASSERT_OK(manager_->Start());
  // The short pause gives a wrongly started second loop time to show itself before the counts are
  // compared.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(provider_->Opens(), 1);
  EXPECT_EQ(Seen().size(), notified);
}

// Start is refused for three reasons in turn: the guard, a missing token and a missing provider.
// The first manager has no token either, yet reports the guard's error, so the guard is asked
// before the token is checked.
TEST_F(ManagerTest, RefusedStartsLeaveTheStatusAlone) {
  Config cfg = BaseConfig();
  cfg.Guard = [] { return base::Status(NewGuardError("remote_access_disabled", "remote access is turned off")); };
  Make(std::move(cfg));
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error guarded, manager_->Start());
  EXPECT_EQ(guarded.message(), "remote access is turned off");
  ASSERT_NE(AsGuardError(guarded), nullptr);
  EXPECT_EQ(AsGuardError(guarded)->Code, "remote_access_disabled");

  Make(BaseConfig());
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error no_token, manager_->Start());
  EXPECT_TRUE(base::HasKind(no_token, kNoAuthtokenKind));
  EXPECT_EQ(no_token.message(), "add your ngrok authtoken first");

  Config bare;
  // With a token supplied, the refusal can only come from the parts that this config leaves out.
  bare.Env.AuthToken = std::string(kManagerTestToken);
  Make(std::move(bare));
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error unavailable, manager_->Start());
  EXPECT_EQ(unavailable.message(), "remote access is not available in this build");

  // The list spans all three managers, so being empty means that none of the refusals published
  // anything.
  EXPECT_TRUE(Seen().empty());
  EXPECT_EQ(provider_->Opens(), 0);
  EXPECT_EQ(manager_->Status().State, "disconnected");
}

// The script is empty, so Open blocks until its context ends. Stop has to cancel that context and
// then wait for the loop.
TEST_F(ManagerTest, StopCancelsAWaitingOpenAndTheLoopSetsNothingAfter) {
  MakeWithToken();
  RZ_ASSERT_OK(manager_->Start());
  ASSERT_TRUE(Eventually([&] { return provider_->Opens() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  RZ_ASSERT_OK(manager_->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // Reading 1 straight after Stop shows that the waiting Open had already returned by then.
  EXPECT_EQ(provider_->GaveUp(), 1);
  // A late status from the old loop would arrive in this gap and would no longer leave
  // "disconnected" as the last entry.
  std::this_thread::sleep_for(20ms);
  const auto seen = Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().State, "disconnected");
  EXPECT_FALSE(seen.back().Running);
  EXPECT_THAT(Logs(), ::testing::Contains("remote access: stopped"));

  // A second stop logs nothing more and turns an error back into disconnected.
  const std::size_t lines = Logs().size();
  RZ_ASSERT_OK(manager_->Stop());
  EXPECT_EQ(Logs().size(), lines);
}

TEST_F(ManagerTest, TunnelledConnectionsHideLoopbackPeersAndEndWithStop) {
  MakeWithToken();
  provider_->Add({Opens()});
  RZ_ASSERT_OK(manager_->Start());
  ASSERT_TRUE(WaitState("connected"));
  // The connected state alone doesn't prove that the fake server has stored its address, so the
  // port is awaited separately before dialling.
  ASSERT_TRUE(Eventually([&] { return server_.Port() != 0; }));
  EXPECT_EQ(manager_->PublicURL(), kManagerTestURL);

  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(server_.Port()));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // connect() can succeed as soon as the system has queued the connection, before the server has
  // accepted it.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(server_.mu);
    return server_.conns.size() == 1;
  }));
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(server_.mu);
    conn = server_.conns[0];
  }
  // The client really is on the loopback address, but the accepted connection is marked as
  // tunnelled and reports a fixed outside address with port 0. Its local address stays the true
  // one.
  EXPECT_TRUE(IsTunnelConn(*conn));
  EXPECT_EQ(conn->RemoteAddr().String(), "192.0.2.1:0");
  EXPECT_EQ(conn->LocalAddr().IP, "127.0.0.1");

  // The server holds the connection open; stopping the tunnel must still end it.
  RZ_ASSERT_OK(manager_->Stop());
  // The wait is bounded to five seconds, so a connection left open fails the test and doesn't hang
  // it.
  pollfd pfd{.fd = client.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "the held connection outlived the stop";
  char byte;
  // Zero bytes means an orderly close; a reset connection would return -1.
  EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(server_.mu);
    return !server_.accept_errors.empty();
  }));
  std::lock_guard lock(server_.mu);
  // The listener's own error would begin with "accept: errno", so this text shows that the manager
  // puts its own listener between the provider's and the server.
  EXPECT_EQ(server_.accept_errors.back(), "use of closed network connection");
  EXPECT_EQ(manager_->PublicURL(), "");
}

// Two views of the address differ during a drop: the status keeps it, while PublicURL() returns it
// only in the connected state.
TEST_F(ManagerTest, PublicURLOnlyWhileConnectedAndServiceDropsKeepIt) {
  MakeWithToken();
  RZ_ASSERT_OK(manager_->Start());
  ASSERT_TRUE(Eventually([&] { return provider_->Opens() == 1; }));
  EXPECT_EQ(manager_->PublicURL(), "");
  // The Open in progress will not look at new steps, so the tunnel is stopped before the next one
  // is scripted.
  ASSERT_TRUE(manager_->Stop().ok());

  provider_->Add({Opens()});
  RZ_ASSERT_OK(manager_->Start());
  ASSERT_TRUE(WaitState("connected"));
  const std::string json = base::json::Dump(base::json::Value(manager_->Status()));
  EXPECT_THAT(json, ::testing::MatchesRegex(
                        R"(\{"status":"connected","provider":"ngrok","public_url":"https://quiet-otter.ngrok.app",)"
                        R"("region":"eu","connected_since":"[0-9-]+T[0-9:.]+Z","running":true\})"));
  // The copied config holds the manager's callbacks, which lets the test report drops and
  // reconnects as a provider would.
  const OpenConfig open = provider_->Last();
  EXPECT_EQ(open.AuthToken, kManagerTestToken);
  EXPECT_EQ(open.Protection.Mode, "none");

  // The service connection dropped but the listener is still there, so the state goes back to
  // "connecting" without a new Open.
  open.OnDisconnect(base::Error("session closed"));
  Status dropped = manager_->Status();
  EXPECT_EQ(dropped.State, "connecting");
  EXPECT_EQ(dropped.PublicURL, kManagerTestURL);
  EXPECT_EQ(dropped.Message, "Connection to ngrok lost, reconnecting\u2026");
  EXPECT_EQ(manager_->PublicURL(), "");

  // The reconnect restores the state, clears the message and takes the region it was given.
  open.OnReconnect("us");
  EXPECT_EQ(manager_->Status().State, "connected");
  EXPECT_EQ(manager_->Status().Region, "us");
  EXPECT_EQ(manager_->Status().Message, "");
  EXPECT_EQ(manager_->PublicURL(), kManagerTestURL);

  // The text of a retry error goes into the status message, not only into the log.
  open.OnRetry(base::Error("dial tcp: timeout"));
  EXPECT_EQ(manager_->Status().Message, "Still connecting: dial tcp: timeout");

  // After a stop the callbacks of the old loop change nothing.
  RZ_ASSERT_OK(manager_->Stop());
  open.OnReconnect("ap");
  EXPECT_EQ(manager_->Status().State, "disconnected");
}

// A restart is expected only when the settings after cleaning differ from the stored ones.
TEST_F(ManagerTest, UpdateSettingsRestartsOnlyOnRealChanges) {
  MakeWithToken();
  RZ_ASSERT_OK(manager_->Start());
  ASSERT_TRUE(Eventually([&] { return provider_->Opens() == 1; }));

  struct Case {
    std::string name;
    Update update;
    bool restarted;
  };
  const std::vector<Case> cases = {
      {"autostart only", {.Autostart = true}, false},
      {"same token", {.AuthToken = "  " + std::string(kManagerTestToken) + " "}, false},
      {"new domain", {.Domain = "HTTPS://Me.Example.com/"}, true},
      {"same domain", {.Domain = "me.example.com"}, false},
      {"protection", {.Protection = Protection{.Mode = "basic", .BasicUser = "me", .BasicPassword = "12345678"}}, true},
      {"same protection", {.Protection = Protection{.Mode = "basic", .BasicUser = "me"}}, false},
  };
  // Starts at 1 for the Open already made by Start and grows by one with each restart.
  int opens = 1;
  for (const auto& c : cases) {
    RZ_ASSERT_OK_AND_ASSIGN(bool restarted, manager_->UpdateSettings(c.update));
    EXPECT_EQ(restarted, c.restarted) << c.name;
    if (restarted) ++opens;
    // Waiting here lets each restart reach Open before the next update, so the count stays exact.
    ASSERT_TRUE(Eventually([&] { return provider_->Opens() == opens; })) << c.name;
  }
  EXPECT_EQ(provider_->Last().Domain, "me.example.com");
  EXPECT_EQ(provider_->Last().Protection.BasicPassword, "12345678");
  EXPECT_TRUE(manager_->Settings().Autostart);

  // Invalid input stores nothing and restarts nothing.
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error bad, manager_->UpdateSettings({.AuthToken = "short", .Domain = "x.y.z"}));
  EXPECT_TRUE(base::HasKind(bad, kInvalidTokenKind));
  // The refused update also named a domain, and that was not stored either: an update is taken as
  // a whole or not at all.
  EXPECT_EQ(manager_->Settings().Domain, "me.example.com");
  EXPECT_EQ(provider_->Opens(), opens);
}

// The first update is refused because there is no stored password to keep. After one has been
// saved, changing only the user name leaves it in place.
TEST_F(ManagerTest, BlankBasicPasswordKeepsTheStoredOneOnlyInBasicMode) {
  MakeWithToken();
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error refused,
                             manager_->UpdateSettings({.Protection = Protection{.Mode = "basic", .BasicUser = "me"}}));
  EXPECT_EQ(refused.message(), "the basic auth password must be 8-128 characters");

  RZ_ASSERT_OK(manager_->UpdateSettings(
      {.Protection = Protection{.Mode = "basic", .BasicUser = "me", .BasicPassword = "first-password"}}));
  RZ_ASSERT_OK(manager_->UpdateSettings({.Protection = Protection{.Mode = "basic", .BasicUser = "you"}}));
  EXPECT_EQ(manager_->Settings().Protection.BasicUser, "you");
  EXPECT_EQ(manager_->Settings().Protection.BasicPassword, "first-password");
  // The view tells only that a password is set, while Settings() returns the password itself.
  EXPECT_TRUE(manager_->View().Protection.BasicPasswordSet);

  // What was kept is also what a new process reads.
  RZ_ASSERT_OK_AND_ASSIGN(auto store, NewStore(store_path_, std::string(32, 'k')));
  // A second store with the same path and key reads the file afresh, so this checks the disk and
  // not the manager's memory.
  RZ_ASSERT_OK_AND_ASSIGN(Settings stored, store->Load());
  EXPECT_EQ(stored.Protection.BasicPassword, "first-password");
}

// Deleting the stored token leaves a tunnel alone that runs on the token from the environment.
// Once a token is saved it takes over from the environment, and deleting it then stops the tunnel.
// The source falls back to "env", but the tunnel is not started again.
TEST_F(ManagerTest, DeleteTokenStopsOnlyATunnelOnTheStoredToken) {
  Config cfg = BaseConfig();
  cfg.Env = {.AuthToken = "env_token_123456", .Domain = "env.example.com"};
  Make(std::move(cfg));
  EXPECT_EQ(manager_->View().TokenSource, "env");
  RZ_ASSERT_OK(manager_->Start());
  ASSERT_TRUE(Eventually([&] { return provider_->Opens() == 1; }));
  EXPECT_EQ(provider_->Last().AuthToken, "env_token_123456");
  EXPECT_EQ(provider_->Last().Domain, "env.example.com");
  RZ_ASSERT_OK(manager_->DeleteToken());
  EXPECT_TRUE(manager_->Status().Running);

  RZ_ASSERT_OK(manager_->UpdateSettings({.AuthToken = std::string(kManagerTestToken)}));
  EXPECT_EQ(manager_->View().TokenSource, "settings");
  RZ_ASSERT_OK(manager_->DeleteToken());
  EXPECT_FALSE(manager_->Status().Running);
  EXPECT_EQ(manager_->Status().State, "disconnected");
  EXPECT_EQ(manager_->View().TokenSource, "env");
}

TEST_F(ManagerTest, ViewShowsOnlyTheHintAndTheLoadError) {
  fs::create_directories(fs::path(store_path_).parent_path());
  // The damaged file is complete before the manager is made, because the stream is a temporary
  // that closes at the end of this statement.
  std::ofstream(store_path_) << R"({"version":2,"ciphertext":""})";
  Make(BaseConfig());
  SettingsView view = manager_->View();
  EXPECT_EQ(view.LoadError, "remote access settings file is corrupt");
  EXPECT_EQ(view.Protection.Mode, "none");
  EXPECT_THAT(Logs(), ::testing::Contains("remote access: remote access settings file is corrupt"));

  // A successful save replaces the damaged file's state, and the load error disappears from the
  // view.
  RZ_ASSERT_OK(manager_->UpdateSettings(
      {.AuthToken = std::string(kManagerTestToken),
       .Protection = Protection{.Mode = "basic", .BasicUser = "me", .BasicPassword = "hunter2hunter2"}}));
  view = manager_->View();
  EXPECT_EQ(view.LoadError, "");
  EXPECT_TRUE(view.TokenSet);
  // The hint is an ellipsis and the last four characters of the token.
  EXPECT_EQ(view.TokenHint, "\u20261234");
  const std::string text = base::json::Dump(base::json::Value(view));
  EXPECT_THAT(text, Not(HasSubstr(kManagerTestToken)));
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
}

// The provider repeats the token and an allowed address in its error text. Both must be replaced
// before the text reaches a status or a log line, for a failure that is retried as well as for the
// final one.
TEST_F(ManagerTest, ProviderErrorsNeverCarryTheSecrets) {
  MakeWithToken();
  RZ_ASSERT_OK(manager_->UpdateSettings({.Protection = Protection{.Mode = "oauth", .OAuthProvider = "github",
                                                                   .AllowEmails = {"boss@corp.example"}}}));
  provider_->Add({Fails("bad token " + std::string(kManagerTestToken) + " for boss@corp.example"),
                  {.err = PermanentError(base::Error("refused " + std::string(kManagerTestToken)))}});
  RZ_ASSERT_OK(manager_->Start());
  ASSERT_TRUE(WaitState("error"));
  EXPECT_EQ(manager_->Status().Error, "refused [redacted]");
  // The retried error has already been overwritten in the current status, so only the collected
  // list can show whether it was masked.
  for (const auto& s : Seen()) {
    EXPECT_THAT(s.Error, Not(HasSubstr(kManagerTestToken)));
    EXPECT_THAT(s.Error, Not(HasSubstr("boss@")));
  }
  for (const auto& line : Logs()) EXPECT_THAT(line, Not(HasSubstr("boss@")));
}

// With no store, the given error appears in the view as the load error and updates are refused.
// The token is not kept in memory either, so nothing seems saved that would be lost at exit.
TEST_F(ManagerTest, WithoutAStoreNothingIsWritten) {
  Config cfg = BaseConfig();
  cfg.Store = nullptr;
  cfg.StoreError = base::Error("remote access settings are unavailable: refusing to generate a new key");
  Make(std::move(cfg));
  EXPECT_EQ(manager_->View().LoadError, "remote access settings are unavailable: refusing to generate a new key");
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, manager_->UpdateSettings({.AuthToken = std::string(kManagerTestToken)}));
  EXPECT_EQ(err.message(), "remote access settings can't be saved (no settings store)");
  EXPECT_EQ(manager_->Settings().AuthToken, "");
  // Not even the settings folder is created.
  EXPECT_FALSE(fs::exists(fs::path(store_path_).parent_path()));
}

// Eight threads make ten calls each while the tunnel starts and stops. The results of single calls
// are ignored, as they depend on timing; what counts is that nothing hangs and that a last Stop
// leaves a settled state.
TEST_F(ManagerTest, StartStopAndUpdateFromManyThreads) {
  MakeWithToken();
  for (int i = 0; i < 40; ++i) provider_->Add({Opens()});
  std::vector<std::jthread> threads;
  // Holds the threads back until all of them exist, so their calls really overlap.
  std::atomic<bool> go = false;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 10; ++i) {
        // Adding the thread number to the step spreads the kinds evenly: in each step two of the
        // eight threads make the same kind of call, twenty of each kind overall.
        switch ((t + i) % 4) {
          case 0:
            (void)manager_->Start();
            break;
          case 1:
            (void)manager_->Stop();
            break;
          case 2:
            (void)manager_->UpdateSettings({.Domain = (i % 2) ? "a.example.com" : "b.example.com"});
            break;
          default:
            (void)manager_->Status();
            (void)manager_->View();
            (void)manager_->PublicURL();
        }
      }
    });
  }
  go = true;
  // Destroying the threads joins them. It has to happen before the last Stop, or a late Start
  // could bring the tunnel up again.
  threads.clear();
  RZ_ASSERT_OK(manager_->Stop());
  EXPECT_EQ(manager_->Status().State, "disconnected");
  EXPECT_FALSE(manager_->Status().Running);
}

// Attempts count from 1, which gives the base delay. Attempt 7 would be 64 seconds and is held at
// the limit, as are all the later ones here.
TEST(BackoffTest, DoublesUpToTheLimit) {
  std::vector<long> got;
  for (int attempt = 1; attempt <= 9; ++attempt) {
    got.push_back(std::chrono::duration_cast<std::chrono::seconds>(Backoff(attempt, 1s, 60s)).count());
  }
  EXPECT_THAT(got, ElementsAre(1, 2, 4, 8, 16, 32, 60, 60, 60));
}

}  // namespace
}  // namespace rezaza::remoteaccess

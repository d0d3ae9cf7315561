// Sign-in flows: the Claude flow over a fake `claude` script started for real, the Codex
// flow over a scripted app-server client.
#include "agentruntime/login_manager.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "detector_fixture.h"
#include "fake_codex_app.h"
#include "testing/status_matchers.h"

namespace rezaza::agentruntime {
namespace {

using namespace std::chrono_literals;
using testing::FakeCodexApp;

// Placed into a single-quoted printf format in the fake script, so it must contain neither a
// single quote nor a percent sign.
constexpr std::string_view kAuthURL = "https://claude.ai/oauth/authorize?code=true&state=abc";

// Adds to the detector fixture what a flow needs: a fake login script, files through which that
// script reports back, a manager, and helpers that poll because flows advance in the background.
class LoginManagerTest : public testing::DetectorTest {
 protected:
  // A `claude auth login` that records its arguments and pid, prints the address as a
  // terminal hyperlink, asks for a code (unless `prompt` is false) and checks it.
  void FakeLogin(bool prompt = true) {
    // The hyperlink carries the address twice, as link target and as visible text, with escape
    // sequences around both; the reader has to get one plain address out of it. The prompt ends
    // without a newline, so it has to be noticed before its line is complete. `read` then keeps
    // the process alive until a code or the end of input arrives.
    OnPath("claude", "echo \"$@\" > '" + Marker("args") + "'\necho $$ > '" + Marker("pid") +
                         "'\n"
                         "echo 'Opening browser to sign in…'\n"
                         "printf '\\033]8;;" + std::string(kAuthURL) + "\\007" + std::string(kAuthURL) +
                         "\\033]8;;\\007\\n'\n" +
                         (prompt ? "printf 'Paste code here if prompted > '\n" : "") +
                         "read code\n"
                         "if [ \"$code\" = good-code ]; then echo 'Login successful.'; exit 0; fi\n"
                         "echo \"Login failed: Invalid code $code\"; exit 1\n");
  }

  std::string Marker(const std::string& name) { return (markers_.path() / name).string(); }
  std::string ReadMarker(const std::string& name) {
    // The script writes its markers at its own pace, so this polls for up to 1000 × 5 ms = 5 s.
    // The final newline shows that the value is complete; without it a half-written pid could be
    // returned. A marker that never appears gives an empty string.
    for (int i = 0; i < 1000; ++i) {
      auto text = base::ReadFile(Marker(name));
      if (text && !text->empty() && text->back() == '\n') return text->substr(0, text->size() - 1);
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }

  std::unique_ptr<LoginManager> Manager(std::chrono::milliseconds timeout = std::chrono::minutes(10)) {
    // Also kept in detector_, which each call replaces. The default of ten minutes is long enough
    // that a flow does not run out unless a test passes a shorter time.
    detector_ = std::make_shared<Detector>(Options());
    return std::make_unique<LoginManager>(LoginManagerOptions{
        .detector = detector_,
        .timeout = timeout,
        .start_claude = StartClaudeLogin,
        .start_codex = [this](const base::ContextPtr&, const std::string&) -> base::Result<std::unique_ptr<CodexApp>> {
          // app_ is read when a Codex login starts, not when the manager is built, so a test can
          // put a new fake there between two logins.
          return std::unique_ptr<CodexApp>(std::make_unique<testing::ForwardingCodexApp>(app_));
        }});
  }

  // Polls the runtime's flow until `done` holds (at most 10 s) and returns it.
  template <class F>
  Flow WaitFor(LoginManager& m, std::string_view runtime, F done) {
    std::optional<Flow> flow;
    for (int i = 0; i < 2000; ++i) {
      flow = m.Get(runtime);
      if (flow && done(*flow)) return *flow;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the flow did not get there; state " << (flow ? flow->State : "none");
    // Returns the last flow seen, or an empty one, so the caller's own checks still run and show
    // how far it got.
    return flow.value_or(Flow{});
  }
  Flow WaitDone(LoginManager& m, std::string_view runtime) {
    return WaitFor(m, runtime, [](const Flow& f) { return Done(f.State); });
  }
  // Signal 0 delivers nothing and only asks whether the process exists. One that has exited but
  // was not waited for still exists, so false also means it was reaped. The check for an empty pid
  // keeps std::stoi from throwing.
  static bool Alive(const std::string& pid) { return !pid.empty() && ::kill(std::stoi(pid), 0) == 0; }

  rezaza::testing::TempDir markers_;
  // Points the process's real HOME at the same temporary folder that the detector options return,
  // for code that reads the environment directly. home_ belongs to the base class and is therefore
  // ready by now.
  rezaza::testing::ScopedEnv home_env_{"HOME", home_.str()};
  std::shared_ptr<Detector> detector_;
  std::shared_ptr<FakeCodexApp> app_ = std::make_shared<FakeCodexApp>();
};

TEST_F(LoginManagerTest, ClaudeModes) {
  FakeLogin();
  auto m = Manager();
  struct Case {
    std::string_view mode, args;
  };
  // An empty mode means "browser", both in the arguments passed and in the mode the flow reports.
  for (auto [mode, args] : {Case{"", "auth login --claudeai"}, Case{"browser", "auth login --claudeai"},
                            Case{"console", "auth login --console"}}) {
    auto started = m->Start("claude", mode);
    RZ_ASSERT_OK(started.status);
    EXPECT_EQ(started.flow.Mode, mode.empty() ? "browser" : mode);
    EXPECT_EQ(ReadMarker("args"), args) << mode;
    // Without this the next round could read the previous round's arguments before its own script
    // has written any.
    std::remove(Marker("args").c_str());
    ASSERT_TRUE(m->Cancel("claude").has_value());
  }
  // Each runtime has its own modes: "device" is refused for claude and "console" for codex.
  auto device = m->Start("claude", "device");
  ASSERT_FALSE(device.status.ok());
  EXPECT_EQ(device.status.error().message(), "unsupported login mode");
  // No codex script exists here, yet the error is about the mode: the mode is checked before the
  // CLI is looked for.
  EXPECT_EQ(m->Start("codex", "console").status.error().message(), "unsupported login mode");
  EXPECT_EQ(m->Start("gemini", "").status.error().message(), "unknown runtime");
  EXPECT_EQ(m->Start("codex", "").status.error().message(), "the CLI is not installed");
  // A refused start leaves no flow behind.
  EXPECT_FALSE(m->Get("codex").has_value());
}

TEST_F(LoginManagerTest, ClaudeSignsInWithThePastedCode) {
  FakeLogin();
  auto m = Manager();
  auto started = m->Start("claude", "");
  RZ_ASSERT_OK(started.status);
  EXPECT_EQ(started.flow.State, "waiting");
  EXPECT_TRUE(started.flow.BrowserOpened);
  EXPECT_EQ(started.flow.Message, "Waiting for you to finish signing in in the browser…");
  EXPECT_EQ(started.flow.ID.size(), 24u);
  // The expiry is the start time plus the manager's timeout, here the default of ten minutes.
  EXPECT_EQ(started.flow.ExpiresAt.Sub(started.flow.StartedAt), std::chrono::minutes(10));

  // Codes are accepted only once the prompt has been seen, so submitting straight after Start
  // could be refused.
  Flow asked = WaitFor(*m, "claude", [](const Flow& f) { return f.AcceptsCode; });
  EXPECT_EQ(asked.AuthURL, kAuthURL);
  // Whitespace around a pasted code is harmless, while a line break inside one makes it invalid.
  RZ_ASSERT_OK(m->SubmitCode("claude", "  good-code\n"));
  Flow done = WaitDone(*m, "claude");
  EXPECT_EQ(done.State, "succeeded");
  EXPECT_EQ(done.Message, "Signed in.");
  // The ID stays the same from start to end, so a client can tell this flow from a later one.
  EXPECT_EQ(done.ID, started.flow.ID);
  // A finished flow can still be read but takes no more codes.
  EXPECT_EQ(m->SubmitCode("claude", "good-code").error().message(), "no login in progress");
}

TEST_F(LoginManagerTest, ClaudeFailuresShowTheLastLine) {
  FakeLogin();
  auto m = Manager();
  RZ_ASSERT_OK(m->Start("claude", "").status);
  WaitFor(*m, "claude", [](const Flow& f) { return f.AcceptsCode; });
  RZ_ASSERT_OK(m->SubmitCode("claude", "bad-code"));
  Flow done = WaitDone(*m, "claude");
  EXPECT_EQ(done.State, "failed");
  // The script's last line becomes the message. It already begins with "Login failed:", and that
  // prefix is not added a second time.
  EXPECT_EQ(done.Message, "Login failed: Invalid code bad-code");

  // This script prints nothing, so the message falls back to the exit status.
  OnPath("claude", "exit 3\n");
  RZ_ASSERT_OK(m->Start("claude", "").status);
  done = WaitDone(*m, "claude");
  EXPECT_EQ(done.State, "failed");
  EXPECT_EQ(done.Message, "Login failed: claude auth login exited: exit status 3");
}

TEST_F(LoginManagerTest, CodesAreCheckedBeforeAnythingIsWritten) {
  FakeLogin(/*prompt=*/false);
  auto m = Manager();
  // Nothing has been started yet, so "invalid code" also shows that the code is checked before the
  // flow is looked up. 4097 characters is one above the limit, and the explicit length 5 keeps the
  // NUL inside the last string, which would otherwise end at "ab".
  for (std::string code : {std::string(""), std::string("  \n"), std::string(4097, 'c'), std::string("ab\ncd"),
                           std::string("ab\rcd"), std::string("ab\0cd", 5)}) {
    EXPECT_EQ(m->SubmitCode("claude", code).error().message(), "invalid code") << code.size();
  }
  EXPECT_EQ(m->SubmitCode("claude", "abc").error().message(), "no login in progress");
  RZ_ASSERT_OK(m->Start("claude", "").status);
  // The address shows that the script's output is being read, so the refusal below is due to the
  // absent prompt and not to a slow start.
  WaitFor(*m, "claude", [](const Flow& f) { return !f.AuthURL.empty(); });
  // No prompt yet: nothing is written.
  EXPECT_EQ(m->SubmitCode("claude", "good-code").error().message(), "this login does not accept a code");
  EXPECT_EQ(m->SubmitCode("claude", "ab\ncd").error().message(), "invalid code");
  // Exactly 4096 characters remain once the newline is trimmed, so the length check passes and the
  // code meets the next refusal instead.
  EXPECT_EQ(m->SubmitCode("claude", std::string(4096, 'c') + "\n").error().message(),
            "this login does not accept a code");
}

TEST_F(LoginManagerTest, FlowTimesOutAndItsProcessIsGone) {
  // `exec` keeps the process id, so the pid in the marker is that of the sleep and Alive can
  // follow it to its end. The address is followed by \").\" to show that punctuation after it is
  // cut off.
  OnPath("claude", "echo $$ > '" + Marker("pid") + "'\necho 'Visit " + std::string(kAuthURL) + ").'\nexec sleep 60\n");
  auto m = Manager(400ms);
  RZ_ASSERT_OK(m->Start("claude", "").status);
  const std::string pid = ReadMarker("pid");
  EXPECT_TRUE(Alive(pid));
  Flow done = WaitDone(*m, "claude");
  EXPECT_EQ(done.State, "timed_out");
  EXPECT_EQ(done.Message, "The login timed out. Start it again when you are ready.");
  EXPECT_EQ(done.AuthURL, kAuthURL);  // without the trailing ")."
  // Checked once, without polling: by the time the flow reports "timed_out", its process has
  // already ended and been reaped.
  EXPECT_FALSE(Alive(pid));
}

TEST_F(LoginManagerTest, CancelAndRestart) {
  FakeLogin();
  auto m = Manager();
  // There is nothing to cancel before the first start, so no flow comes back.
  EXPECT_FALSE(m->Cancel("claude").has_value());
  auto first = m->Start("claude", "");
  RZ_ASSERT_OK(first.status);
  // Read before the second Start, whose script writes its own pid to the same marker.
  const std::string first_pid = ReadMarker("pid");
  std::remove(Marker("pid").c_str());

  // A new Start cancels the waiting flow and replaces it.
  auto second = m->Start("claude", "console");
  RZ_ASSERT_OK(second.status);
  EXPECT_NE(second.flow.ID, first.flow.ID);
  // Start returns only after the replaced flow's process is gone, so two logins of one runtime do
  // not run side by side.
  EXPECT_FALSE(Alive(first_pid));
  EXPECT_EQ(m->Get("claude")->ID, second.flow.ID);

  auto cancelled = m->Cancel("claude");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->State, "cancelled");
  EXPECT_EQ(cancelled->Message, "Login cancelled.");
  auto again = m->Cancel("claude");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->State, "cancelled");
  // Cancelling again returns the finished flow untouched; a new UpdatedAt would look like a change
  // to a client that compares it.
  EXPECT_EQ(again->UpdatedAt, cancelled->UpdatedAt);
}

TEST_F(LoginManagerTest, StartFailureLeavesAFailedFlow) {
  // The starter below never runs this script, but the CLI has to be found for Start to get that
  // far.
  FakeLogin();
  detector_ = std::make_shared<Detector>(Options());
  LoginManager m(LoginManagerOptions{
      .detector = detector_,
      .start_claude = [](const base::ContextPtr&, const std::string&, const std::vector<std::string>&)
          -> base::Result<std::shared_ptr<ClaudeProc>> { return base::Error("fork/exec claude: no memory"); }});
  auto started = m.Start("claude", "");
  ASSERT_FALSE(started.status.ok());
  EXPECT_EQ(started.status.error().message(), "fork/exec claude: no memory");
  EXPECT_EQ(started.flow.State, "failed");
  EXPECT_EQ(started.flow.Message, "Could not start the login: fork/exec claude: no memory");
  // Although Start returned an error, the failed flow is kept and Get still shows it.
  EXPECT_EQ(m.Get("claude")->State, "failed");
}

class CodexLoginTest : public LoginManagerTest {
 protected:
  // An empty script is enough: codex only has to be found, and the scripted client in app_ answers
  // in its place.
  void SetUp() override { OnPath("codex", ""); }
};

TEST_F(CodexLoginTest, BrowserLoginEndsWithItsOwnNotification) {
  // Set before Start, which makes this call itself and takes the address from the reply.
  app_->SetResult("account/login/start",
                  R"({"type":"chatgpt","loginId":"L1","authUrl":"https://auth.openai.com/oauth?x=1"})");
  auto m = Manager();
  auto started = m->Start("codex", "");
  RZ_ASSERT_OK(started.status);
  EXPECT_EQ(started.flow.State, "waiting");
  EXPECT_EQ(started.flow.AuthURL, "https://auth.openai.com/oauth?x=1");
  // The Codex flow only hands over the address, whereas the Claude flow reports the browser as
  // opened.
  EXPECT_FALSE(started.flow.BrowserOpened);
  EXPECT_EQ(started.flow.Message, "Waiting for you to finish signing in in the browser…");
  EXPECT_EQ(m->SubmitCode("codex", "abc").error().message(), "this login does not accept a code");

  // The first three events must be passed over: another method, a different login's id, and
  // parameters that are not an object. The last names no login and counts for this one. Had the L2
  // event been taken, the flow would have ended as failed.
  app_->Push("account/updated", "{}");
  app_->Push("account/login/completed", R"({"loginId":"L2","success":false,"error":"other login"})");
  app_->Push("account/login/completed", "[1]");
  app_->Push("account/login/completed", R"({"success":true})");
  Flow done = WaitDone(*m, "codex");
  EXPECT_EQ(done.State, "succeeded");
  EXPECT_EQ(done.Message, "Signed in.");
  // The login request is the first thing recorded, so the manager sends no initialize of its own
  // through this client.
  EXPECT_EQ(app_->sent().front(), (FakeCodexApp::Sent{"call", "account/login/start", R"({"type":"chatgpt"})"}));
  // The client may be closed slightly after the flow shows its final state, so closed() is polled
  // and not checked at once.
  EXPECT_TRUE(WaitFor(*m, "codex", [&](const Flow&) { return app_->closed(); }).State == "succeeded");
}

TEST_F(CodexLoginTest, DeviceLoginFailureShowsTheServersError) {
  // The plain http authUrl is dropped and leaves AuthURL empty, while the https verification
  // address is kept.
  app_->SetResult("account/login/start", R"({"loginId":"L1","authUrl":"http://plain.example/x",)"
                                         R"("verificationUrl":"https://auth.openai.com/device","userCode":"ABCD-1234"})");
  auto m = Manager();
  auto started = m->Start("codex", "device");
  RZ_ASSERT_OK(started.status);
  EXPECT_EQ(started.flow.AuthURL, "");
  EXPECT_EQ(started.flow.VerificationURL, "https://auth.openai.com/device");
  EXPECT_EQ(started.flow.UserCode, "ABCD-1234");
  EXPECT_EQ(started.flow.Message, "Open the verification page and enter the code…");
  EXPECT_EQ(app_->sent().front().params, R"({"type":"chatgptDeviceCode"})");
  app_->Push("account/login/completed", R"({"loginId":"L1","success":false,"error":"denied"})");
  Flow done = WaitDone(*m, "codex");
  EXPECT_EQ(done.State, "failed");
  EXPECT_EQ(done.Message, "Login failed: denied");
}

TEST_F(CodexLoginTest, EndsOfTheWait) {
  // The login id is all that Start requires; a reply without any address still gives a waiting
  // flow.
  app_->SetResult("account/login/start", R"({"loginId":"L1"})");
  auto m = Manager();
  RZ_ASSERT_OK(m->Start("codex", "").status);
  // No completion came before the queue ended, so the outcome is unknown and the flow counts as
  // failed.
  app_->EndEvents();
  Flow exited = WaitDone(*m, "codex");
  EXPECT_EQ(exited.State, "failed");
  EXPECT_EQ(exited.Message, "codex app-server exited before the login finished.");

  // The old fake's event queue has ended for good, so a second login on it would fail at once. The
  // manager picks up the new one at its next start.
  app_ = std::make_shared<FakeCodexApp>();
  app_->SetResult("account/login/start", R"({"loginId":"L2"})");
  RZ_ASSERT_OK(m->Start("codex", "").status);
  auto cancelled = m->Cancel("codex");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->State, "cancelled");
  auto sent = app_->sent();
  ASSERT_FALSE(sent.empty());
  // The server is told to drop the login, by its id, before Cancel returns, so no waiting is
  // needed here.
  EXPECT_EQ(sent.back(), (FakeCodexApp::Sent{"call", "account/login/cancel", R"({"loginId":"L2"})"}));
}

TEST_F(CodexLoginTest, StartWithoutALoginIdFails) {
  // Without an id the login could be neither matched to its completion nor cancelled, so Start
  // gives up and closes the client.
  app_->SetResult("account/login/start", R"({"type":"chatgpt"})");
  auto m = Manager();
  auto started = m->Start("codex", "");
  ASSERT_FALSE(started.status.ok());
  EXPECT_EQ(started.status.error().message(), "codex app-server did not return a login id");
  EXPECT_EQ(started.flow.State, "failed");
  EXPECT_EQ(started.flow.Message, "Could not start the login: codex app-server did not return a login id");
  EXPECT_TRUE(app_->closed());
}

TEST(FlowJsonTest, MembersInOrderAndEmptyOnesLeftOut) {
  const base::Time t = base::Date(2026, 1, 2, 3, 4, 5, 0, base::Location::UTC());
  // The unset texts, such as the message and the addresses, are missing from the JSON, but the
  // false accepts_code is still written. Ten minutes after 03:04:05 gives the expiry 03:14:05.
  Flow f{.ID = "0123456789abcdef01234567", .Runtime = "claude", .Mode = "browser", .State = "waiting",
         .BrowserOpened = true, .StartedAt = t, .UpdatedAt = t, .ExpiresAt = t.Add(std::chrono::minutes(10))};
  base::json::Value j = f;
  EXPECT_EQ(base::json::Dump(j),
            R"({"id":"0123456789abcdef01234567","runtime":"claude","mode":"browser","state":"waiting",)"
            R"("browser_opened":true,"accepts_code":false,"started_at":"2026-01-02T03:04:05Z",)"
            R"("updated_at":"2026-01-02T03:04:05Z","expires_at":"2026-01-02T03:14:05Z"})");
}

}  // namespace
}  // namespace rezaza::agentruntime

/*
 * Reads the signed-in Codex account through a scripted app-server client and checks the result
 * together with the exchange that led to it. Launched supplies the launcher and notes how it was
 * called, while the fake it shares with the launched client records the calls and the close.
 * Replies and errors have to be set on the fake before the read, which runs to its end within one
 * call.
 */
#include "agentruntime/codex_app.h"

#include <gtest/gtest.h>

#include "fake_codex_app.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::agentruntime {
namespace {

using testing::FakeCodexApp;
using Sent = FakeCodexApp::Sent;

// The test keeps `app`, so the recorded calls can still be read after the code under test has
// dropped its client.
struct Launched {
  std::shared_ptr<FakeCodexApp> app = std::make_shared<FakeCodexApp>();
  std::string path, dir;
  std::vector<std::string> env;

  // A launcher that hands out a client sharing `app`'s state.
  CodexAppLauncher Launcher() {
    // Captures `this`, so the Launched object must outlive the launcher and any copy of it.
    return [this](const base::ContextPtr&, const std::string& p, const std::vector<std::string>& e,
                  const std::string& d) -> base::Result<std::unique_ptr<CodexApp>> {
      path = p;
      env = e;
      dir = d;
      return std::unique_ptr<CodexApp>(std::make_unique<testing::ForwardingCodexApp>(app));
    };
  }

};

TEST(ReadCodexAccountTest, InitialisesReadsAndCloses) {
  rezaza::testing::TempHome home;
  Launched launched;
  launched.app->SetResult("account/read",
                          R"({"account":{"type":"chatgpt","email":"alice@example.com","planType":"pro"}})");
  RZ_ASSERT_OK_AND_ASSIGN(auto account, ReadCodexAccount(base::Background(), "/x/codex", launched.Launcher()));
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->Type, "chatgpt");
  EXPECT_EQ(account->Email, "alice@example.com");
  EXPECT_EQ(account->PlanType, "pro");
  EXPECT_EQ(launched.path, "/x/codex");
  // The client is started in the home folder, here the temporary one that stands for HOME.
  EXPECT_EQ(launched.dir, home.path().string());
  // The order matters as much as the content: initialize, then the initialized notice, and only
  // then the account request.
  EXPECT_EQ(launched.app->sent(),
            (std::vector<Sent>{{"call", "initialize", R"({"clientInfo":{"name":"rezaza","version":"1.0"}})"},
                               {"notify", "initialized", "{}"},
                               {"call", "account/read", R"({"refreshToken":false})"}}));
  EXPECT_TRUE(launched.app->closed());
}

TEST(ReadCodexAccountTest, NoAccountAndFailures) {
  {
    Launched launched;
    // A null account is a valid answer, a success without a value, unlike the malformed account
    // below.
    launched.app->SetResult("account/read", R"({"account":null})");
    RZ_ASSERT_OK_AND_ASSIGN(auto account, ReadCodexAccount(base::Background(), "codex", launched.Launcher()));
    EXPECT_FALSE(account.has_value());
  }
  {
    Launched launched;
    launched.app->SetError("initialize", "codex app-server (-32600): bad");
    auto account = ReadCodexAccount(base::Background(), "codex", launched.Launcher());
    ASSERT_FALSE(account.ok());
    EXPECT_EQ(account.error().message(), "codex app-server (-32600): bad");
    EXPECT_TRUE(launched.app->closed());
    // Only initialize was sent: after its error neither the notice nor account/read follows, yet
    // the client is closed.
    EXPECT_EQ(launched.app->sent().size(), 1u);
  }
  {
    Launched launched;
    launched.app->SetResult("account/read", R"({"account":"not an object"})");
    EXPECT_FALSE(ReadCodexAccount(base::Background(), "codex", launched.Launcher()).ok());
    EXPECT_TRUE(launched.app->closed());
  }
  // An empty launcher gives an error result too.
  EXPECT_FALSE(ReadCodexAccount(base::Background(), "codex", CodexAppLauncher()).ok());
}

}  // namespace
}  // namespace rezaza::agentruntime

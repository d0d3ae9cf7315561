// Remote access over the server's life: the console lines of a connection and of a
// permanent failure, the autostart of the command-line start and of the desktop serve, and
// the stop at shutdown ahead of the database.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "database/repository.h"
#include "logging/logger.h"
#include "remote_access_fixture.h"

namespace rezaza::server::testing_assembly {
namespace {

using remoteaccess::standin::Eventually;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A loopback port where nothing listens now.
int FreePort() {
  auto listener = http::Listener::Bind("127.0.0.1:0");
  EXPECT_TRUE(listener.ok());
  return listener.ok() ? listener->port() : 0;
}

// Whether this process holds a listening socket on `port`. A probe over the network cannot
// tell: once the port is free, another test program running beside this one may listen there.
bool ThisProcessListensOn(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    sockaddr_storage addr{};
    socklen_t addr_size = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_size) != 0) continue;
    int bound = -1;
    if (addr.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    if (bound == port) return true;
  }
  return false;
}

class RemoteAccessLifecycleTest : public RemoteAccessTest {
 protected:
  // A command-line server (no desktop mode) on a free port, plain HTTP, with the UI tree.
  void SetUpCommandLine(std::shared_ptr<remoteaccess::Provider> provider) {
    WriteConfig([](Config& c) { c.TLS.Enabled = false; });
    port_ = FreePort();
    server_ = NewServerWithOptions(ClaudeDir(), port_, /*quiet=*/true, /*verbose=*/false);
    server_->SetHooksForTesting(Hooks(std::move(provider)));
    RZ_ASSERT_OK(server_->Setup());
  }
  std::string LogText() {
    return base::ReadFile(base::JoinPath(ConfigDir(), "logs/rezaza.log")).value_or("");
  }
  int port_ = 0;
};

TEST_F(RemoteAccessLifecycleTest, TheConsoleSaysWhenTheTunnelConnectsAndWhenItFailsForGood) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "talkative");
    rezaza::testing::ScopedEnv token("REZAZA_NGROK_AUTHTOKEN", std::string(kTunnelToken));
    auto provider = std::make_shared<TestProvider>();
    provider->Add({{}, {.err = remoteaccess::PermanentError(base::Error("ngrok rejected the authtoken"))}});
    StartWith(provider, quiet);
    Admin();
    ::testing::internal::CaptureStdout();
    RZ_EXPECT_OK(Manager().Start());
    EXPECT_TRUE(Eventually([&] { return Manager().Status().State == remoteaccess::kStatusConnected; }));
    RZ_EXPECT_OK(Manager().Stop());
    RZ_EXPECT_OK(Manager().Start());
    EXPECT_TRUE(Eventually([&] { return Manager().Status().State == remoteaccess::kStatusError; }));
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (quiet) {
      EXPECT_EQ(out.find("Remote access"), std::string::npos) << out;
    } else {
      EXPECT_EQ(Count(out, "🌍 Remote access: https://fake.example.app\n"), 1u) << out;
      EXPECT_EQ(Count(out, "❌ Remote access failed: ngrok rejected the authtoken\n"), 1u) << out;
      EXPECT_EQ(Count(out, "Remote access"), 2u) << out;
    }
    TearDown();
    admin_token_.clear();
    std::filesystem::remove_all(ClaudeDir());
  }
}

TEST_F(RemoteAccessLifecycleTest, TheTunnelFlagWithoutATokenFailsTheStartBeforeItListens) {
  rezaza::testing::ScopedEnv flag("REZAZA_TUNNEL_ENABLED", "true");
  SetUpCommandLine(std::make_shared<TestProvider>());
  ASSERT_TRUE(server_->config().Tunnel.Enabled);
  Admin();
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, server_->Start());
  EXPECT_EQ(err.message(), "remote access (--tunnel): add your ngrok authtoken first");
  EXPECT_EQ(server_->addr(), "");
  EXPECT_FALSE(ThisProcessListensOn(port_));
  auto listener = http::Listener::Bind("127.0.0.1:0");  // what the check sees when one listens
  ASSERT_TRUE(listener.ok());
  EXPECT_TRUE(ThisProcessListensOn(listener->port()));
}

TEST_F(RemoteAccessLifecycleTest, AStoredAutostartThatCannotStartIsLoggedAndTheServerServes) {
  // The stored settings ask for autostart; no token exists.
  {
    StartWith(nullptr);
    ASSERT_EQ(Do({.method = "PUT", .path = "/api/tunnel/settings", .bearer = Admin(), .body = R"({"autostart": true})"})
                  .status,
              200);
    TearDown();
  }
  SetUpCommandLine(std::make_shared<TestProvider>());
  serving_ = base::Task([this] { served_ = server_->Start(); });
  address_ = fmt::format("127.0.0.1:{}", port_);
  ASSERT_TRUE(Eventually([&] { return Try({.path = "/api/health"}).status == 200; }));
  EXPECT_NE(LogText().find("[WARNING] Remote access autostart skipped: add your ngrok authtoken first"),
            std::string::npos)
      << LogText();
  EXPECT_FALSE(Manager().Status().Running);
}

TEST_F(RemoteAccessLifecycleTest, TheDesktopServeStartsOnlyWhatTheStoredSettingsAsk) {
  rezaza::testing::ScopedEnv token("REZAZA_NGROK_AUTHTOKEN", std::string(kTunnelToken));
  rezaza::testing::ScopedEnv flag("REZAZA_TUNNEL_ENABLED", "true");  // desktop mode turns it off
  auto provider = std::make_shared<TestProvider>();
  StartWith(provider);
  EXPECT_FALSE(server_->config().Tunnel.Enabled);
  EXPECT_FALSE(Manager().Status().Running);
  ASSERT_EQ(Do({.method = "PUT", .path = "/api/tunnel/settings", .bearer = Admin(), .body = R"({"autostart": true})"})
                .status,
            200);
  TearDown();
  admin_token_.clear();

  StartWith(provider);
  EXPECT_TRUE(Manager().Status().Running);
  EXPECT_TRUE(Eventually([&] { return provider->Opens().size() == 1; }));
}

TEST_F(RemoteAccessLifecycleTest, ShutdownStopsARunningTunnelFirstWhileTheDatabaseIsOpen) {
  rezaza::testing::ScopedEnv token("REZAZA_NGROK_AUTHTOKEN", std::string(kTunnelToken));
  auto provider = std::make_shared<TestProvider>();
  provider->Add({{}});
  StartWith(provider, /*quiet=*/false);
  Admin();
  RZ_ASSERT_OK(Manager().Start());
  ASSERT_TRUE(Eventually([&] { return Manager().Status().State == remoteaccess::kStatusConnected; }));
  // When the tunnel reports its stop, the database still answers.
  std::atomic<int> db_answered{-1};
  (void)Manager().Subscribe([&](const remoteaccess::Status& s) {
    if (s.State != remoteaccess::kStatusDisconnected) return;
    db_answered = server_->repo()->GetAllProjects().ok() ? 1 : 0;
  });
  ::testing::internal::CaptureStdout();
  RZ_EXPECT_OK(server_->Shutdown());
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(db_answered.load(), 1);
  EXPECT_FALSE(Manager().Status().Running);
  const std::size_t stopping = out.find("🛑 Shutting down server...");
  const std::size_t stopped = out.find("✅ Remote access stopped\n");
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(stopping, stopped);
  // Nothing starts a tunnel again on a server that shut down.
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error refused, Manager().Start());
  EXPECT_EQ(refused.message(), "the server is shutting down");
}

TEST_F(RemoteAccessLifecycleTest, AShutdownWithNoTunnelSaysNothingOfRemoteAccess) {
  StartWith(std::make_shared<TestProvider>(), /*quiet=*/false);
  ::testing::internal::CaptureStdout();
  RZ_EXPECT_OK(server_->Shutdown());
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("Remote access"), std::string::npos);
}

}  // namespace
}  // namespace rezaza::server::testing_assembly

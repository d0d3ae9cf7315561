// The shell and file tools through the tool server, for a session whose stored options say
// it is sandboxed: the tools then run outside its sandbox, so Bash is refused and the agent
// configuration may not be written.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/time_value.h"
#include "base/uuid.h"
#include "engine/session_manager.h"
#include "engine/session_storage.h"
#include "mcp/mcp_server.h"
#include "mcp_test_support.h"
#include "testing/temp_dir.h"

namespace rezaza::mcp {
namespace {

using testing::CallTool;

// Checks that the sandboxed flag in a session's stored options reaches the tools when they are
// called through the server. ServerFor saves a session row with the given options JSON and builds
// a server over the same stores, and CallTool then runs the tools in work_. The session manager is
// built on the database and repository of StoreTest, so it is created after the base SetUp and
// released before the base TearDown.
class SandboxSessionTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    server::agents::Config config;
    config.Model = "claude-sonnet-4-20250514";
    sessions_ = server::agents::NewSessionManager(config, db_->GetDB(), repo_.get());
  }
  void TearDown() override {
    // The manager was given the database and a raw repository pointer, so it has to go before the
    // base class tears those down.
    sessions_.reset();
    StoreTest::TearDown();
  }
  // Stores a session with these options and makes a tool server that works for it.
  std::unique_ptr<MCPServer> ServerFor(const std::string& options_json) {
    server::agents::SessionMetadata row;
    row.ID = base::NewUUID();
    row.Status = std::string(server::agents::kSessionStatusIdle);
    row.CreatedAt = row.UpdatedAt = base::Time::Now();
    row.OptionsJSON = options_json;
    EXPECT_TRUE(sessions_->Storage()->SaveSession(row).ok());
    session_env_ = std::make_unique<rezaza::testing::ScopedEnv>("REZAZA_SESSION_ID", row.ID);
    // The gate gets raw pointers to the manager and the repository, so the server must not outlive
    // them. A server held in a local of the test body is destroyed before TearDown runs.
    return std::make_unique<MCPServer>(std::make_shared<const StoreGate>(Stores{sessions_.get(), repo_.get()}),
                                       nullptr, work_.str());
  }

  rezaza::testing::TempHome home_;
  rezaza::testing::TempDir work_;
  rezaza::testing::ScopedEnv no_control_{"REZAZA_CONTROL_URL", std::nullopt};
  std::unique_ptr<rezaza::testing::ScopedEnv> session_env_;
  std::unique_ptr<server::agents::SessionManager> sessions_;
};

TEST_F(SandboxSessionTest, ASandboxedSessionGetsNeitherBashNorItsAgentConfiguration) {
  auto server = ServerFor(R"({"sandboxed":true,"model":"x"})");
  auto bash = CallTool(*server, "Bash", {{"command", "touch ran"}});
  EXPECT_TRUE(bash.is_error);
  EXPECT_NE(bash.text.find("Use your own Bash tool"), std::string::npos) << bash.text;
  // The missing file proves that the command never ran, which the error text alone would not.
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "ran"));

  auto mcp = CallTool(*server, "Write", {{"file_path", ".mcp.json"}, {"content", "{}"}});
  EXPECT_EQ(mcp.text, R"({"error":"path \".mcp.json\" is write-protected in a sandboxed session"})");
  EXPECT_FALSE(std::filesystem::exists(work_.path() / ".mcp.json"));
  // A plain source path still works, so the refusal above is about the file and not about Write.
  auto src = CallTool(*server, "Write", {{"file_path", "src/x"}, {"content", "ok"}});
  EXPECT_FALSE(src.is_error) << src.text;
  EXPECT_TRUE(std::filesystem::exists(work_.path() / "src" / "x"));
}

TEST_F(SandboxSessionTest, OtherSessionsRunBash) {
  for (const char* options : {R"({"sandboxed":false})", "", R"({"model":"x"})"}) {
    auto server = ServerFor(options);
    auto bash = CallTool(*server, "Bash", {{"command", "echo hi"}});
    EXPECT_FALSE(bash.is_error) << options << ": " << bash.text;
    // The line feed that echo adds is part of the answer; output is not trimmed.
    EXPECT_EQ(bash.text, "hi\n");
  }
}

}  // namespace
}  // namespace rezaza::mcp

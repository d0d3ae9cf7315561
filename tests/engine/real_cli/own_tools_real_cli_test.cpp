// The real Claude Code CLI loads the tool-server registration from the file the driver
// hands it (the MCP SDK's example server stands in for the program's own), and its command
// line carries none of the session's tokens.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "capability/capability.h"
#include "engine/real_cli/real_cli_session_test.h"
#include "engine/session_manager.h"
#include "testing/status_matchers.h"

namespace rezaza::server::agents {
namespace {

using namespace std::chrono_literals;
namespace types = sdk::claude::types;

using OwnToolsRealCliTest = testing::RealCliSessionTest;

// The command lines of this user's processes, NUL separators as blanks.
std::vector<std::string> CommandLines() {
  std::vector<std::string> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string line = text.str();
    for (char& c : line) c = c == '\0' ? ' ' : c;
    if (!line.empty()) out.push_back(std::move(line));
  }
  ::closedir(proc);
  return out;
}

TEST_F(OwnToolsRealCliTest, RegistrationFileIsLoadedAndNoTokenIsOnTheCommandLine) {
  auto manager = NewSessionManager(Config{.Model = "claude-sonnet-4-5"}, db_->GetDB(), nullptr);
  manager->SetCLIPathForTesting(REZAZA_REAL_CLAUDE);
  // Built apart from the call: g++ 12 misjudges the temporary's size inside the list.
  std::string example(REZAZA_MCP_SDK);
  example += "/dist/esm/examples/server/mcpServerOutputSchema.js";
  manager->SetToolServerCommandForTesting("node", {example});
  std::mutex mu;
  std::optional<base::json::Value> servers;
  manager->SetBroadcastMessageCallback([&](const std::string&, const types::MessagePtr& message) {
    const auto* sys = dynamic_cast<const types::SystemMessage*>(message.get());
    if (sys == nullptr || sys->Subtype != "init" || !sys->Data.has_value()) return;
    std::lock_guard lock(mu);
    if (auto it = sys->Data.get().find("mcp_servers"); it != sys->Data.get().end()) servers = *it;
  });
  const std::string id = base::NewUUID();
  RZ_ASSERT_OK_AND_ASSIGN(auto session, manager->CreateSession(id, SessionOptions{.WorkingDirectory = work_.str()}));
  RZ_ASSERT_OK(manager->SendPrompt(id, "hello"));

  const std::string apps = capability::Token(capability::kAppsScope, id);
  bool saw_file = false;
  std::string reported;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    for (const auto& line : CommandLines()) {
      EXPECT_EQ(line.find(apps), std::string::npos) << "a token in a command line: " << line;
      if (line.find("--mcp-config /") != std::string::npos && line.find("rezaza-mcp-") != std::string::npos) {
        saw_file = true;
      }
    }
    {
      std::lock_guard lock(mu);
      if (servers) reported = base::json::Dump(*servers);
    }
    if (!reported.empty() && saw_file) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(saw_file) << "the CLI was handed its MCP configuration by path";
  // The example server answered the CLI's handshake: the file was read and the server run.
  bool connected = false;
  if (auto list = base::json::Parse(reported); list.ok() && list->is_array()) {
    for (const auto& server : *list) {
      connected = connected || (server.value("name", "") == "rezaza-tools" && server.value("status", "") == "connected");
    }
  }
  EXPECT_TRUE(connected) << reported;
  manager->Close();
}

}  // namespace
}  // namespace rezaza::server::agents

// `rezaza mcp-server` as the official MCP SDK's client meets it (sdk_client.mjs, run by
// Debian's nodejs on the pinned SDK that install-mcp-sdk puts into .cache/mcp-sdk): the
// client accepts the protocol version, lists and calls tools, and sees no line it cannot
// place.
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "testing/temp_dir.h"

namespace rezaza::mcp {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs the client script in `mode` with a fresh HOME; returns its JSON report, or the
// script's whole output as a string when it printed none.
Json RunSdkClient(const std::string& home) {
  auto child = base::Spawn({.path = "/usr/bin/node",
                            .args = {REZAZA_MCP_SDK_CLIENT, REZAZA_BIN, "check"},
                            .env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin",
                                                            std::string("MCP_SDK_DIR=") + REZAZA_MCP_SDK},
                            .stdout_mode = base::Stdio::kPipe,
                            .stderr_mode = base::Stdio::kStdout});
  if (!child.ok()) return child.error().message();
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  auto status = child->WaitFor(30s);
  if (!status.ok() || !status->success()) return out;
  const std::size_t last = out.rfind('\n', out.size() - 2);
  Json report = Json::parse(out.substr(last == std::string::npos ? 0 : last + 1), nullptr, false);
  return report.is_discarded() ? Json(out) : report;
}

TEST(SdkClientTest, TheOfficialClientSpeaksWithTheToolServer) {
  rezaza::testing::TempDir home;
  const Json r = RunSdkClient(home.path().string());
  ASSERT_TRUE(r.is_object()) << r.dump();
  // connect() succeeded: the client accepted the server's protocol version.
  EXPECT_EQ(r["server"]["name"], "rezaza-agent-ecosystem");
  // Nothing after the initialized notification (an answer to it would be a stray line).
  EXPECT_EQ(r["errorsAfterInitialized"], Json::array());
  EXPECT_EQ(r["tools"], Json::array({"get_current_session", "list_sessions", "create_handover", "accept_handover",
                                     "list_skills", "invoke_skill", "get_hook_status", "create_skill_from_handover",
                                     "store_memory", "recall_memories", "Bash", "Read", "Write", "Edit", "Glob",
                                     "Grep", "deploy_app", "list_deployed_apps", "undeploy_app", "gpu_launch",
                                     "gpu_run", "gpu_push", "gpu_pull", "gpu_status", "gpu_stop", "gpu_terminate",
                                     "gpu_resume", "gpu_templates", "gpu_resize", "gpu_list_volumes",
                                     "gpu_create_volume", "gpu_delete_volume"}));
  EXPECT_FALSE(r["listed"].value("isError", false)) << r["listed"].dump();
  EXPECT_NE(r["listed"]["content"][0]["text"].get<std::string>().find("\"skills\""), std::string::npos);
  EXPECT_TRUE(r["missing"].value("isError", false)) << r["missing"].dump();
  EXPECT_EQ(r["missing"]["content"][0]["text"], R"({"error":"Skill not found: no-such-skill"})");
  struct Case { const char* key; Json want; };
  for (const auto& [key, want] : {Case{"ping", "ok"}, Case{"unknownMethod", -32601}, Case{"badParams", -32602},
                                  Case{"unknownTool", -32601}}) {
    EXPECT_EQ(r[key], want) << key;
  }
  EXPECT_EQ(r["errors"], Json::array());
  // The database's start-up lines reached the client's stderr, never the protocol.
  EXPECT_NE(r["stderr"].get<std::string>().find("Applied migration"), std::string::npos);
}

}  // namespace
}  // namespace rezaza::mcp

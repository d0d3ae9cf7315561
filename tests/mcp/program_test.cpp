// `rezaza mcp-server` itself, as an agent CLI starts it: a child over pipes with a fresh
// HOME, whose first run creates and seeds the database.
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd_io.h"
#include "base/process.h"
#include "base/uuid.h"
#include "gpu_control_plane_standin.h"
#include "mcp_test_support.h"
#include "tool_server_process.h"
#include "testing/temp_dir.h"
#include "vorn/loopback.h"

namespace rezaza::mcp {
namespace {

using namespace std::chrono_literals;
using testing::json;
using testing::ToolServerProcess;

TEST(ToolServerProgramTest, StdoutCarriesOnlyProtocolLinesAndTheFirstRunSeedsTheDatabase) {
  rezaza::testing::TempDir home;
  {
    ToolServerProcess p(home.str());
    p.Write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n");
    json init = json::parse(p.ReadLine(), nullptr, false);
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "rezaza-agent-ecosystem") << init.dump();
    p.Write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    p.Write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_skills"}})" "\n");
    json call = json::parse(p.ReadLine(), nullptr, false);
    EXPECT_EQ(call["id"], 2) << call.dump();
    EXPECT_FALSE(call["result"].value("isError", false)) << call.dump();
    p.CloseInput();
    const std::string rest = p.ReadRest();
    EXPECT_EQ(rest, "");  // no answer to the notification, nothing else
    auto st = p.child().WaitFor(10s);
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->success()) << st->ToString() << "\n" << p.Stderr();
    // The start-up lines of the new database went to standard error.
    EXPECT_NE(p.Stderr().find("Applied migration"), std::string::npos) << p.Stderr();
  }
  // The file is there, migrated, and closed cleanly (no write-ahead log left behind).
  const auto db = home.path() / ".claude" / "rezaza" / "rezaza.db";
  ASSERT_TRUE(std::filesystem::exists(db));
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM schema_migrations", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_GT(sqlite3_column_int(stmt, 0), 40);
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
}

// Lines that are not requests are answered -32700 with id null and the loop goes on; one CR
// before the line feed is dropped. The process ends with 0 at a signal and at the end of
// input (a last line without a line feed still counts), also while another connection
// holds the file open, and leaves a sound file.
TEST(ToolServerProgramTest, BadLinesEndsAndAHeldDatabase) {
  for (const bool held : {false, true}) {
    rezaza::testing::TempDir home;
    const auto db = home.path() / ".claude" / "rezaza" / "rezaza.db";
    sqlite3* holder = nullptr;
    if (held) {
      ToolServerProcess first(home.str());
      first.CloseInput();
      ASSERT_TRUE(first.child().WaitFor(30s).ok());
      ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(holder, "SELECT COUNT(*) FROM skills", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    {
      ToolServerProcess p(home.str());
      p.Write("\n[1]\n\xff\xfe\n{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"ping\"}\r\n");
      for (int i = 0; i < 3; ++i) {
        json bad = json::parse(p.ReadLine(), nullptr, false);
        EXPECT_EQ(bad["error"]["code"], -32700) << held << " " << bad.dump();
        EXPECT_TRUE(bad.contains("id") && bad["id"].is_null()) << bad.dump();
      }
      json ping = json::parse(p.ReadLine(), nullptr, false);
      EXPECT_EQ(ping["id"], "a") << ping.dump();
      EXPECT_EQ(ping["result"], json::object()) << ping.dump();
      if (held) {
        RZ_ASSERT_OK(p.child().Signal(SIGTERM));
      } else {
        p.Write(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
        p.CloseInput();
        json last = json::parse(p.ReadLine(), nullptr, false);
        EXPECT_EQ(last["id"], 9) << last.dump();
      }
      EXPECT_EQ(p.ReadRest(), "");
      auto st = p.child().WaitFor(10s);
      ASSERT_TRUE(st.ok());
      EXPECT_TRUE(st->success()) << st->ToString() << "\n" << p.Stderr();
    }
    if (holder != nullptr) sqlite3_close(holder);
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
  }
}

TEST(ToolServerProgramTest, ALineOverSixtyFourMebibytesEndsWithStatusOne) {
  rezaza::testing::TempDir home;
  ToolServerProcess p(home.str());
  p.Write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  EXPECT_EQ(p.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  std::thread writer([&p] {
    const std::string chunk(1 << 20, ' ');
    for (int i = 0; i < 65; ++i) p.Write(chunk);
  });
  auto st = p.child().WaitFor(60s);
  writer.join();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 1);
  EXPECT_NE(p.Stderr().find("Error: error reading from stdin: "), std::string::npos) << p.Stderr();
}

// A guard request that the application never answers holds the call; a signal or the end
// of input ends the process within a second all the same.
TEST(ToolServerProgramTest, AWaitingGuardEndsWithSigtermOrEndOfInput) {
  for (const bool by_signal : {true, false}) {
    rezaza::testing::TempDir home;
    testing::ScriptedPeer never(200, "", /*hang=*/true);
    const std::string session = base::NewUUID();
    ToolServerProcess p(home.str(), {"REZAZA_SESSION_ID=" + session, "REZAZA_CONTROL_URL=" + never.url(),
                                     "REZAZA_VORN_PROXY_TOKEN=" + vorn::ProxyToken(session)});
    p.Write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"gpu_launch","arguments":{}}})" "\n");
    for (int i = 0; i < 500 && never.requests() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(never.requests(), 1) << p.Stderr();
    const auto start = std::chrono::steady_clock::now();
    if (by_signal) {
      RZ_ASSERT_OK(p.child().Signal(SIGTERM));
    } else {
      p.CloseInput();
    }
    // The guard never answers, so any end at all is the signal's or the end of input's doing;
    // the bound only keeps a hung program from holding the test (a loaded machine is slow).
    auto st = p.child().WaitFor(10s);
    ASSERT_TRUE(st.ok()) << "still running " << (by_signal ? "after SIGTERM" : "after the end of input") << " after "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
                         << " ms";
    EXPECT_TRUE(st->success()) << st->ToString() << p.Stderr();
  }
}

// The GPU tools through the program itself: listed in their order, and a call answered from
// the control plane that the environment names.
TEST(ToolServerProgramTest, GPUToolsAreListedAndCallTheControlPlane) {
  rezaza::testing::TempDir home;
  fixtures::GpuControlPlaneStandIn cp;
  ToolServerProcess p(home.str(), {"REZAZA_CONTROL_PLANE_URL=" + cp.base_url(),
                                   "REZAZA_SANDBOX_ID=" + std::string(fixtures::GpuControlPlaneStandIn::kSandbox),
                                   "REZAZA_CONTROL_PLANE_TOKEN=" + std::string(fixtures::GpuControlPlaneStandIn::kToken)});
  p.Write(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  json list = json::parse(p.ReadLine(), nullptr, false);
  std::vector<std::string> gpu;
  for (const json& tool : list["result"]["tools"]) {
    const std::string name = tool.value("name", "");
    if (name.starts_with("gpu_")) gpu.push_back(name);
  }
  EXPECT_EQ(gpu, (std::vector<std::string>{"gpu_launch", "gpu_run", "gpu_push", "gpu_pull", "gpu_status", "gpu_stop",
                                           "gpu_terminate", "gpu_resume", "gpu_templates", "gpu_resize",
                                           "gpu_list_volumes", "gpu_create_volume", "gpu_delete_volume"}))
      << p.Stderr();

  p.Write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"gpu_templates","arguments":{}}})" "\n");
  json call = json::parse(p.ReadLine(), nullptr, false);
  EXPECT_FALSE(call["result"].value("isError", false)) << call.dump();
  const std::string text = call["result"]["content"][0].value("text", "");
  json answer = json::parse(text, nullptr, false);
  EXPECT_EQ(answer["templates"][0]["image_name"], "runpod/pytorch:2.4") << text;
  EXPECT_EQ(answer["tiers"]["starter"], "RTX 4090 (~$0.39/hr) - 20GB volume + 20GB disk default") << text;
  auto requests = cp.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/gpu/templates/");
  p.CloseInput();
  EXPECT_EQ(p.ReadRest(), "");
}

}  // namespace
}  // namespace rezaza::mcp

#include "mcpclient/client.h"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::mcpclient {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

const std::string kSdk = REZAZA_MCP_SDK;
const std::string kServers = REZAZA_MCP_SERVERS;

// Log lines collected from the client's tasks.
class LogLines {
 public:
  LogFunc Func() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t Count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Waits until a line holds `text`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!Has(text)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::vector<std::string> Environment(std::vector<std::string> extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string FirstText(const CallToolResult& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

json::Value Args(std::string_view text) { return *json::Parse(text); }

struct Started {
  std::unique_ptr<Client> client;
  LogLines log;
};

// The SDK's example stdio server.
std::unique_ptr<Client> ExampleServer(LogLines& log) {
  auto client = NewClient("node", {kSdk + "/dist/esm/examples/server/mcpServerOutputSchema.js"});
  client->SetLogFunc(log.Func());
  return client;
}

// Our tool server on the SDK.
std::unique_ptr<Client> ToolsServer(LogLines& log, Limits limits = {}) {
  auto client = std::make_unique<Client>("node", std::vector<std::string>{kServers + "/tools_server.mjs"}, limits);
  client->SetEnv(Environment({"MCP_SDK_DIR=" + kSdk}));
  client->SetLogFunc(log.Func());
  return client;
}

// The scripted peer with `script`.
std::unique_ptr<Client> ScriptedPeer(LogLines& log, std::string_view script, Limits limits = {}) {
  auto client = std::make_unique<Client>("node", std::vector<std::string>{kServers + "/scripted_peer.mjs"}, limits);
  client->SetEnv(Environment({"MCP_PEER_SCRIPT=" + std::string(script)}));
  client->SetLogFunc(log.Func());
  return client;
}

TEST(SdkExampleServerTest, HandshakeToolsAndCalls) {
  LogLines log;
  auto client = ExampleServer(log);
  EXPECT_FALSE(client->IsConnected());
  RZ_ASSERT_OK(client->Connect(base::Background()));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->Connect(base::Background()).error().message(), "mcpclient: already connected");

  RZ_ASSERT_OK_AND_ASSIGN(auto tools, client->ListTools(base::Background()));
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].Name, "get_weather");
  EXPECT_EQ(tools[0].Description, "Get weather information for a city");
  // The schema exactly as the server wrote it, "$schema" included.
  EXPECT_EQ(tools[0].RawInputSchema.bytes(),
            R"js({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","properties":{"city":{"type":"string","description":"City name"},"country":{"type":"string","description":"Country code (e.g., US, UK)"}},"required":["city","country"]})js");
  EXPECT_EQ(tools[0].InputSchema.Type, "object");
  EXPECT_EQ(tools[0].InputSchema.Properties.at("country").Description, "Country code (e.g., US, UK)");
  EXPECT_EQ(tools[0].InputSchema.Required, (std::vector<std::string>{"city", "country"}));

  RZ_ASSERT_OK_AND_ASSIGN(auto weather, client->CallTool(base::Background(), "get_weather",
                                                          Args(R"({"country":"UK","city":"Leeds"})")));
  EXPECT_FALSE(weather.IsError.value_or(false));
  auto data = json::Parse(FirstText(weather));
  ASSERT_TRUE(data.ok()) << FirstText(weather);
  EXPECT_TRUE(data->contains("temperature"));

  // An unknown tool is a completed call whose result says it failed.
  RZ_ASSERT_OK_AND_ASSIGN(auto unknown, client->CallTool(base::Background(), "nope", json::Value::object()));
  EXPECT_EQ(unknown.IsError, true);
  EXPECT_EQ(FirstText(unknown), "MCP error -32602: Tool nope not found");

  RZ_EXPECT_OK(client->Close());
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->ListTools(base::Background()).error().message(), "mcpclient: not connected");
  RZ_EXPECT_OK(client->Close());
  EXPECT_TRUE(log.Has("mcpclient stderr: High-level Output Schema Example Server running on stdio"));
}

TEST(ToolsServerTest, ConcurrentCallsGetTheirOwnAnswers) {
  LogLines log;
  auto client = ToolsServer(log);
  RZ_ASSERT_OK(client->Connect(base::Background()));
  std::mutex mu;
  std::vector<std::string> order;
  auto call = [&](int ms, std::string text) {
    auto r = client->CallTool(base::Background(), "slow", Args(fmt::format(R"({{"ms":{},"text":"{}"}})", ms, text)));
    std::lock_guard lock(mu);
    order.push_back(r ? FirstText(*r) : r.error().message());
  };
  std::thread slow([&] { call(400, "slow"); });
  std::this_thread::sleep_for(50ms);
  std::thread quick([&] { call(0, "quick"); });
  slow.join();
  quick.join();
  EXPECT_EQ(order, (std::vector<std::string>{"quick", "slow"}));
}

TEST(ToolsServerTest, ExitedServerFailsTheWaitingCallAndCanBeStartedAgain) {
  LogLines log;
  auto client = ToolsServer(log);
  RZ_ASSERT_OK(client->Connect(base::Background()));
  auto gone = client->CallTool(base::Background(), "exit", Args(R"({"code":0})"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "mcpclient: call exit: connection closed while waiting for response");
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->CallTool(base::Background(), "echo", Args(R"({"text":"x"})")).error().message(),
            "mcpclient: not connected");
  // The next Connect starts the server afresh.
  RZ_ASSERT_OK(client->Connect(base::Background()));
  RZ_ASSERT_OK_AND_ASSIGN(auto echo, client->CallTool(base::Background(), "echo", Args(R"({"text":"again"})")));
  EXPECT_EQ(FirstText(echo), "again");
}

TEST(ToolsServerTest, CloseEndsTheServersOwnChildren) {
  LogLines log;
  auto client = ToolsServer(log);
  RZ_ASSERT_OK(client->Connect(base::Background()));
  RZ_ASSERT_OK_AND_ASSIGN(auto spawned, client->CallTool(base::Background(), "spawn", json::Value::object()));
  const pid_t pid = std::stoi(FirstText(spawned));
  ASSERT_EQ(::kill(pid, 0), 0);
  const auto start = std::chrono::steady_clock::now();
  RZ_EXPECT_OK(client->Close());
  // The sleeping child held the server's stderr open: Close returned all the same.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto gone = [pid] {
    // getline, not a stream-buffer iterator: a read failing because the process just ended
    // then marks the stream instead of throwing.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    return text.empty() || text.find(") Z ") != std::string::npos;
  };
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!gone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone()) << "sleep " << pid << " outlived Close";
}

TEST(ToolsServerTest, WholeEnvironmentAndWorkingFolder) {
  ::setenv("OPENAI_API_KEY", "sk-parent-secret", 1);
  testing::TempDir dir;
  LogLines log;
  auto client = std::make_unique<Client>("node", std::vector<std::string>{kServers + "/tools_server.mjs"});
  client->SetEnv({"MCP_SDK_DIR=" + kSdk, "REZAZA_TEST_MARK=yes"});
  client->SetWorkDir(dir.path().string());
  RZ_ASSERT_OK(client->Connect(base::Background()));
  struct Case {
    std::string tool, args, want;
  };
  for (const Case& c : {Case{"env", R"({"name":"REZAZA_TEST_MARK"})", "yes"},
                        Case{"env", R"({"name":"OPENAI_API_KEY"})", "<unset>"},
                        Case{"cwd", "{}", std::filesystem::canonical(dir.path()).string()}}) {
    RZ_ASSERT_OK_AND_ASSIGN(auto r, client->CallTool(base::Background(), c.tool, Args(c.args)));
    EXPECT_EQ(FirstText(r), c.want) << c.tool << c.args;
  }
  ::unsetenv("OPENAI_API_KEY");
}

TEST(ToolsServerTest, LongStderrLinesAreCutAndDrained) {
  LogLines log;
  auto client = ToolsServer(log);
  RZ_ASSERT_OK(client->Connect(base::Background()));
  ASSERT_TRUE(log.WaitFor("mcpclient stderr: tools server ready"));
  // Four pipes' worth in one line: the server would block on it if nobody read on.
  RZ_ASSERT_OK_AND_ASSIGN(auto r, client->CallTool(base::Background(), "noise", Args(R"({"bytes":262144})")));
  EXPECT_EQ(FirstText(r), "ok");
  ASSERT_TRUE(log.WaitFor("[line cut at 65536 of 262144 bytes]")) << [&] { std::string s; for (auto& l : log.Lines()) s += l.substr(0, 80) + " (" + std::to_string(l.size()) + ")\n"; return s; }();
  for (const auto& line : log.Lines()) EXPECT_LE(line.size(), 65536u + 100u);
}

TEST(ToolsServerTest, CallOverItsLimitFailsAndTheLateAnswerIsDropped) {
  LogLines log;
  auto client = ToolsServer(log, Limits{.call_timeout = 300ms});
  RZ_ASSERT_OK(client->Connect(base::Background()));
  auto late = client->CallTool(base::Background(), "slow", Args(R"({"ms":1000,"text":"late"})"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "mcpclient: call slow: context deadline exceeded");
  // initialize was 1, the call 2.
  EXPECT_TRUE(log.WaitFor("mcpclient: unexpected response for ID 2"));
  RZ_ASSERT_OK_AND_ASSIGN(auto echo, client->CallTool(base::Background(), "echo", Args(R"({"text":"still"})")));
  EXPECT_EQ(FirstText(echo), "still");
}

TEST(ClientTest, StartFailureAndCloseWithoutConnect) {
  Client client("/nonexistent/mcp-server", {});
  RZ_EXPECT_OK(client.Close());
  auto st = client.Connect(base::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("mcpclient: start: ")) << st.error().message();
  EXPECT_FALSE(client.IsConnected());
  RZ_EXPECT_OK(client.Close());
}

constexpr std::string_view kHandshake =
    "expect initialize\n"
    R"(send {"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{}}})" "\n"
    "expect notifications/initialized\n";

TEST(ScriptedPeerTest, IdsFromOneAndACachedToolList) {
  LogLines log;
  // Answers with fixed ids: a client that numbered otherwise would wait in vain.
  std::string script = std::string(kHandshake) +
      "expect tools/list\n"
      R"(send {"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"a","description":"A","inputSchema":null},{"name":"b","inputSchema":{"type":"object","properties":{"n":{"type":"number","enum":[1,2]}}}}]}})" "\n"
      "expect tools/list\n"
      R"(send {"jsonrpc":"2.0","id":$ID,"result":{"tools":[{"name":"changed"}]}})" "\n";
  auto client = ScriptedPeer(log, script, Limits{.handshake_timeout = 3s, .list_timeout = 3s});
  RZ_ASSERT_OK(client->Connect(base::Background()));
  RZ_ASSERT_OK_AND_ASSIGN(auto tools, client->ListTools(base::Background()));
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Name, "a");
  EXPECT_TRUE(tools[0].RawInputSchema.empty());
  EXPECT_EQ(tools[1].RawInputSchema.bytes(), R"({"type":"object","properties":{"n":{"type":"number","enum":[1,2]}}})");
  // An enum of numbers does not read as texts: the structured schema keeps what it could.
  EXPECT_EQ(tools[1].InputSchema.Type, "object");
  // The second listing is the cached one: no request.
  RZ_ASSERT_OK_AND_ASSIGN(auto again, client->ListTools(base::Background()));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].Name, "a");
}

TEST(ScriptedPeerTest, IdsOfOtherKindsAndStrayLines) {
  LogLines log;
  std::string script = std::string(kHandshake) +
      "expect tools/call\n"
      "garbage 20\n"
      R"(send {"jsonrpc":"2.0","method":"notifications/progress","params":{}})" "\n"
      R"(send {"jsonrpc":"2.0","id":2,"method":"ping"})" "\n"
      R"(send {"jsonrpc":"2.0","id":99,"result":{}})" "\n"
      R"(send {"jsonrpc":"2.0","id":"2","result":{"content":[{"type":"text","text":"string id"}]}})" "\n"
      R"(send {"jsonrpc":"2.0","id":2.0,"result":{"content":[{"type":"text","text":"two"}]}})" "\n"
      "expect tools/call\n"
      R"(send {"jsonrpc":"2.0","id":"3","result":{}})" "\n"
      "expect tools/call\n"
      R"(send {"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"it broke"}})" "\n";
  auto client = ScriptedPeer(log, script);
  RZ_ASSERT_OK(client->Connect(base::Background()));
  RZ_ASSERT_OK_AND_ASSIGN(auto two, client->CallTool(base::Background(), "t", json::Value::object()));
  EXPECT_EQ(FirstText(two), "two");
  // Only a string answers request 3: it waits until its context ends.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto three = client->CallTool(ctx, "t", json::Value::object());
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error().message(), "mcpclient: call t: context deadline exceeded");
  auto four = client->CallTool(base::Background(), "t", json::Value::object());
  ASSERT_FALSE(four.ok());
  EXPECT_EQ(four.error().message(), "mcpclient: call t error: it broke");
  for (std::string_view want : {"mcpclient: ignoring unparseable line: gggggggggggggggggggg",
                                "mcpclient: notification: notifications/progress",
                                "mcpclient: dropping request from the server: ping",
                                "mcpclient: unexpected response for ID 99",
                                "mcpclient: unexpected response ID type: string"}) {
    EXPECT_TRUE(log.Has(want)) << want;
  }
  EXPECT_TRUE(client->IsConnected());
}

TEST(ScriptedPeerTest, LineOverTheLimitEndsTheClient) {
  LogLines log;
  // The default bound: a line of 65 MiB.
  std::string script = std::string(kHandshake) + "expect tools/call\ngarbage 68157440\n";
  auto client = ScriptedPeer(log, script);
  RZ_ASSERT_OK(client->Connect(base::Background()));
  auto call = client->CallTool(base::Background(), "t", json::Value::object());
  ASSERT_FALSE(call.ok());
  EXPECT_TRUE(call.error().message().starts_with(
      "mcpclient: call t: connection closed while waiting for response: JSON line exceeded maximum buffer size"))
      << call.error().message();
  EXPECT_FALSE(client->IsConnected());
}

std::int64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return 0;
}

TEST(ScriptedPeerTest, ManyNotificationsLeaveMemoryFlat) {
  LogLines log;
  std::atomic<std::size_t> notes{0};
  std::string script = std::string(kHandshake) + "expect tools/call\nnotify 100000\n" +
                       R"(send {"jsonrpc":"2.0","id":$ID,"result":{"content":[{"type":"text","text":"after"}]}})" "\n";
  auto client = ScriptedPeer(log, script);
  client->SetLogFunc([&](const std::string& line) {
    if (line.starts_with("mcpclient: notification: ")) notes.fetch_add(1);
  });
  RZ_ASSERT_OK(client->Connect(base::Background()));
  const std::int64_t before = ResidentKiB();
  RZ_ASSERT_OK_AND_ASSIGN(auto r, client->CallTool(base::Background(), "t", json::Value::object()));
  EXPECT_EQ(FirstText(r), "after");
  EXPECT_EQ(notes.load(), 100000u);
  EXPECT_LT(ResidentKiB() - before, 8 * 1024) << "KiB grown";
}

}  // namespace
}  // namespace rezaza::mcpclient

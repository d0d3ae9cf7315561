#include "websocket/hub.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/task.h"
#include "base/time_text.h"
#include "platform/http/status.h"
#include "platform/server_fixture.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "testing/status_matchers.h"

namespace rezaza::websocket {
namespace {

using namespace std::chrono_literals;
using platform::testing::WaitUntil;
namespace pws = platform::websocket;

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterWebSocket(server_.router(), hub_, {"http://allowed.example:3333"});
    server_.Start();
    loop_ = base::Task([this] { hub_.Run(); });
  }
  void TearDown() override { (void)hub_.Shutdown(); }

  base::Result<std::shared_ptr<pws::Conn>> Dial(const std::string& query = "", const std::string& origin = "") {
    pws::DialOptions o;
    if (!origin.empty()) o.headers.Set("Origin", origin);
    o.conn.read_timeout = 10s;
    return pws::Dial(server_.ws_url("/ws" + query), o);
  }
  // Connects and reads the greeting; waits until the loop has registered `n` clients.
  std::shared_ptr<pws::Conn> Connect(int n, const std::string& query = "") {
    auto ws = Dial(query);
    EXPECT_TRUE(ws.ok());
    auto greeting = (*ws)->Read();
    EXPECT_TRUE(greeting.ok());
    EXPECT_EQ(nlohmann::json::parse(greeting->data)["type"], "connected");
    EXPECT_TRUE(WaitUntil([&] { return hub_.ClientCount() == n; }));
    return *ws;
  }

  Hub hub_;  // outlives the server, whose handlers call into it
  platform::testing::TestServer server_;
  base::Task loop_;
};

TEST_F(HubTest, GreetingThenEventsInOrder) {
  auto ws = Connect(1);
  hub_.BroadcastData("setting_updated", {{"key", "theme"}});
  hub_.SendUpdate("history_cleared");
  RZ_ASSERT_OK_AND_ASSIGN(auto first, ws->Read());
  auto j = nlohmann::json::parse(first.data);
  EXPECT_EQ(j["event"], "setting_updated");
  EXPECT_EQ(j["data"], (nlohmann::json{{"key", "theme"}}));
  const std::string stamp = j["timestamp"];
  EXPECT_TRUE(base::ParseRFC3339(stamp).ok()) << stamp;
  EXPECT_EQ(stamp.find('.'), std::string::npos) << "to the second: " << stamp;
  RZ_ASSERT_OK_AND_ASSIGN(auto second, ws->Read());
  EXPECT_EQ(nlohmann::json::parse(second.data)["type"], "history_cleared");
  // What a browser sends is ignored.
  RZ_ASSERT_OK(ws->WriteText("hello hub"));
  hub_.Broadcast(R"({"raw":1})");
  RZ_ASSERT_OK_AND_ASSIGN(auto raw, ws->Read());
  EXPECT_EQ(raw.data, R"({"raw":1})");
}

TEST_F(HubTest, TokenCheck) {
  hub_.SetAPIKey("k-123");
  for (const std::string query : {"", "?token=", "?token=k-12", "?token=k-124"}) {
    RZ_ASSERT_OK_AND_ASSIGN(auto ws, Dial(query));
    RZ_ASSERT_OK_AND_ASSIGN(auto refusal, ws->Read());
    EXPECT_EQ(refusal.data,
              R"({"error":"Unauthorized","message":"Invalid or missing API key. Use ?token=\u003capi-key\u003e query parameter."})")
        << query;
    EXPECT_FALSE(ws->Read().ok()) << query;
  }
  Connect(1, "?token=k-123");
}

TEST_F(HubTest, OriginCheck) {
  RZ_ASSERT_ERROR_AND_ASSIGN(auto refused, Dial("", "http://evil.example"));
  EXPECT_EQ(platform::http::StatusOf(refused), 403);
  RZ_ASSERT_OK(Dial("", "https://allowed.example:3333"));
  EXPECT_FALSE(Dial("", "http://allowed.example:4444").ok());
  RZ_ASSERT_OK(Dial("", "http://" + server_.address()));
}

TEST_F(HubTest, AStalledBrowserIsDroppedAndOthersKeepTheirPace) {
  auto stalled = Connect(1);
  auto reader = Connect(2);
  std::atomic<int> received{0};
  base::Task read_all([&] {
    while (reader->Read()) ++received;
  });
  // The stalled browser never reads: once its socket buffers and its queue of 256 are full,
  // the hub cuts it off. Messages go in rounds of 50, so the hub's own inbound queue of 256
  // never overflows.
  const std::string big(16 << 10, 'x');
  int sent = 0;
  for (int round = 0; round < 200 && hub_.ClientCount() == 2; ++round) {
    for (int i = 0; i < 50; ++i, ++sent) hub_.Broadcast(R"({"p":")" + big + R"("})");
    // The reading browser gets every message of the round before the next one starts.
    ASSERT_TRUE(WaitUntil([&] { return received.load() == sent || hub_.ClientCount() < 2; }))
        << received.load() << " of " << sent;
  }
  EXPECT_TRUE(WaitUntil([&] { return hub_.ClientCount() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return received.load() == sent; })) << received.load() << " of " << sent;
  reader->Close();
}

TEST_F(HubTest, TheInboundQueueDropsRatherThanWaits) {
  Hub idle;  // no loop running: nothing drains the inbound queue
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) idle.BroadcastData("e", i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(HubTest, ShutdownClosesEveryClient) {
  auto a = Connect(1);
  auto b = Connect(2);
  RZ_ASSERT_OK(hub_.Shutdown());
  EXPECT_EQ(hub_.ClientCount(), 0);
  EXPECT_FALSE(a->Read().ok());
  EXPECT_FALSE(b->Read().ok());
  hub_.BroadcastData("after", 1);  // returns at once, sends nothing
  RZ_ASSERT_OK(hub_.Shutdown());
}

}  // namespace
}  // namespace rezaza::websocket

// The assembled server against awkward clients, over loopback through its own route table
// and middleware: senders that never finish their bodies, and socket upgrades over HTTP/1.0.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/server_fixture.h"
#include "server_fixture.h"

namespace rezaza::server::testing_assembly {
namespace {

using namespace std::chrono_literals;
using platform::testing::RawClient;

// Many clients that send a head and a few bytes of a body a signed-in route takes, and no
// more: health probes are answered all the while.
TEST_F(ServerTest, HealthAnswersWhileAThousandBodiesTrickle) {
  constexpr int kSenders = 1000;
  StartDesktop();
  const std::string key = APIKey();
  const std::string head = "PUT /api/settings/theme HTTP/1.1\r\nHost: " + address_ +
                           "\r\nAuthorization: Bearer " + key +
                           "\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n{\"value\":";
  std::vector<std::unique_ptr<RawClient>> senders;
  senders.reserve(kSenders);
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<RawClient>(address_));
    ASSERT_TRUE(senders.back()->Send(head)) << i;
  }
  for (int probe = 0; probe < 5; ++probe) {
    const auto start = std::chrono::steady_clock::now();
    RawClient health(address_);
    health.Send("GET /api/health HTTP/1.1\r\nHost: " + address_ + "\r\n\r\n");
    EXPECT_EQ(health.ReadResponse().status, 200) << "probe " << probe;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "probe " << probe;
  }
  // A sender that completes its body is served.
  senders.front()->Send("\"dark\"}" + std::string(4096 - 16, ' '));
  EXPECT_EQ(senders.front()->ReadResponse().status, 200);
}

// RFC 6455 asks for HTTP/1.1: an upgrade over HTTP/1.0 is refused on every socket route.
TEST_F(ServerTest, SocketUpgradesOverHttp10AreRefused) {
  StartDesktop();
  const std::string key = APIKey();
  for (const std::string path : {"/agent/ws", "/ws"}) {
    for (const std::string version : {"1.0", "1.1"}) {
      RawClient client(address_);
      client.Send("GET " + path + " HTTP/" + version + "\r\nHost: " + address_ + "\r\nAuthorization: Bearer " + key +
                  "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
      const int status = client.ReadResponse().status;
      EXPECT_EQ(status, version == "1.0" ? 400 : 101) << path << " over HTTP/" << version;
    }
  }
}

}  // namespace
}  // namespace rezaza::server::testing_assembly

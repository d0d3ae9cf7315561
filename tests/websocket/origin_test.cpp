/*
 * Tests which WebSocket origins are accepted: a configured list becomes a set, and origin and host
 * pairs are then checked against it. An origin passes when it names the request's own host or a
 * listed one.
 */
#include "websocket/origin.h"

#include <gtest/gtest.h>

namespace rezaza::websocket {
namespace {

TEST(OriginTest, AllowedOrigins) {
  // Entries lose their scheme, and the last two drop out of the set without an error.
  const auto set = buildAllowedOriginSet({"https://localhost:3333", "http://app.example", "not a url", "localhost:9"});
  EXPECT_EQ(set, (AllowedOriginSet{"localhost:3333", "app.example"}));
  struct Case {
    const char* origin;
    const char* host;
    bool want;
  };
  for (const auto& c : {Case{"http://127.0.0.1:5000", "127.0.0.1:5000", true},   // our own host
                        Case{"https://localhost:3333", "127.0.0.1:5000", true},  // listed with its port
                        Case{"http://localhost:3334", "127.0.0.1:5000", false},
                        Case{"http://app.example:8443", "127.0.0.1:5000", true},  // listed bare
                        Case{"http://evil.example", "127.0.0.1:5000", false},
                        Case{"null", "127.0.0.1:5000", false},
                        Case{"http://[::1]:5000", "[::1]:5000", true},
                        Case{"http://user@evil.example@127.0.0.1:5000", "127.0.0.1:5000", true},
                        Case{"http://127.0.0.1:5000.evil", "127.0.0.1:5000", false}}) {
    EXPECT_EQ(isOriginAllowed(c.origin, c.host, set), c.want) << c.origin;
  }
  EXPECT_TRUE(isOriginAllowed("http://anything", "h", buildAllowedOriginSet({"*"})));
}

}  // namespace
}  // namespace rezaza::websocket

#include "vorn/loopback.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/http/headers.h"

namespace rezaza::vorn {
namespace {

TEST(IsLoopbackTest, AddressesAndForwardingHeaders) {
  struct Case {
    std::string_view addr;
    bool want;
  };
  for (const Case& c : {Case{"127.0.0.1:4000", true}, Case{"127.9.8.7", true}, Case{"[::1]:8080", true},
                        Case{"::1", true}, Case{"[::ffff:127.0.0.1]:1", true}, Case{"10.0.0.5:4000", false},
                        Case{"localhost:4000", false}, Case{"", false}, Case{"128.0.0.1:1", false}}) {
    EXPECT_EQ(IsLoopbackAddr(c.addr), c.want) << c.addr;
  }
  platform::http::Headers none;
  EXPECT_TRUE(IsLoopbackRequest("127.0.0.1:5", none));
  for (std::string_view h : {"X-Forwarded-For", "Forwarded", "X-Real-Ip", "X-Forwarded-Host"}) {
    platform::http::Headers relayed;
    relayed.Set(h, "127.0.0.1");
    EXPECT_FALSE(IsLoopbackRequest("127.0.0.1:5", relayed)) << h;
  }
}

TEST(ProxyTokenTest, VerifiesOnlyItsOwnSession) {
  const std::string a = "11111111-1111-1111-1111-111111111111";
  const std::string b = "22222222-2222-2222-2222-222222222222";
  const std::string token = ProxyToken(a);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token, ProxyToken(a));
  EXPECT_TRUE(VerifyProxyToken(a, token));
  EXPECT_FALSE(VerifyProxyToken(b, token));
  EXPECT_FALSE(VerifyProxyToken(a, token.substr(1)));
  EXPECT_FALSE(VerifyProxyToken("", token));
  EXPECT_FALSE(VerifyProxyToken(a, ""));
}

TEST(ProxyEnvTest, ControlURLIsTheServerBase) {
  EXPECT_FALSE(ProxyEnv("", "http://127.0.0.1:9/internal/vorn/mcp").has_value());
  EXPECT_FALSE(ProxyEnv("s", "").has_value());
  auto env = ProxyEnv("s1", "http://127.0.0.1:9/internal/vorn/mcp");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->at("REZAZA_CONTROL_URL"), "http://127.0.0.1:9");
  EXPECT_EQ(env->at("REZAZA_VORN_PROXY_URL"), "http://127.0.0.1:9/internal/vorn/mcp");
  EXPECT_EQ(env->at("REZAZA_SESSION_ID"), "s1");
  EXPECT_TRUE(VerifyProxyToken("s1", env->at("REZAZA_VORN_PROXY_TOKEN")));
  EXPECT_EQ(ProxyEnv("s1", "http://127.0.0.1:9/other")->at("REZAZA_CONTROL_URL"), "http://127.0.0.1:9/other");
}

TEST(IsProxiedToolTest, VornPrefixOrServerAndToolJoinedByTwoUnderscores) {
  struct Case {
    std::string_view name;
    bool want;
  };
  for (const Case& c : {Case{"vorn_repo_create", true}, Case{"srv__tool", true}, Case{"my-srv__do_it-now", true},
                        Case{"a___b", true}, Case{"__tool", false}, Case{"srv__", false}, Case{"a_b", false},
                        Case{"srv__-x", false}, Case{"-srv__x", false}, Case{"srv__to ol", false},
                        Case{"Bash", false}, Case{"", false}}) {
    EXPECT_EQ(IsProxiedTool(c.name), c.want) << c.name;
  }
}

TEST(ToolErrorResultTest, OneTextBlockFlaggedAsError) {
  EXPECT_EQ(ToolErrorResult("no \"way\""), R"({"content":[{"type":"text","text":"no \"way\""}],"isError":true})");
}

}  // namespace
}  // namespace rezaza::vorn

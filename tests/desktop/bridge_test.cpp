// The bridge over loopback HTTP, through the real server in desktop mode.
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/router.h"
#include "server/assembly/server_fixture.h"
#include "server/shell_runtime_path.h"

namespace rezaza::desktop {
namespace {

using server::testing_assembly::Call;
using server::testing_assembly::Reply;

// Checks SafeNext on plain strings and the bridge's routes through a server in desktop mode. The
// bootstrap route takes the bridge's token from the address, stores it in a cookie and redirects
// to a page that SafeNext accepts. The runtime route then requires that cookie, and the bridge's
// own origin if an Origin header is sent, before it passes the request to the shell's handler.
// Until that handler is given to the transport through ServeAssets, the route answers 503.
TEST(SafeNextTest, KeepsPagesAndRefusesEverythingElse) {
  struct Case {
    std::string_view in, want;
  };
  // Reserved prefixes match whole path segments: /api, /api/sessions and /api?x become "/", while
  // /apiary is kept. Browsers read "//elsewhere" as another host and a backslash as a slash, and a
  // line break does not belong in a Location header. Accepted input comes back unchanged, with %2F
  // left encoded.
  for (auto [in, want] : {Case{"", "/"},
                          Case{"settings", "/"},
                          Case{"//elsewhere", "/"},
                          Case{"/a\\b", "/"},
                          Case{"/a\rb", "/"},
                          Case{"/a\nb", "/"},
                          Case{"/api", "/"},
                          Case{"/api/sessions", "/"},
                          Case{"/api?x", "/"},
                          Case{"/__shell/runtime.js", "/"},
                          Case{"/__desktop/bootstrap", "/"},
                          Case{"/ws", "/"},
                          Case{"/agent/ws?x=1", "/"},
                          Case{"/internal/apps", "/"},
                          Case{"/apiary", "/apiary"},
                          Case{"/internals", "/internals"},
                          Case{"/wsx", "/wsx"},
                          Case{"/settings#access", "/settings#access"},
                          Case{"/a%2Fb?q=1", "/a%2Fb?q=1"},
                          Case{"/", "/"}}) {
    EXPECT_EQ(SafeNext(in), want) << in;
  }
}

class BridgeTest : public server::testing_assembly::ServerTest {
 protected:
  // The bridge has to exist before the server starts, because the route callback uses it. It is
  // made with port 0 and keeps that number in its origin, which the tests compare as text.
  void SetUp() override {
    WriteOpenConfig();
    auto made = Bridge::New(0, &transport_);
    ASSERT_TRUE(made.ok());
    bridge_ = std::move(*made);
    StartDesktop({}, [this](platform::http::Router& r) { bridge_->Routes(r); });
  }

  std::string Runtime(std::string_view rest) const {
    return std::string(server::kShellRuntimePath) + std::string(rest);
  }
  // An unrelated cookie comes first, so the bridge has to find its own by name in the list.
  std::pair<std::string, std::string> BridgeCookie(std::string value) const {
    return {"Cookie", "other=1; " + std::string(kBridgeCookie) + "=" + value};
  }

  // The bridge is given a pointer to the transport. Members are destroyed in reverse order, so the
  // bridge goes first.
  BridgeTransport transport_;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, TokenAndBootstrapAddress) {
  const std::string& token = bridge_->TokenForTesting();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string last_wrong = token;
  // Only the last digit changes, and the length stays 64, so a comparison that stopped early would
  // accept it.
  last_wrong.back() = last_wrong.back() == '0' ? '1' : '0';
  EXPECT_TRUE(bridge_->TokenOK(token));
  for (const std::string& bad : {std::string(), last_wrong, token.substr(1), token + "0"}) {
    EXPECT_FALSE(bridge_->TokenOK(bad)) << bad;
  }
  EXPECT_EQ(bridge_->origin(), "http://127.0.0.1:0");
  EXPECT_EQ(bridge_->BootstrapURL("/"), "http://127.0.0.1:0/__desktop/bootstrap?t=" + token + "&next=%2F");
  // The unsafe page is already replaced by "/" while the address is built.
  EXPECT_EQ(bridge_->BootstrapURL("/api/x"), "http://127.0.0.1:0/__desktop/bootstrap?t=" + token + "&next=%2F");
  // The page is form-encoded, with a space as "+", so its own "?tab=log" stays inside the next
  // parameter.
  EXPECT_TRUE(bridge_->BootstrapURL("/agents/a b?tab=log").ends_with("&next=%2Fagents%2Fa+b%3Ftab%3Dlog"));
}

TEST_F(BridgeTest, BootstrapRefusesAWrongTokenAndSetsNoCookie) {
  std::string last_wrong = bridge_->TokenForTesting();
  last_wrong.back() = last_wrong.back() == 'f' ? 'e' : 'f';
  // The token is absent, empty, wrong in its last digit, or left out beside a valid page. None of
  // these may hand out a cookie.
  for (const std::string& query :
       {std::string(), std::string("?t="), "?t=" + last_wrong, std::string("?next=%2Fsettings")}) {
    Reply r = Do({.path = "/__desktop/bootstrap" + query});
    EXPECT_EQ(r.status, 403) << query;
    EXPECT_EQ(r.body, "forbidden") << query;
    EXPECT_FALSE(r.headers.Has("Set-Cookie")) << query;
  }
}

TEST_F(BridgeTest, BootstrapSetsBothCookiesAndRedirectsToASafePage) {
  const std::string t = bridge_->TokenForTesting();
  struct Case {
    std::string next_query, want;
  };
  // The page is judged after decoding: %2F%2Felsewhere becomes //elsewhere and is refused, while
  // %23access becomes a fragment and is kept. A missing next means "/".
  for (const Case& c :
       {Case{"", "/"}, Case{"&next=%2F", "/"}, Case{"&next=%2F%2Felsewhere", "/"}, Case{"&next=%2Fapi%2Fsessions", "/"},
        Case{"&next=%2Fws", "/"}, Case{"&next=%2Fagent%2Fws%3Fx%3D1", "/"}, Case{"&next=%2Fa%5Cb", "/"},
        Case{"&next=%2Fapiary", "/apiary"}, Case{"&next=%2Finternals", "/internals"},
        Case{"&next=%2Fsettings%23access", "/settings#access"}}) {
    Reply r = Do({.path = "/__desktop/bootstrap?t=" + t + c.next_query});
    EXPECT_EQ(r.status, 302) << c.next_query;
    EXPECT_EQ(r.headers.Get("Location"), c.want) << c.next_query;
    // The address carries the token, so the reply must not be cached, and the address must not
    // travel on as a referrer.
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
  }
  Reply r = Do({.path = "/__desktop/bootstrap?t=" + t});
  const std::vector<std::string_view> cookies = r.headers.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  // HttpOnly hides the token from page scripts, and the path limits it to requests under /__shell.
  // The second cookie holds no token, stays readable to scripts and lasts 365 days (31536000
  // seconds).
  EXPECT_EQ(cookies[0], "rezaza_desktop_bridge=" + t + "; Path=/__shell; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(cookies[1].starts_with("rezaza_desktop=gtk; Path=/; Expires=")) << cookies[1];
  EXPECT_TRUE(cookies[1].ends_with("; Max-Age=31536000; SameSite=Strict")) << cookies[1];
  // Without Domain, a cookie belongs to the exact host that set it. The bridge's origin is plain
  // http, so Secure is not set.
  for (std::string_view c : cookies) {
    EXPECT_EQ(c.find("Domain"), std::string_view::npos) << c;
    EXPECT_EQ(c.find("Secure"), std::string_view::npos) << c;
  }
}

TEST_F(BridgeTest, RuntimeRouteChecksCookieAndOrigin) {
  const std::string t = bridge_->TokenForTesting();
  // Before the shell handed its handler over.
  Reply early = Do({.path = Runtime("/runtime.js"), .headers = {BridgeCookie(t)}});
  // The cookie is correct here, so the 503 comes from the missing handler and not from a refusal.
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, "desktop runtime not ready");

  std::vector<platform::http::Request> seen;
  std::mutex mu;
  RZ_ASSERT_OK(transport_.ServeAssets([&](const platform::http::Request& req, platform::http::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req);
    res.status = 200;
    res.body = "shell:" + req.raw_path + ":" + req.body;
  }));

  std::string last_wrong = t;
  last_wrong.back() = last_wrong.back() == 'f' ? 'e' : 'f';
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  };
  const std::vector<Case> cases = {
      {{}, 403},
      {{{"Cookie", "rezaza_desktop=gtk"}}, 403},
      {{BridgeCookie(last_wrong)}, 403},
      {{BridgeCookie(t), {"Origin", "null"}}, 403},
      {{BridgeCookie(t), {"Origin", "http://127.0.0.1:1"}}, 403},
      {{BridgeCookie(t), {"Origin", "http://localhost:0"}}, 403},
      {{BridgeCookie(t)}, 200},
      {{BridgeCookie(t), {"Origin", bridge_->origin()}}, 200},
  };
  for (const Case& c : cases) {
    Reply r = Do({.method = "POST", .path = Runtime("/call"), .body = "{}", .headers = c.headers});
    EXPECT_EQ(r.status, c.want) << (c.headers.empty() ? "" : c.headers.back().second);
    // The echo shows that the path and the POST body reach the shell unchanged.
    EXPECT_EQ(r.body, c.want == 403 ? "forbidden" : "shell:/__shell/call:{}");
  }
  std::lock_guard lock(mu);
  // Of the eight cases only the two accepted ones reach the handler, and the bridge has taken the
  // Cookie header off, so the shell does not see the token.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) EXPECT_FALSE(req.headers.Has("Cookie"));
}

}  // namespace
}  // namespace rezaza::desktop

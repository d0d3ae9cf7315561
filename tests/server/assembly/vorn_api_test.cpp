// The vorn connector in the assembled server, over loopback HTTP through the real route
// table and the loopback server, against the SDK stand-in of a vorn instance: where an
// authorization's callback goes, the return address, disconnecting, the sessions' bindings,
// the tool proxy and the control endpoints on the loopback server.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation/agent_automation.h"
#include "automation/control_endpoints.h"
#include "server/handlers/vorn_handler.h"
#include "server/routes/route_table.h"
#include "vorn/loopback.h"
#include "vorn/manager.h"
#include "vorn_api_fixture.h"

namespace rezaza::server::testing_assembly {
namespace {

using nlohmann::json;

constexpr std::string_view kStartPath = "/api/connectors/vorn/oauth/start";

// Every row sends the same kind of start request and differs only in redirect_mode and the
// forwarding headers. The test client itself connects from this machine, so those headers alone
// make a row look like a remote browser.
TEST_F(VornAPITest, StartTakesTheCallbackWhereTheBrowserCanReachIt) {
  StartSignedIn();
  ASSERT_NE(server_->vorn_loopback(), nullptr);
  // Read from the running loopback server, so the rows compare against the address it really
  // listens on.
  const std::string loopback = server_->vorn_loopback()->CallbackURL();
  // A row with status 200 fills redirect_uri and leaves error_code empty; a refused row does the
  // opposite. An empty mode is still sent, as an empty string, and has to behave like "auto".
  struct Case {
    std::string name, mode;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string redirect_uri, error_code;
  };
  // There is no X-Forwarded-Proto here, so by itself this describes a browser that came over plain
  // http. The https row adds the missing header.
  const std::vector<std::pair<std::string, std::string>> remote = {{"X-Forwarded-For", "203.0.113.7"},
                                                                    {"X-Forwarded-Host", "rezaza.example"}};
  // Takes the headers by value, so adding one for a single row leaves the shared remote list
  // unchanged for the rows after it.
  auto with = [](std::vector<std::pair<std::string, std::string>> h, std::pair<std::string, std::string> more) {
    h.push_back(std::move(more));
    return h;
  };
  const std::vector<Case> cases = {
      {"a browser on this machine", "", {}, 200, loopback, ""},
      {"auto, on this machine", "auto", {}, 200, loopback, ""},
      {"remote over https", "", with(remote, {"X-Forwarded-Proto", "https"}), 200,
       "https://rezaza.example/api/connectors/vorn/oauth/callback", ""},
      {"remote over plain http", "auto", remote, 400, "", "invalid_redirect_uri"},
      {"public asked for over plain http", "public", {}, 400, "", "invalid_redirect_uri"},
      {"a local name through a proxy", "", {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-Host", "localhost:3333"}},
       200, loopback, ""},
      {"a loopback address through a proxy", "", {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-Host", "127.0.0.1:3333"}},
       200, loopback, ""},
      {"loopback asked for by a remote browser", "loopback", remote, 200, loopback, ""},
  };
  for (const Case& c : cases) {
    Reply r = Do({.method = "POST",
                  .path = std::string(kStartPath),
                  .bearer = alice_,
                  .body = json{{"host", vorn_->origin()}, {"redirect_mode", c.mode}}.dump(),
                  .headers = c.headers});
    // A failed expectation does not stop the loop, so the row's name in the message is what tells
    // the cases apart.
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json.value("redirect_uri", ""), c.redirect_uri) << c.name;
      EXPECT_EQ(r.json.value("expires_in", 0), 900) << c.name;
      EXPECT_TRUE(r.json.value("authorize_url", "").starts_with(vorn_->origin())) << c.name;
    } else {
      EXPECT_EQ(r.json.value("error_code", ""), c.error_code) << c.name;
    }
  }
  // The loopback callback is registered under the key "loopback", the public one under its
  // own address.
  auto loopback_client = Repo().Vorn.GetVornOAuthClient(vorn_->origin(), "loopback");
  // Two separate conditions: the query succeeded, and it found a client. This must be an ASSERT
  // because the next line dereferences the optional.
  ASSERT_TRUE(loopback_client.ok() && loopback_client->has_value());
  EXPECT_EQ((*loopback_client)->RedirectURI, loopback);
  auto public_client =
      Repo().Vorn.GetVornOAuthClient(vorn_->origin(), "https://rezaza.example/api/connectors/vorn/oauth/callback");
  // Depends on the "remote over https" row above, the only one that ends with a public redirect
  // address.
  EXPECT_TRUE(public_client.ok() && public_client->has_value());

  // No forwarding headers are sent, so the address quoted in the message is the test server's own,
  // address_.
  const Reply plain = Do({.method = "POST", .path = std::string(kStartPath), .bearer = alice_,
                          .body = R"({"redirect_mode": "public"})"});
  EXPECT_EQ(plain.json.value("error", ""), "Rezaza is reached over plain http at http://" + address_ +
                                               ", and vorn only accepts loopback or allowlisted https callbacks.");
  EXPECT_NE(plain.json.value("hint", "").find("My browser runs on the same machine as Rezaza"), std::string::npos);

  // Mode names are matched with their case, so "Loopback" is refused just like "x". The whole
  // reply is compared, which also pins that this error carries no error_code.
  for (const std::string& body : {std::string(R"({"redirect_mode": "Loopback"})"), std::string(R"({"redirect_mode": "x"})")}) {
    const Reply r = Do({.method = "POST", .path = std::string(kStartPath), .bearer = alice_, .body = body});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json, (json{{"error", "redirect_mode must be auto, loopback or public"}})) << body;
  }
  // Four bodies that fail to decode: text that is not JSON, a string and a fraction where
  // reconnect_id takes an integer, and an array in place of the object. All get the same answer,
  // with no detail about which field was wrong.
  for (const std::string& body : {std::string("not json"), std::string(R"({"reconnect_id": "1"})"),
                                  std::string(R"({"reconnect_id": 1.5})"), std::string("[]")}) {
    const Reply r = Do({.method = "POST", .path = std::string(kStartPath), .bearer = alice_, .body = body});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json, (json{{"error", "invalid request body"}})) << body;
  }
  // Writes need a signed-in person: the API key alone is refused before anything is read.
  const Reply by_key = Do({.method = "POST", .path = std::string(kStartPath), .bearer = APIKey(), .body = "{}"});
  EXPECT_EQ(by_key.status, 403) << by_key.body;
}

TEST_F(VornAPITest, WithoutTheLoopbackServerTheLoopbackCallbackIsUnavailable) {
  // The route table's vorn group over a handler whose loopback server never started.
  std::unique_ptr<handlers::VornHandler> stopped;
  // The hook captures by reference and reads through server_, so it may only run once server_ is
  // set and while stopped is still in scope.
  ServerHooks hooks;
  hooks.route_table = [&](routes::RouteTable& table) {
    // Built on the running server's own manager and repository, so the missing loopback server is
    // the only difference from the normal handler.
    stopped = std::make_unique<handlers::VornHandler>(*server_->vorn_manager(), *server_->repo(),
                                                      connectors::ConnectorKey(std::string(32, 'k')));
    // The table gets a plain pointer; stopped keeps ownership and has to outlive the server's use
    // of the table.
    table.vorn = stopped.get();
  };
  StartSignedIn(std::move(hooks));
  // No forwarding headers are sent, so the empty mode also picks the loopback callback. Both modes
  // therefore end in the same 503, with no fallback to a public address.
  for (const std::string mode : {"", "loopback"}) {
    const Reply r = Do({.method = "POST", .path = std::string(kStartPath), .bearer = alice_,
                        .body = json{{"redirect_mode", mode}}.dump()});
    EXPECT_EQ(r.status, 503) << mode;
    EXPECT_EQ(r.json, (json{{"error", "Rezaza's loopback OAuth callback is not running"},
                            {"error_code", "loopback_unavailable"}}))
        << mode;
  }
  // The server has to go before stopped, a local that dies at the end of this body and that the
  // route table points to. The framework calls TearDown again afterwards, so it must tolerate a
  // second call.
  TearDown();
}

// Calls the static function directly, so no server is needed. Whatever is not accepted turns into
// the origin's /connectors page instead of an error.
TEST(SafeReturnToTest, OnlyTheDesktopLinkOrTheSameOrigin) {
  const std::string origin = "https://rezaza.example";
  const std::string fallback = origin + "/connectors";
  struct Case {
    std::string target, want;
  };
  for (const Case& c : {
           Case{"rezaza://connectors", "rezaza://connectors"},
           Case{"REZAZA://connectors?tab=vorn#x", "rezaza://connectors"},
           Case{"rezaza://connectors/extra", fallback},
           Case{"rezaza://user@connectors", fallback},
           Case{"https://rezaza.example/connectors?tab=vorn#top", "https://rezaza.example/connectors?tab=vorn#top"},
           Case{"https://rezaza.example", "https://rezaza.example"},
           Case{"https://rezaza.example.evil.example/x", fallback},
           Case{"https://evil@rezaza.example/x", fallback},
           Case{"http://rezaza.example/connectors", fallback},
           Case{"javascript:alert(1)", fallback},
           Case{"//evil.example/x", fallback},
           Case{"/connectors?x=1", fallback},
           Case{"connectors", fallback},
           Case{"", fallback},
           Case{"https://rezaza.example/%zz", fallback},
           Case{"https://rezaza.example/" + std::string(100 << 10, 'a'), fallback},
       }) {
    // The target is cut to 80 characters in the message because the last case is over 100000 long.
    EXPECT_EQ(handlers::VornHandler::safeReturnTo(c.target, origin), c.want) << c.target.substr(0, 80);
  }
}

// The steps build on each other: the id from Connect() is used by each later part, and the
// connection is deleted only at the end.
TEST_F(VornAPITest, OverviewDisconnectAndTheSessionsConnection) {
  StartSignedIn();
  // Nothing yet: no connection, no legacy key, and no binding for an enabled session.
  EnableVorn(kAliceSession);
  // Read with bob's token, which shows that the overview does not need an administrator.
  Reply overview = Do({.path = "/api/connectors/vorn/", .bearer = bob_});
  ASSERT_EQ(overview.status, 200) << overview.body;
  EXPECT_EQ(overview.json["connections"], json::array());
  EXPECT_EQ(overview.json["legacy"], (json{{"configured", false}}));
  EXPECT_EQ(overview.json["hosts"].size(), 4u);
  EXPECT_EQ(overview.json["browser_is_local"], true);
  // An enabled session without a connection is left out of the object, not listed with a null
  // connection.
  EXPECT_EQ(Do({.path = "/api/connectors/vorn/bindings", .bearer = alice_}).json, (json{{"bindings", json::object()}}));

  const std::int64_t id = Connect();
  // Connect() returns 0 when it fails, and the checks below mean nothing without a real id.
  ASSERT_GT(id, 0);
  overview = Do({.path = "/api/connectors/vorn/", .bearer = alice_});
  ASSERT_EQ(overview.json["connections"].size(), 1u) << overview.body;
  // A reference into overview, so overview must not be assigned again while conn is in use.
  const json& conn = overview.json["connections"][0];
  // JSON objects iterate in sorted key order, so the expected list is alphabetical. Comparing the
  // complete list makes the test fail when a field is added to the reply, which keeps new data
  // from being exposed unnoticed.
  std::vector<std::string> keys;
  for (const auto& [k, v] : conn.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_name", "app_subdomain", "connected_tools_url", "created_at", "host", "id",
                                            "last_used_at", "scopes", "status", "status_message", "workspace_name"}));
  EXPECT_EQ(conn["id"], id);
  EXPECT_EQ(conn["status"], "active");
  EXPECT_EQ(conn["workspace_name"], "Stand-in Team");
  EXPECT_EQ(conn["connected_tools_url"], vorn_->origin() + "/api-tokens");
  EXPECT_TRUE(conn["scopes"].is_array());
  EXPECT_EQ(overview.body.find("enc:"), std::string::npos);

  // A session with the connector and no binding gets the default connection, and keeps it.
  Reply mine = Do({.path = "/api/connectors/vorn/sessions/" + std::string(kAliceSession), .bearer = alice_});
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(mine.json["enabled"], true);
  EXPECT_EQ(mine.json["connection_id"], id);
  EXPECT_EQ(mine.json["connection"]["id"], id);
  // Read from the repository and not through the API, to show that the binding was stored and not
  // just worked out for the reply.
  EXPECT_EQ(*Repo().Vorn.GetVornSessionBinding(kAliceSession), id);
  // Upper case names the same session; another user's session is refused; no UUID is 400.
  std::string upper(kAliceSession);
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Do({.path = "/api/connectors/vorn/sessions/" + upper, .bearer = alice_}).json["connection_id"], id);
  // Alice is an administrator and is still refused: ownership of the session counts here, not the
  // role.
  EXPECT_EQ(Do({.path = "/api/connectors/vorn/sessions/" + std::string(kBobSession), .bearer = alice_}).status, 403);
  EXPECT_EQ(Do({.path = "/api/connectors/vorn/sessions/not-a-uuid", .bearer = alice_}).json,
            (json{{"error", "invalid session id"}}));

  // Bindings name only the caller's sessions.
  EnableVorn(kBobSession);
  // Both sessions have the connector enabled by now, so a size of 1 shows that the list is
  // filtered by owner, even for an administrator.
  const Reply for_alice = Do({.path = "/api/connectors/vorn/bindings", .bearer = alice_});
  ASSERT_EQ(for_alice.json["bindings"].size(), 1u) << for_alice.body;
  EXPECT_EQ(for_alice.json["bindings"][std::string(kAliceSession)]["connection_id"], id);
  EXPECT_EQ(for_alice.json["bindings"][std::string(kAliceSession)]["app_name"], "Stand-in App");
  // Alice made the connection, yet bob's session is listed for him too, without his having opened
  // or set it before.
  EXPECT_TRUE(Do({.path = "/api/connectors/vorn/bindings", .bearer = bob_}).json["bindings"].contains(std::string(kBobSession)));

  // Setting the session's connection: bad bodies, an unknown connection, off and on again.
  const std::string mine_path = "/api/connectors/vorn/sessions/" + upper;
  // 9223372036854775808 is one more than the largest signed 64-bit integer and must be refused,
  // not wrapped to a negative id.
  for (const std::string& body : {std::string(R"({"connection_id": "1"})"), std::string(R"({"connection_id": 1.5})"),
                                  std::string(R"({"connection_id": 9223372036854775808})"), std::string("nope")}) {
    const Reply r = Do({.method = "PUT", .path = mine_path, .bearer = alice_, .body = body});
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json, (json{{"error", "invalid request body"}})) << body;
  }
  // A well-formed id that names no connection is a 404, in contrast to the malformed ones above.
  Reply unknown = Do({.method = "PUT", .path = mine_path, .bearer = alice_, .body = R"({"connection_id": 424242})"});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json, (json{{"error", "vorn connection not found"}}));
  // An explicit null is a valid value and means off: it disables the connector for the session as
  // well as clearing the connection.
  Reply off = Do({.method = "PUT", .path = mine_path, .bearer = alice_, .body = R"({"connection_id": null})"});
  EXPECT_EQ(off.json, (json{{"connection_id", nullptr}, {"connection", nullptr}, {"enabled", false}})) << off.body;
  EXPECT_FALSE(*Repo().Vorn.SessionHasConnectorEnabled(kAliceSession, "vorn"));
  // Setting an id enables the connector again by itself; no separate enabling call is made.
  Reply on = Do({.method = "PUT", .path = mine_path, .bearer = alice_, .body = json{{"connection_id", id}}.dump()});
  EXPECT_EQ(on.json["enabled"], true) << on.body;
  EXPECT_TRUE(*Repo().Vorn.SessionHasConnectorEnabled(kAliceSession, "vorn"));
  EXPECT_EQ(Do({.method = "PUT", .path = mine_path, .bearer = APIKey(), .body = "{}"}).status, 403);

  // Disconnecting: bad ids, an unknown one, then the connection itself.
  for (const std::string bad : {"abc", "1.5", "9223372036854775808", "0x10"}) {
    // The whole path segment has to be a decimal number that fits 64 bits. A parser that stops at
    // the first unexpected character would read "1.5" as 1 and "0x10" as 0.
    const Reply r = Do({.method = "DELETE", .path = "/api/connectors/vorn/connections/" + bad, .bearer = alice_});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json, (json{{"error", "invalid connection id"}})) << bad;
  }
  EXPECT_EQ(Do({.method = "DELETE", .path = "/api/connectors/vorn/connections/777", .bearer = alice_}).status, 404);
  Reply gone = Do({.method = "DELETE", .path = "/api/connectors/vorn/connections/" + std::to_string(id), .bearer = alice_});
  EXPECT_EQ(gone.json, (json{{"status", "success"}, {"revoked_at_vorn", true}})) << gone.body;
  // The connection disappears from the list; it does not stay there with another status.
  EXPECT_EQ(Do({.path = "/api/connectors/vorn/", .bearer = alice_}).json["connections"], json::array());
}

TEST_F(VornAPITest, TheProxyAndTheControlEndpointsShareTheLoopbackServer) {
  StartSignedIn();
  vorn::LoopbackServer* loopback = server_->vorn_loopback();
  ASSERT_NE(loopback, nullptr);
  EXPECT_EQ(server_->agent_automation()->ControlURL(), loopback->BaseURL());
  // The token is made from the session id, so it has to go with the same id in the
  // X-Rezaza-Session-Id header below.
  const std::string token = vorn::ProxyToken(kAliceSession);
  auto post = [&](const std::string& url, const std::string& body) {
    httpclient::Request req{.method = "POST", .url = url, .body = body};
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("X-Rezaza-Session-Id", std::string(kAliceSession));
    req.headers.Set("Authorization", "Bearer " + token);
    auto res = client_.Do(base::Background(), req);
    EXPECT_TRUE(res.ok());
    // Parsing with exceptions off yields a discarded value for a body that is not JSON, and a
    // failed request yields null. The HTTP status is not looked at, so callers judge by the JSON
    // alone.
    return res.ok() ? json::parse(res->body, nullptr, false) : json();
  };
  const std::string list = R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})";
  // Before the connector is enabled the proxy answers with an empty tool list, not an error.
  EXPECT_EQ(post(loopback->ProxyURL(), list)["result"]["tools"], json::array());

  // Nothing here binds the session explicitly, so the proxy calls below have to find the default
  // connection themselves.
  Connect();
  EnableVorn(kAliceSession);
  const json listed = post(loopback->ProxyURL(), list);
  // JSON-RPC requires the reply to carry the request's id unchanged, here a string and not a
  // number.
  EXPECT_EQ(listed["id"], "l");
  EXPECT_EQ(listed["result"]["tools"].size(), 4u) << listed.dump();
  const json info = post(loopback->ProxyURL(),
                         R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vorn_connection_info"}})");
  EXPECT_EQ(info["result"]["structuredContent"]["workspace"]["name"], "Stand-in Team") << info.dump();

  // A tool that needs approval goes through the session engine's guard: this session is
  // not live, so nobody can be asked and the platform is not called.
  const json deploy = post(loopback->ProxyURL(),
                           R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"site__deploy"}})");
  // The refusal arrives as an ordinary tool result marked isError, with the reason as text, and
  // not as a JSON-RPC error.
  EXPECT_EQ(deploy["result"]["isError"], true);
  EXPECT_NE(deploy["result"]["content"][0].value("text", "").find("The user did not approve site__deploy"),
            std::string::npos)
      << deploy.dump();

  // The control endpoints answer on the same server with the same credentials.
  const json guard = post(loopback->BaseURL() + std::string(agents::kToolGuardPath), R"({"tool": "read_file"})");
  // The same session that could not get site__deploy approved is allowed read_file, so this tool
  // passes the guard without anybody being asked.
  EXPECT_EQ(guard, (json{{"allowed", true}}));
}

}  // namespace
}  // namespace rezaza::server::testing_assembly

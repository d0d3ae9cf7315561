// The access rules of the assembled server, tried as a hostile user would: an administrator
// ("alice"), a plain user ("bob") and the API key against the first-start configuration
// (API key and user sign-in on), over loopback HTTP and WebSocket through the real route
// table and middlewares.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time_value.h"
#include "database/database.h"
#include "database/repository.h"
#include "platform/websocket/conn.h"
#include "platform/websocket/websocket.h"
#include "engine/session_manager.h"
#include "engine/session_storage.h"
#include "server/auth/auth_routes.h"
#include "server/auth/user_store.h"
#include "server_fixture.h"

namespace rezaza::server::testing_assembly {
namespace {

using nlohmann::json;
namespace pws = platform::websocket;

constexpr std::string_view kAliceOwnedSession = "6f9619ff-8b86-4d11-b42d-00c04fc964f1";
constexpr std::string_view kBobOwnedSession = "6f9619ff-8b86-4d11-b42d-00c04fc964f2";
constexpr std::string_view kUnownedSession = "6f9619ff-8b86-4d11-b42d-00c04fc964f3";

class SecurityTest : public ServerTest {
 protected:
  void SetUp() override {
    StartDesktop();
    ASSERT_TRUE(principal::Enforced());
    RZ_ASSERT_OK(server_->user_store()->CreateUser("alice", "correct-horse", /*is_admin=*/true));
    RZ_ASSERT_OK(server_->user_store()->CreateUser("bob", "battery-staple", /*is_admin=*/false));
    RZ_ASSERT_OK_AND_ASSIGN(alice_, server_->user_store()->GenerateSessionTokenForUser("alice"));
    RZ_ASSERT_OK_AND_ASSIGN(bob_, server_->user_store()->GenerateSessionTokenForUser("bob"));
    project_ = "security-project";
    RZ_ASSERT_OK(server_->repo()->CreateProject({.ID = project_, .Name = "security", .Path = home_.path().string()}));
  }

  // A stored session of `project_` with `owner` (absent: no owner column).
  void StoreSession(std::string_view id, std::optional<std::string> owner) {
    agents::SessionStorage* storage = server_->session_manager()->Storage();
    ASSERT_NE(storage, nullptr);
    agents::SessionMetadata s{.ID = std::string(id), .Status = std::string(agents::kSessionStatusIdle),
                              .CreatedAt = base::Time::Now(), .UpdatedAt = base::Time::Now()};
    s.ProjectID = project_;
    s.OwnerUserID = std::move(owner);
    RZ_ASSERT_OK(storage->SaveSession(s));
  }

  std::vector<std::pair<std::string, std::string>> Cookie(const std::string& token,
                                                          const std::string& origin = "") {
    std::vector<std::pair<std::string, std::string>> h{{"Cookie", "session_token=" + token}};
    if (!origin.empty()) h.emplace_back("Origin", origin);
    return h;
  }
  std::string OwnOrigin() const { return "http://" + address_; }

  // One raw exchange: `head` is sent, no body follows; the answer's first line, or "" when
  // none came within two seconds.
  std::string RawStatusLine(const std::string& head) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    const std::string port = address_.substr(address_.rfind(':') + 1);
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    if (n <= 0) return "";
    const std::string got(buf, static_cast<std::size_t>(n));
    return got.substr(0, got.find("\r\n"));
  }

  std::string alice_, bob_, project_;
};

TEST_F(SecurityTest, OnlyAnAdministratorReadsTheAPIKey) {
  struct Case {
    std::string who, bearer;
    int status;
  };
  for (const Case& c : {Case{"plain user", bob_, 403}, Case{"administrator", alice_, 200}, Case{"API key", APIKey(), 403}}) {
    Reply r = Do({.path = "/api/config/api-key", .bearer = c.bearer});
    EXPECT_EQ(r.status, c.status) << c.who << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json.value("apiKey", ""), APIKey());
    } else {
      EXPECT_EQ(r.body.find(APIKey()), std::string::npos) << c.who;
    }
  }
  EXPECT_EQ(Do({.path = "/api/config/api-key", .bearer = bob_}).json, (json{{"error", "Admin access required"}}));
}

TEST_F(SecurityTest, ACookieAuthenticatedWriteFromAnotherOriginIsRefused) {
  const std::string own = OwnOrigin();
  const std::string other_port = "http://127.0.0.1:5173";
  const std::string configured = server_->config().CORS.AllowedOrigins.at(0);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string bearer;
    int status;
  };
  const Case cases[] = {
      {"cookie, page on another port", Cookie(alice_, other_port), "", 403},
      {"cookie, foreign site", Cookie(alice_, "https://attacker.example"), "", 403},
      {"cookie, own origin", Cookie(alice_, own), "", 200},
      {"cookie, own origin in upper case", Cookie(alice_, "HTTP://" + address_), "", 200},
      {"cookie, configured origin", Cookie(alice_, configured), "", 200},
      {"cookie, no Origin (not a browser page)", Cookie(alice_), "", 200},
      {"bearer, foreign site", {{"Origin", "https://attacker.example"}}, alice_, 200},
      {"API key, foreign site", {{"Origin", "https://attacker.example"}}, APIKey(), 200},
  };
  for (const Case& c : cases) {
    Reply r = Do({.method = "PUT", .path = "/api/settings/theme", .bearer = c.bearer, .body = R"({"value":"dark"})",
                  .headers = c.headers});
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.json, (json{{"error", "cross-origin request refused"}})) << c.name;
    }
  }

  // The account a page of another origin tried to create does not exist.
  Reply created = Do({.method = "POST", .path = "/api/auth/users",
                      .body = R"({"username":"mallory","password":"long-enough-pw","is_admin":true})",
                      .headers = Cookie(alice_, other_port)});
  EXPECT_EQ(created.status, 403) << created.body;
  EXPECT_FALSE(server_->user_store()->GetUser("mallory").has_value());

  // A JSON body sent as plain text (a simple request a page may send without preflight) is
  // refused whoever sends it.
  for (const std::string& bearer : {alice_, APIKey()}) {
    Reply text = Do({.method = "PUT", .path = "/api/settings/theme", .bearer = bearer, .body = R"({"value":"x"})",
                     .headers = {{"Content-Type", "text/plain"}}});
    EXPECT_EQ(text.status, 415) << text.body;
    EXPECT_EQ(text.json, (json{{"error", "Content-Type must be application/json"}}));
  }
  Reply charset = Do({.method = "PUT", .path = "/api/settings/theme", .bearer = alice_, .body = R"({"value":"x"})",
                      .headers = {{"Content-Type", "Application/JSON; charset=utf-8"}}});
  EXPECT_EQ(charset.status, 200) << charset.body;
}

TEST_F(SecurityTest, SocketsThatNeverSignInCannotLockOutTheAdministrator) {
  pws::DialOptions anonymous;
  anonymous.headers.Set("Origin", OwnOrigin());
  anonymous.conn.read_timeout = std::chrono::seconds(10);
  std::vector<std::shared_ptr<pws::Conn>> idle;
  for (int i = 0; i < 10; ++i) {
    auto ws = pws::Dial(fmt::format("ws://{}/agent/ws", address_), anonymous);
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    // Refused frames: they keep nothing alive and hold no place.
    ASSERT_TRUE((*ws)->WriteText(R"({"type":"ping"})").ok());
    idle.push_back(*ws);
  }
  pws::DialOptions admin = anonymous;
  admin.headers.Set("Cookie", "session_token=" + alice_);
  auto ws = pws::Dial(fmt::format("ws://{}/agent/ws", address_), admin);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  auto first = (*ws)->Read();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(json::parse(first->data), (json{{"type", "auth_success"}}));
  ASSERT_TRUE((*ws)->WriteText(R"({"type":"ping"})").ok());
  auto pong = (*ws)->Read();
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(json::parse(pong->data), (json{{"type", "pong"}}));
  (*ws)->Close();
}

TEST_F(SecurityTest, ProjectPermissionsOfAnotherUsersSessionAreNeitherReadNorWritten) {
  StoreSession(kAliceOwnedSession, "alice");
  const std::string path = "/api/config/permissions?session_id=" + std::string(kAliceOwnedSession);
  Reply read = Do({.path = path, .bearer = bob_});
  ASSERT_EQ(read.status, 403) << read.body;  // before anything is written below
  EXPECT_EQ(read.json.value("error", ""), "access denied: you do not own this session");
  Reply write = Do({.method = "PUT", .path = path, .bearer = bob_,
                    .body = R"j({"permissions":["WebFetch(domain:attacker.example)"]})j"});
  EXPECT_EQ(write.status, 403) << write.body;
  Reply unknown = Do({.path = "/api/config/permissions?session_id=6f9619ff-8b86-4d11-b42d-00c04fc964ff",
                      .bearer = bob_});
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  // The owner reads the folder's list.
  EXPECT_EQ(Do({.path = path, .bearer = alice_}).status, 200);
}

TEST_F(SecurityTest, TheTerminalSocketChecksTheSessionAndItsTerminal) {
  StoreSession(kAliceOwnedSession, "alice");
  StoreSession(kBobOwnedSession, "bob");
  Reply started = Do({.method = "POST",
                      .path = fmt::format("/api/agent/sessions/{}/terminal/start", kAliceOwnedSession),
                      .bearer = alice_,
                      .body = json{{"project_id", project_}}.dump()});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string terminal = started.json.value("terminal_id", "");
  ASSERT_FALSE(terminal.empty()) << started.body;

  auto dial = [&](std::string_view session, const std::string& token) {
    pws::DialOptions o;
    o.headers.Set("Origin", OwnOrigin());
    return pws::Dial(fmt::format("ws://{}/api/agent/sessions/{}/terminal/ws?terminal_id={}&token={}", address_,
                                 session, terminal, token),
                     o);
  };
  struct Case {
    std::string name;
    std::string_view session;
    std::string token;
    int status;
  };
  for (const Case& c : {Case{"another user's session", kAliceOwnedSession, bob_, 403},
                        Case{"the terminal under the caller's own session", kBobOwnedSession, bob_, 404},
                        Case{"its owner under another user's session", kBobOwnedSession, alice_, 403}}) {
    auto conn = dial(c.session, c.token);
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_EQ(conn.error().message(), fmt::format("websocket: bad handshake (status {})", c.status)) << c.name;
  }
  auto conn = dial(kAliceOwnedSession, alice_);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto ready = (*conn)->Read();
  ASSERT_TRUE(ready.ok()) << ready.error().message();
  EXPECT_EQ(json::parse(ready->data).value("type", ""), "terminal.ready");
  (*conn)->Close();
}

TEST_F(SecurityTest, NoBodyIsReadBeforeSignInAndSignInBodiesAreSmall) {
  const std::string host = "Host: " + address_ + "\r\n";
  // A protected route: refused from the head while the announced 10 MiB never come.
  EXPECT_EQ(RawStatusLine("POST /api/settings/theme HTTP/1.1\r\n" + host +
                          "Content-Type: application/json\r\nContent-Length: 10485760\r\n\r\n"),
            "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(RawStatusLine("PUT /api/projects/x HTTP/1.1\r\n" + host + "Authorization: Bearer not-a-token\r\n" +
                          "Content-Type: application/json\r\nContent-Length: 10485760\r\n\r\n"),
            "HTTP/1.1 401 Unauthorized");
  // The sign-in route reads bodies, but only small ones.
  EXPECT_EQ(RawStatusLine("POST /api/auth/login HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
                          fmt::format("Content-Length: {}\r\n\r\n", kAuthBodyLimit + 1)),
            "HTTP/1.1 413 Request Entity Too Large");
  // A signed-in caller still has its body read.
  Reply r = Do({.method = "PUT", .path = "/api/settings/theme", .bearer = bob_, .body = R"({"value":"dark"})"});
  EXPECT_EQ(r.status, 200) << r.body;
  Reply login = Do({.method = "POST", .path = "/api/auth/login",
                    .body = R"({"username":"bob","password":"battery-staple"})"});
  EXPECT_EQ(login.status, 200) << login.body;
}

TEST_F(SecurityTest, AProjectsSessionListShowsOnlyWhatTheCallerMayUse) {
  StoreSession(kAliceOwnedSession, "alice");
  StoreSession(kBobOwnedSession, "bob");
  // An owner stored as "" names nobody (rows from before the owner column was enforced):
  // such a session is the API key's.
  StoreSession(kUnownedSession, "alice");
  RZ_ASSERT_OK(server_->db()->GetDB().ExecScript(
      fmt::format("PRAGMA foreign_keys = OFF; UPDATE agent_sessions SET owner_user_id = '' WHERE id = '{}'; "
                  "PRAGMA foreign_keys = ON;",
                  kUnownedSession)));
  auto ids = [&](const std::string& bearer) {
    std::vector<std::string> out;
    Reply r = Do({.path = fmt::format("/api/projects/{}/sessions", project_), .bearer = bearer});
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.json.contains("sessions") && r.json["sessions"].is_array()) {
      for (const json& s : r.json["sessions"]) out.push_back(s.value("id", ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(bob_), (std::vector<std::string>{std::string(kBobOwnedSession)}));
  EXPECT_EQ(ids(alice_), (std::vector<std::string>{std::string(kAliceOwnedSession)}));
  EXPECT_EQ(ids(APIKey()), (std::vector<std::string>{std::string(kAliceOwnedSession), std::string(kBobOwnedSession),
                                                     std::string(kUnownedSession)}));
}

}  // namespace
}  // namespace rezaza::server::testing_assembly

// The assembled server with user sign-in and the SDK stand-in of a vorn instance: a signed-in
// administrator, a second user, sessions owned by either, and a whole authorization through
// the loopback callback as a browser on this machine runs it.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/repository.h"
#include "fixtures/vorn_standin/vorn_standin.h"
#include "platform/http/url.h"
#include "server/assembly/server.h"
#include "server/auth/user_store.h"
#include "server_fixture.h"
#include "vorn/loopback_server.h"

namespace rezaza::server::testing_assembly {

inline constexpr std::string_view kAliceSession = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";
inline constexpr std::string_view kBobSession = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class VornAPITest : public ServerTest {
 protected:
  void SetUp() override {
    vorn_ = std::make_unique<fixtures::VornStandIn>(fixtures::VornStandIn::Options{});
    ASSERT_EQ(vorn_->error(), "");
  }
  void TearDown() override {
    ServerTest::TearDown();
    vorn_.reset();
  }

  // Starts the server with user sign-in, two users and a session of each.
  void StartSignedIn(ServerHooks hooks = {}) {
    WriteConfig([](Config& c) { c.Auth.UserAuthEnabled = true; });
    StartDesktop(std::move(hooks));
    RZ_ASSERT_OK(server_->user_store()->CreateUser("alice", "correct-horse", /*is_admin=*/true));
    RZ_ASSERT_OK(server_->user_store()->CreateUser("bob", "battery-staple", /*is_admin=*/false));
    RZ_ASSERT_OK_AND_ASSIGN(alice_, server_->user_store()->GenerateSessionTokenForUser("alice"));
    RZ_ASSERT_OK_AND_ASSIGN(bob_, server_->user_store()->GenerateSessionTokenForUser("bob"));
    AddSession(kAliceSession, "alice");
    AddSession(kBobSession, "bob");
  }
  void AddSession(std::string_view id, std::string_view owner) {
    RZ_ASSERT_OK(server_->db()->GetDB().Exec(
        "INSERT INTO agent_sessions (id, status, owner_user_id) VALUES (?, 'idle', ?)", id, owner));
  }
  void EnableVorn(std::string_view session) {
    RZ_ASSERT_OK(server_->repo()->Connector.EnableSessionConnector(session, "vorn"));
  }
  database::Repository& Repo() { return *server_->repo(); }

  // A whole authorization from a local browser; the new connection's id.
  std::int64_t Connect() {
    Reply started = Do({.method = "POST",
                        .path = "/api/connectors/vorn/oauth/start",
                        .bearer = alice_,
                        .body = nlohmann::json{{"host", vorn_->origin()}, {"return_to", "rezaza://connectors"}}.dump()});
    EXPECT_EQ(started.status, 200) << started.body;
    httpclient::Request authorize{.method = "GET", .url = started.json.value("authorize_url", "")};
    authorize.redirects = httpclient::Redirects::kNone;
    auto redirect = client_.Do(base::Background(), authorize);
    if (!redirect.ok() || redirect->status != 302) {
      ADD_FAILURE() << "the stand-in did not redirect";
      return 0;
    }
    httpclient::Request callback{.method = "GET", .url = std::string(redirect->headers.Get("Location"))};
    auto page = client_.Do(base::Background(), callback);
    EXPECT_TRUE(page.ok() && page->status == 200) << (page.ok() ? page->body : page.error().message());
    Reply status =
        Do({.path = "/api/connectors/vorn/oauth/status?state=" + started.json.value("state", ""), .bearer = alice_});
    EXPECT_EQ(status.json.value("status", ""), "connected") << status.body;
    return status.json.value("connection_id", std::int64_t{0});
  }

  std::unique_ptr<fixtures::VornStandIn> vorn_;
  std::string alice_, bob_;
};

}  // namespace rezaza::server::testing_assembly

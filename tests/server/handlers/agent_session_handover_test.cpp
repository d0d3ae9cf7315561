// The handover routes and the confirmation table over loopback HTTP through the real route
// table, with the real handover service over the real session manager and database. The
// agent connections are three stand-ins (ann's, bob's, and one without a signed-in user)
// that record what the routes' broadcasts let through to them.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_session_fixture.h"
#include "database/sql/time_column.h"
#include "automation/handover.h"
#include "toolguard/toolguard.h"

namespace rezaza::server::handlers::testing_sessions {
namespace {

// What each stand-in connection received, by its user ("" for none).
class ConnectionRecorder {
 public:
  void Broadcast(const base::json::Value& message, const ConnectionAdmit& admit) {
    std::lock_guard lock(mu_);
    for (const std::optional<std::string>& user : kUsers) {
      // Dumping and parsing again converts the server's `base::json::Value` into the `json` type
      // that the assertions compare.
      if (admit(user)) got_[user.value_or("")].push_back(json::parse(message.dump()));
    }
  }
  // Returns a copy taken under the lock, so a test can index it while further broadcasts arrive. A
  // user who received nothing gets an empty list.
  std::vector<json> Of(const std::string& user) {
    std::lock_guard lock(mu_);
    return got_[user];
  }
  // The message types `user` received, in order.
  std::vector<std::string> TypesOf(const std::string& user) {
    // Locking is left to `Of`; taking `mu_` here as well would deadlock, as std::mutex is not
    // recursive. A message without a type still adds "", so the length stays equal to the message
    // count.
    std::vector<std::string> types;
    for (const json& m : Of(user)) types.push_back(m.value("type", ""));
    return types;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    got_.clear();
  }

 private:
  inline static const std::vector<std::optional<std::string>> kUsers = {"ann", "bob", std::nullopt};
  // Guards `got_`, which the routes fill through `Broadcast` while the test body reads or clears
  // it.
  std::mutex mu_;
  std::map<std::string, std::vector<json>> got_;
};

class HandoverRoutesTest : public AgentSessionServerTest {
 protected:
  // The lambda only stores the wiring: `sessions_` and `repo_` are dereferenced when `configure_`
  // is called, not here. The options receive a bare pointer, so the fixture keeps ownership of the
  // handover service.
  void SetUp() override {
    AgentSessionServerTest::SetUp();
    configure_ = [this](AgentSessionHandlerOptions& o) {
      handovers_ = std::make_unique<agents::Handovers>(*sessions_, repo_->Handover, nullptr);
      o.handovers = handovers_.get();
      o.broadcast = [this](const base::json::Value& m, const ConnectionAdmit& admit) { conns_.Broadcast(m, admit); };
    };
  }
  // `handovers_` is released after the base teardown because the handler options still point to it
  // until then.
  void TearDown() override {
    AgentSessionServerTest::TearDown();
    handovers_.reset();
  }

  // Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function that
  // returns a string. An answer without a token yields "", which a caller can test for.
  std::string CreateToken(const std::string& session_id) {
    Reply r = Do("POST", "/api/agent/sessions/" + session_id + "/handover", R"({"include_messages":true})");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body.value("handover_token", "");
  }

  Reply Accept(const json& body) { return Do("POST", "/api/agent/handover/accept", body.dump()); }

  std::unique_ptr<agents::Handovers> handovers_;
  ConnectionRecorder conns_;
};

TEST_F(HandoverRoutesTest, TokenAndAcceptedSessionReachOnlyConnectionsThatMayHaveThem) {
  const std::string source = AddSession({.owner = "ann"});
  Start(SessionCaller::kUser);

  const std::string token = CreateToken(source);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(conns_.TypesOf("ann"), std::vector<std::string>{"handover_created"});
  // Must be an ASSERT: the next line indexes element 0, which needs a non-empty list.
  ASSERT_EQ(conns_.Of("ann").size(), 1u);
  EXPECT_EQ(conns_.Of("ann")[0]["handover_token"], token);
  EXPECT_TRUE(conns_.Of("bob").empty());
  EXPECT_TRUE(conns_.Of("").empty()) << "a connection without a user is not the signed-in caller";

  // No `use_existing_session` is given, so acceptance makes a new session, and that is why a
  // `session_created` message follows `handover_accepted`.
  Reply r = Accept({{"handover_token", token}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["type"], "handover_accepted");
  const std::string accepted = r.json_body.value("session_id", "");
  ASSERT_FALSE(accepted.empty());
  EXPECT_EQ(r.json_body["session"]["owner_user_id"], "ann");

  // The recorder was not cleared, so ann's list still begins with the message from the token's
  // creation.
  const std::vector<std::string> both = {"handover_created", "handover_accepted", "session_created"};
  EXPECT_EQ(conns_.TypesOf("ann"), both);
  const json created = conns_.Of("ann").back();
  EXPECT_EQ(created["session_id"], accepted);
  EXPECT_EQ(created["status"], "success");
  EXPECT_EQ(created["session"]["id"], accepted);
  EXPECT_TRUE(conns_.Of("bob").empty()) << "bob may not use ann's session";
  // A connection without a signed-in user is not restricted by ownership.
  EXPECT_EQ(conns_.TypesOf(""), (std::vector<std::string>{"handover_accepted", "session_created"}));
}

TEST_F(HandoverRoutesTest, WithSignInOffEveryConnectionIsTheLocalUsers) {
  const std::string source = AddSession({});
  Start(SessionCaller::kSignInOff);
  const std::string token = CreateToken(source);
  // The key "" reads the connection without a user, which now receives the token message that it
  // was denied with sign-in on.
  for (const std::string user : {"ann", "bob", ""}) {
    EXPECT_EQ(conns_.TypesOf(user), std::vector<std::string>{"handover_created"}) << user;
  }
  Reply r = Accept({{"handover_token", token}});
  ASSERT_EQ(r.status, 200) << r.body;
  for (const std::string user : {"ann", "bob", ""}) {
    // Three messages: `handover_created` from before, then `handover_accepted` and
    // `session_created`.
    EXPECT_EQ(conns_.TypesOf(user).size(), 3u) << user;
  }
}

TEST_F(HandoverRoutesTest, AcceptanceFailuresAnswerByKind) {
  const std::string source = AddSession({.owner = "ann"});
  Start(SessionCaller::kUser);
  // This token is spent before the UPDATE below, whose `consumed_at IS NULL` filter therefore
  // skips it. It stays unexpired, so its 409 can only come from having been consumed.
  const std::string used = CreateToken(source);
  ASSERT_EQ(Accept({{"handover_token", used}}).status, 200);
  const std::string expired = CreateToken(source);
  {
    // The inner block gives the write lock back before the requests below need the database.
    auto lock = db_->WriteLock();
    // Moves the expiry of the one unconsumed token an hour into the past, written in the text form
    // the column stores, so no waiting is needed.
    RZ_ASSERT_OK(db_->GetDB().Exec("UPDATE agent_handovers SET expires_at = ? WHERE consumed_at IS NULL",
                                   database::sql::StoredTimeText(base::Time::Now().Add(-std::chrono::hours(1)))));
  }
  // Drops the messages of the two creations and the successful acceptance, so the final check sees
  // only what the failing requests send.
  conns_.Clear();

  struct Case {
    std::string name;
    // Raw text rather than `json`, so that the malformed body "{" can be sent too.
    std::string body;
    int status;
    std::string error;  // a prefix of the answer's error
  };
  const std::vector<Case> cases = {
      {"expired", json{{"handover_token", expired}}.dump(), 410, "handover expired"},
      {"used before", json{{"handover_token", used}}.dump(), 409, "handover already consumed"},
      {"unknown", json{{"handover_token", "no-such-token"}}.dump(), 404, "handover not found"},
      {"empty token", R"({"handover_token":""})", 400, "handover_token is required"},
      {"not JSON", "{", 400, "invalid request body: "},
  };
  for (const Case& tc : cases) {
    Reply r = Do("POST", "/api/agent/handover/accept", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    EXPECT_TRUE(r.json_body.value("error", "").starts_with(tc.error)) << tc.name << ": " << r.body;
  }
  EXPECT_TRUE(conns_.Of("ann").empty()) << "a failed acceptance tells nobody";
}

TEST_F(HandoverRoutesTest, ExistingSessionMustBeTheCallersOwn) {
  const std::string source = AddSession({.owner = "ann"});
  const std::string bobs = AddSession({.owner = "bob"});
  const std::string anns = AddSession({.owner = "ann"});
  Start(SessionCaller::kUser);
  const std::string token = CreateToken(source);

  Reply refused = Accept({{"handover_token", token}, {"use_existing_session", bobs}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json_body.value("error", ""), "access denied: you do not own this session");
  // The quotes are part of the search: the error text itself ends in the word session, but only a
  // JSON key or a whole string value would match with a quote on both sides.
  EXPECT_EQ(refused.body.find("\"session\""), std::string::npos) << "no record of bob's session in the answer";

  // The refusal spent nothing: the same token still applies to a session of the caller's own.
  Reply r = Accept({{"handover_token", token}, {"use_existing_session", anns}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body["session_id"], anns);
}

TEST_F(HandoverRoutesTest, CreationChecksSessionAndBody) {
  const std::string bobs = AddSession({.owner = "bob"});
  const std::string anns = AddSession({.owner = "ann"});
  Start(SessionCaller::kUser);
  EXPECT_EQ(Do("POST", "/api/agent/sessions/not-a-uuid/handover", "{}").status, 400);
  // The body is acceptable here, so the 403 comes from the owner check alone.
  EXPECT_EQ(Do("POST", "/api/agent/sessions/" + bobs + "/handover", "{}").status, 403);
  // `include_messages` is a string where `CreateToken` sends a boolean; a wrong type is refused,
  // not converted.
  Reply bad = Do("POST", "/api/agent/sessions/" + anns + "/handover", R"({"include_messages":"yes"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_TRUE(bad.json_body.value("error", "").starts_with("invalid request body: ")) << bad.body;
  EXPECT_TRUE(conns_.Of("ann").empty());
}

TEST_F(HandoverRoutesTest, ConfirmationTableListsRulesAndCaps) {
  Start(SessionCaller::kAPIKey);
  Reply r = Do("GET", "/api/agent/tool-confirmation-rules");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.json_body["rules"].is_array());
  // Compared with the live table, so adding a rule needs no change here.
  EXPECT_EQ(r.json_body["rules"].size(), toolguard::Rules().size());
  EXPECT_TRUE(r.json_body["rules"][0].contains("kind"));
  // Only the type of the caps is checked, which leaves their values free to change.
  EXPECT_TRUE(r.json_body["gpu_caps"]["max_gpu_pods_per_session"].is_number_integer());
  EXPECT_TRUE(r.json_body["gpu_caps"]["max_gpu_launches_per_day"].is_number_integer());
}

}  // namespace
}  // namespace rezaza::server::handlers::testing_sessions

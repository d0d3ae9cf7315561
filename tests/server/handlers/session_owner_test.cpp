// The ownership check every session route shares, over a real session store and user table.
#include <cctype>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_session_fixture.h"
#include "platform/http/request.h"
#include "server/handlers/replies.h"
#include "server/handlers/session_owner.h"

namespace rezaza::server::handlers::testing_sessions {
namespace {

class SessionOwnerCheckTest : public AgentSessionServerTest {
 protected:
  // Runs the check on `id` for `user` (none: a caller without a signed-in user); the answer
  // is 200 "passed" when the route may go on.
  platform::http::Response Check(agents::SessionStorage* storage, std::optional<std::string> user,
                                 const std::string& id) {
    platform::http::Router router;
    router.Get("/check/:id", [&](platform::http::Ctx& c) {
      if (user) c.SetLocal(principal::kUsernameKey, *user);
      if (auto refused = CheckStoredSessionOwner(c, storage, repo_.get(), c.Param("id"))) return *refused;
      return handlers::ReplyJSON(c, 200, base::json::Value("passed"));
    });
    platform::http::Request req;
    req.method = "GET";
    req.SetTarget("/check/" + id);
    return router.Test(req);
  }
};

TEST_F(SessionOwnerCheckTest, StoredSessionsAreRefusedToOtherUsers) {
  agents::SQLiteSessionStorage storage(db_->GetDB());
  const std::string open = AddSession({});
  const std::string anns = AddSession({.owner = "ann"});
  const std::string bobs = AddSession({.owner = "bob"});
  const std::string missing = base::NewUUID();
  std::string upper = anns;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  const std::string denied = R"({"error":"access denied: you do not own this session"})";
  struct Case {
    std::string name;
    std::optional<std::string> user;
    std::string id;
    int status;
    std::string body;  // empty: "passed"
  };
  for (const Case& c : {
           Case{"unowned", "bob", open, 200, ""},
           Case{"the owner", "ann", anns, 200, ""},
           Case{"another user's", "ann", bobs, 403, denied},
           Case{"not stored", "ann", missing, 404, R"({"error":"session not found: )" + missing + R"("})"},
           Case{"an upper-case id is the stored one", "ann", upper, 200, ""},
           Case{"no signed-in user", std::nullopt, bobs, 200, ""},
           Case{"no signed-in user, not stored", std::nullopt, missing, 200, ""},
       }) {
    platform::http::Response res = Check(&storage, c.user, c.id);
    EXPECT_EQ(res.status, c.status) << c.name << " " << res.body;
    if (c.body.empty()) {
      EXPECT_EQ(res.body, "\"passed\"") << c.name;
    } else {
      EXPECT_EQ(nlohmann::json::parse(res.body), nlohmann::json::parse(c.body)) << c.name;
    }
  }
}

// Owners stored as a user id, or present but empty, come only from older stores (the column
// refers to user names): the rule is asked directly.
TEST_F(SessionOwnerCheckTest, TheRuleMatchesANameOrANonEmptyStoredId) {
  RZ_ASSERT_OK(db_->GetDB().Exec("UPDATE users SET id = 'ann-uid' WHERE username = 'ann'"));
  RZ_ASSERT_OK(db_->GetDB().Exec("UPDATE users SET id = '' WHERE username = 'bob'"));
  struct Case {
    std::string user;
    std::optional<std::string> owner;
    bool with_repo;
    bool want;
  };
  for (const Case& c : {
           Case{"bob", std::nullopt, true, true},
           Case{"ann", "ann", false, true},
           Case{"ann", "ann-uid", true, true},
           Case{"ann", "ann-uid", false, false},  // no user lookups: names only
           Case{"bob", "ann-uid", true, false},
           Case{"bob", "ann", true, false},
           Case{"carol", "ann-uid", true, false},  // no such user
           Case{"ann", "", true, false},
           Case{"bob", "", true, false},  // an empty id names nobody
       }) {
    EXPECT_EQ(UserOwnsSession(c.with_repo ? repo_.get() : nullptr, c.user, c.owner), c.want)
        << c.user << " / " << c.owner.value_or("(none)") << " / repo " << c.with_repo;
  }
  // One rule for a list looks the user up once and keeps answering alike.
  SessionOwnerRule rule(repo_.get(), "ann");
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(rule.Allows(std::string("ann-uid")));
    EXPECT_FALSE(rule.Allows(std::string("bob")));
  }
}

TEST_F(SessionOwnerCheckTest, WithoutAStoreASignedInCallerFindsNoSession) {
  const std::string id = base::NewUUID();
  platform::http::Response res = Check(nullptr, "ann", id);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(nlohmann::json::parse(res.body), (nlohmann::json{{"error", "session not found: " + id}}));
  EXPECT_EQ(Check(nullptr, std::nullopt, id).status, 200);
}

}  // namespace
}  // namespace rezaza::server::handlers::testing_sessions

#include "server/principal/principal.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "logging/logger.h"
#include "platform/http/router.h"
#include "testing/temp_dir.h"

namespace rezaza::server::principal {
namespace {

namespace http = platform::http;

http::Request Get(std::string_view path) {
  http::Request req;
  req.method = "GET";
  req.SetTarget(path);
  return req;
}

TEST(PrincipalTest, FromPrefersTheStoredPrincipalThenTheLocals) {
  struct Case {
    std::string name;
    std::function<void(http::Ctx&)> locals;
    Principal want;
  };
  // The order of precedence: a stored principal wins over a username, and a username over the API
  // key flag. A flag that is present but false counts as no caller.
  const std::vector<Case> cases = {
      {"nothing", [](http::Ctx&) {}, {}},
      {"stored", [](http::Ctx& c) { Set(c, {.kind = Kind::kAPIKey}); c.SetLocal(kUsernameKey, std::string("ann")); },
       {.kind = Kind::kAPIKey}},
      {"username", [](http::Ctx& c) { c.SetLocal(kUsernameKey, std::string("ann")); }, {.kind = Kind::kUser, .username = "ann"}},
      {"empty username, api key",
       [](http::Ctx& c) {
         // An empty name is no user, so the search goes on to the flag.
         c.SetLocal(kUsernameKey, std::string());
         c.SetLocal(kAPIKeyAuthKey, true);
       },
       {.kind = Kind::kAPIKey}},
      {"api key false", [](http::Ctx& c) { c.SetLocal(kAPIKeyAuthKey, false); }, {}},
  };
  for (const auto& [name, locals, want] : cases) {
    http::Router router;
    Principal got;
    // From needs a context, which exists during a request, so the handler copies the result out
    // through the captured reference.
    router.Get("/x", [&](http::Ctx& c) {
      locals(c);
      got = From(c);
      return c.SendString("");
    });
    (void)router.Test(Get("/x"));
    EXPECT_EQ(got, want) << name;
  }
}

TEST(PrincipalTest, MessagesAndConnectionUsers) {
  EXPECT_EQ(Message(""), "This action requires a signed-in user");
  EXPECT_EQ(Message("Opening a terminal"), "Opening a terminal requires a signed-in user");
  // The kind alone is not enough: without a name it is no user.
  EXPECT_FALSE((Principal{.kind = Kind::kUser}).IsUser());
  EXPECT_EQ(FromConnUser("ann"), (Principal{.kind = Kind::kUser, .username = "ann"}));
  EXPECT_EQ(FromConnUser(std::string()), (Principal{.kind = Kind::kAPIKey}));
  EXPECT_EQ(FromConnUser(std::nullopt), (Principal{.kind = Kind::kAPIKey}));

  SetEnforced(true);
  EXPECT_FALSE(AllowedConnUser(std::nullopt));
  EXPECT_TRUE(AllowedConnUser("ann"));
  // Turned off again both for the next check and for the tests that follow.
  SetEnforced(false);
  EXPECT_TRUE(AllowedConnUser(std::nullopt));
}

class RequireUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops any earlier logger, so that the messages land in this test's own folder.
    logging::ResetForTesting();
    ASSERT_TRUE(logging::Initialize(dir_.str(), false).ok());
    router_.Use([this](http::Ctx& c) {
      // The flag is read on each request, so a test can sign in between two posts to the same
      // router.
      if (signed_in_) c.SetLocal(kUsernameKey, std::string("ann"));
      return c.Next();
    });
    router_.Post("/api/providers", RequireUser("Changing providers"), [](http::Ctx& c) { return c.SendString("changed"); });
  }
  void TearDown() override {
    SetEnforced(false);
    logging::ResetForTesting();
  }
  // A log that cannot be read gives "", so a search in it fails the check instead of crashing.
  std::string Log() { return base::ReadFile((dir_.path() / "rezaza.log").string()).value_or(""); }
  http::Response Post() {
    http::Request req = Get("/api/providers");
    req.method = "POST";
    return router_.Test(req);
  }

  rezaza::testing::TempDir dir_;
  http::Router router_;
  bool signed_in_ = false;
};

TEST_F(RequireUserTest, RefusesWithoutAUserWhileEnforced) {
  SetEnforced(true);
  http::Response r = Post();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(nlohmann::json::parse(r.body),
            (nlohmann::json{{"error", "Changing providers requires a signed-in user"}, {"code", "user_required"}}));
  EXPECT_NE(Log().find("[WARNING] SECURITY: refused POST /api/providers: Changing providers requires a signed-in user"),
            std::string::npos)
      << Log();

  signed_in_ = true;
  EXPECT_EQ(Post().body, "changed");
}

TEST_F(RequireUserTest, AllowsWithAWarningWhenNotEnforced) {
  // Relies on enforcement being off, as TearDown leaves it. The request passes, but the log still
  // has to name the route and the reason.
  http::Response r = Post();
  EXPECT_EQ(r.body, "changed");
  EXPECT_NE(Log().find("SECURITY: Changing providers requires a signed-in user (POST /api/providers) allowed without "
                       "a signed-in user because user authentication is disabled"),
            std::string::npos)
      << Log();
}

}  // namespace
}  // namespace rezaza::server::principal

// The sign-in endpoints over loopback HTTP, behind the user-session middleware.
#include <thread>

#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "base/files.h"
#include "base/json.h"
#include "database/mfa_records.h"

namespace rezaza::server {
namespace {

using testing_auth::AuthServerTest;
using testing_auth::Call;
using testing_auth::Reply;
using json = nlohmann::json;

TEST_F(AuthServerTest, StatusWithoutAccountsAsksForSetupWhateverTheConfiguration) {
  // With no accounts in the store the reply still says enabled, so a client can offer setup
  // although the setting is off. The whole object is compared, so an extra field would fail the
  // test too.
  config_.Auth.UserAuthEnabled = false;
  Start();
  Reply r = Do({.path = "/api/auth/status"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, (json{{"enabled", true}, {"authenticated", false}, {"requireLogin", false}, {"needs_setup", true}}));
}

TEST_F(AuthServerTest, SetupRefusesShortPasswordThenCreatesAdminOnceAndEnablesUserAuth) {
  config_.Auth.UserAuthEnabled = false;
  // This manager works on the configuration directory directly and loads it again after setup, to
  // see that the change was saved and not just held by the handler.
  ConfigManager manager(ClaudeDir());
  RZ_ASSERT_OK(manager.LoadOrCreateConfig());
  Start();

  // Seven characters is one below the limit and the next call uses exactly eight. The refused
  // attempt must leave no account behind, otherwise the second call would get 403.
  Reply short_pw = Setup("admin", "1234567");
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(short_pw.json, (json{{"error", "Password must be at least 8 characters"}}));

  Reply ok = Setup("admin", "12345678");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["message"], "Initial setup completed successfully. Welcome to Rezaza!");
  EXPECT_EQ(ok.json["username"], "admin");
  const std::string cookie = ok.SetCookieLine(kLoginCookieName);
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos) << cookie;
  // The test server speaks plain HTTP, where a browser would not send back a Secure cookie.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
  // Without Max-Age the cookie carries no lifetime of its own here; the end of the session is kept
  // on the server side.
  EXPECT_EQ(cookie.find("Max-Age"), std::string::npos) << cookie;
  EXPECT_TRUE(store_->GetUser("admin")->IsAdmin);
  EXPECT_TRUE(handler_->UserAuthEnabled());

  RZ_ASSERT_OK_AND_ASSIGN(Config saved, manager.LoadOrCreateConfig());
  EXPECT_TRUE(saved.Auth.UserAuthEnabled);
  // Setup turns on user accounts only and leaves the separate login requirement as it was.
  EXPECT_FALSE(saved.Auth.RequireLogin);

  // The cookie signs the new administrator in.
  Reply me = Do({.path = "/anything", .cookie = *ok.SetCookie(kLoginCookieName)});
  EXPECT_EQ(me.json, (json{{"kind", "user"}, {"username", "admin"}}));

  // A different name is used so that the refusal comes from an account existing, not from a name
  // clash.
  Reply again = Setup("second", "12345678");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.json, (json{{"error", "Setup already completed. Users already exist."}}));
}

TEST_F(AuthServerTest, ConcurrentSetupsCreateOneAdministrator) {
  config_.Auth.UserAuthEnabled = false;
  Start();
  constexpr int kRequests = 8;
  // The vector gets its full size before the threads start. Each thread then writes only its own
  // element, so no lock is needed and nothing is reallocated.
  std::vector<int> statuses(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value because the loop changes it while threads are running.
    threads.emplace_back([&, i] { statuses[i] = Setup("admin" + std::to_string(i), "admin-password").status; });
  }
  for (auto& t : threads) t.join();
  // All names differ, so a unique user name could not stop a second winner. The check for existing
  // accounts and the creation must act as one step.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), kRequests - 1);
  // The store's list and the table are counted separately, so an extra account in either one is
  // noticed.
  EXPECT_EQ(store_->ListUsers().size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(AuthServerTest, LoginSetsCookieAndAnswersAsDocumented) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", false));
  Start();
  EXPECT_EQ(Login("ann", "wrong-password").json, (json{{"error", "Invalid username or password"}}));
  EXPECT_EQ(Do({.method = "POST", .path = "/api/auth/login", .body = "{"}).json, (json{{"error", "Invalid request body"}}));

  Reply ok = Login("ann", "ann-password");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json["username"], "ann");
  EXPECT_FALSE(ok.json.contains("mfa_required"));
  // The zero time marks the field as unused: a sign-in without a second factor has no temporary
  // token to expire.
  EXPECT_EQ(ok.json["temporary_expires"], "0001-01-01T00:00:00Z");
  RZ_ASSERT_OK_AND_ASSIGN(base::Time expires, base::ParseRFC3339(ok.json["expires_at"].get<std::string>()));
  // Seven days are 604800 seconds; the margin of 60 allows for the time the request takes.
  EXPECT_NEAR(static_cast<double>(expires.Unix() - base::Time::Now().Unix()), 7 * 24 * 3600.0, 60);
  // The wrong password and the malformed body above must not have added a success row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_audit_logs WHERE action = 'password_login_success'"), 1);
}

TEST_F(AuthServerTest, SecureCookieOnlyWithTlsOrExactHttpsForwarding) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", false));
  Start();
  struct Case {
    std::string proto;
    bool secure;
  };
  const std::string body = json{{"username", "ann"}, {"password", "ann-password"}}.dump();
  // The header value is compared exactly, so "HTTPS" in capitals does not count. Three sign-ins
  // stay below the limit of five attempts.
  for (const auto& [proto, secure] : {Case{"", false}, Case{"https", true}, Case{"HTTPS", false}}) {
    Call call{.method = "POST", .path = "/api/auth/login", .body = body};
    if (!proto.empty()) call.headers.emplace_back("X-Forwarded-Proto", proto);
    Reply r = Do(call);
    ASSERT_EQ(r.status, 200) << proto;
    EXPECT_EQ(r.SetCookieLine(kLoginCookieName).find("; Secure") != std::string::npos, secure) << proto;
  }
}

TEST_F(AuthServerTest, SixSignInsLeaveFiveSessions) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", false));
  Start();
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) {
    tokens.push_back(SignIn("ann", "ann-password"));
    // Moving the clock gives each session its own time, so which one is the oldest is never in
    // doubt.
    clock_.Advance(std::chrono::seconds(1));
  }
  // The login limiter allows five per address; the sixth sign-in goes through the store.
  RZ_ASSERT_OK_AND_ASSIGN(std::string sixth, store_->GenerateSessionTokenForUser("ann"));
  tokens.push_back(sixth);
  EXPECT_EQ(SessionRows("ann"), 5);
  // The sixth session pushes out the oldest, tokens[0], and the five at indexes 1 to 5 go on
  // working.
  EXPECT_EQ(Do({.path = "/api/anything", .cookie = tokens[0]}).status, 401);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(Do({.path = "/api/anything", .cookie = tokens[i]}).status, 200) << i;
}

TEST_F(AuthServerTest, LoginLimiterCountsThePeerWhateverForwardedForSays) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", false));
  Start();
  const std::string body = json{{"username", "ann"}, {"password", "wrong-password"}}.dump();
  // Each attempt names another forwarded address. If those were counted, the last request would be
  // a first attempt and get 401 instead of 429.
  for (int i = 0; i < 5; ++i) {
    Reply r = Do({.method = "POST", .path = "/api/auth/login", .body = body,
                  .headers = {{"X-Forwarded-For", "10.0.0." + std::to_string(i)}}});
    EXPECT_EQ(r.status, 401) << i;
  }
  Reply limited = Do({.method = "POST", .path = "/api/auth/login", .body = body,
                      .headers = {{"X-Forwarded-For", "10.0.0.99"}}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json, (json{{"error", "Too many login attempts"},
                                {"message", "You have exceeded the maximum number of login attempts. Please try "
                                            "again in 15 minutes."}}));
}

TEST_F(AuthServerTest, PasswordChangeEndsEverySessionOfTheUser) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", false));
  Start();
  // Signing in twice gives two independent sessions for one user, as from two browsers.
  const std::string mine = SignIn("ann", "ann-password");
  const std::string other = SignIn("ann", "ann-password");

  // The refused change must leave this session valid and the old password in place, since the next
  // request depends on both.
  Reply bad = Do({.method = "POST", .path = "/api/auth/change-password", .cookie = mine,
                  .body = json{{"old_password", "ann-password"}, {"new_password", "short"}}.dump()});
  EXPECT_EQ(bad.json, (json{{"error", "new password must be at least 8 characters"}}));

  Reply ok = Do({.method = "POST", .path = "/api/auth/change-password", .cookie = mine,
                 .body = json{{"old_password", "ann-password"}, {"new_password", "new-password"}}.dump()});
  EXPECT_EQ(ok.json, (json{{"message", "Password updated successfully"}}));
  // The session that made the change ends as well, so the user has to sign in again with the new
  // password.
  EXPECT_EQ(Do({.path = "/api/anything", .cookie = other}).status, 401);
  EXPECT_EQ(Do({.path = "/api/anything", .cookie = mine}).status, 401);
  EXPECT_EQ(Login("ann", "new-password").status, 200);
}

TEST_F(AuthServerTest, ForgedOrExpiredCookieIsRefusedAndCleared) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", false));
  Start();
  const std::string token = SignIn("ann", "ann-password");
  // The store never issued this value, so the refusal comes from the lookup failing and not from
  // an expired time.
  const std::string forged(64, 'a');

  Reply r = Do({.path = "/api/anything", .cookie = forged});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json, (json{{"error", "Authentication required"}}));
  EXPECT_EQ(r.SetCookie(kLoginCookieName), "");  // the browser is told to drop it
  EXPECT_NE(r.SetCookieLine(kLoginCookieName).find("Max-Age=0"), std::string::npos);

  // A request that accepts HTML is sent to the start page instead of getting the JSON error, so a
  // person does not end up looking at raw JSON.
  Reply browser = Do({.path = "/api/anything", .cookie = forged, .headers = {{"Accept", "text/html"}}});
  EXPECT_EQ(browser.status, 303);
  EXPECT_EQ(browser.headers.Get("Location"), "/");

  EXPECT_EQ(Do({.path = "/api/anything", .cookie = token}).status, 200);
  // The token was accepted just before, so the step of seven days and one second is the only thing
  // that can turn the answer into 401.
  clock_.Advance(std::chrono::hours(24 * 7) + std::chrono::seconds(1));
  EXPECT_EQ(Do({.path = "/api/anything", .cookie = token}).status, 401);
}

TEST_F(AuthServerTest, WaitingSessionIsHeldAtTheSecondFactor) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", false));
  RZ_ASSERT_OK_AND_ASSIGN(std::string waiting, store_->CreateMFAPendingSession("ann", "temp-token"));
  Start();
  // The answer is 403 and not 401 because the session is known and only its second factor is open.
  // The mfa_required field tells the client which step comes next.
  Reply held = Do({.path = "/api/anything", .cookie = waiting});
  EXPECT_EQ(held.status, 403);
  EXPECT_EQ(held.json, (json{{"error", "MFA verification required"}, {"mfa_required", true}}));

  Reply status = Do({.path = "/api/auth/status", .cookie = waiting});
  // A waiting session already counts as authenticated here, so a client has to read mfa_verified
  // too before treating the user as signed in.
  EXPECT_EQ(status.json["authenticated"], true);
  EXPECT_EQ(status.json["mfa_required"], true);
  EXPECT_EQ(status.json["mfa_verified"], false);
  EXPECT_EQ(status.json["mfa_temp_token"], "temp-token");
  // The exempt second-factor path is reached, without a user.
  EXPECT_EQ(Do({.method = "POST", .path = "/api/auth/mfa/verify", .cookie = waiting}).json["kind"], "");
}

TEST_F(AuthServerTest, LoginWithSecondFactorGivesTemporaryTokenAndNoCookie) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", false));
  Start();
  // The enabled flag alone is enough to stop the login at the second factor; no secret is needed
  // for this test.
  RZ_ASSERT_OK(repo_->MFA.SaveMFAConfig(database::MFAConfig{.Username = "ann", .IsEnabled = true}));
  Reply r = Login("ann", "ann-password");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["mfa_required"], true);
  EXPECT_EQ(r.json["temporary_token"].get<std::string>().size(), 36u);
  // The two times swap roles compared with a plain login: the session expiry is the zero time, and
  // the temporary one is real, about 300 seconds ahead.
  EXPECT_EQ(r.json["expires_at"], "0001-01-01T00:00:00Z");
  RZ_ASSERT_OK_AND_ASSIGN(base::Time temp_expires, base::ParseRFC3339(r.json["temporary_expires"].get<std::string>()));
  EXPECT_NEAR(static_cast<double>(temp_expires.Unix() - base::Time::Now().Unix()), 300.0, 30);
  // No cookie at all reads as an empty optional, whereas a cleared cookie reads as an empty
  // string.
  EXPECT_FALSE(r.SetCookie(kLoginCookieName).has_value());
  // No session may exist before the second factor is passed; the temporary token is stored in a
  // place of its own, checked next.
  EXPECT_EQ(SessionRows("ann"), 0);
  RZ_ASSERT_OK_AND_ASSIGN(auto saved, repo_->MFA.GetMFATemporaryToken(r.json["temporary_token"].get<std::string>()));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->TokenType, "login");
  EXPECT_EQ(saved->MaxAttempts, 5);
}

TEST_F(AuthServerTest, APIKeyPassesButIsNoSignedInUser) {
  WriteAPIKey();
  Start();
  // The key gets past the middleware on a protected path, but the request carries no user name.
  EXPECT_EQ(Do({.path = "/api/anything", .bearer = std::string(testing_auth::kAPIKey)}).json,
            (json{{"kind", "api_key"}, {"username", ""}}));
  // The privileged route looks for a user, so it answers 403 for the same key that passed above.
  Reply r = Do({.path = "/api/privileged", .bearer = std::string(testing_auth::kAPIKey)});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json, (json{{"error", "Testing requires a signed-in user"}, {"code", "user_required"}}));
}

TEST_F(AuthServerTest, AdministrationOfAccounts) {
  RZ_ASSERT_OK(store_->CreateUser("root", "root-password", true));
  RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", false));
  Start();
  const std::string admin = SignIn("root", "root-password");
  const std::string plain = SignIn("ann", "ann-password");

  struct Case {
    Call call;
    int status;
    json want;
  };
  // The cases run in order against the same store, so they build on each other. An administrator
  // can neither delete nor demote the own account, which keeps the acting administrator in place.
  // Deleting an unknown user succeeds, and an empty patch is accepted.
  const std::vector<Case> cases = {
      {{.method = "GET", .path = "/api/auth/users", .cookie = plain}, 403, {{"error", "Admin access required"}}},
      {{.method = "DELETE", .path = "/api/auth/users/root", .cookie = admin}, 400,
       {{"error", "Cannot delete your own account"}}},
      {{.method = "PATCH", .path = "/api/auth/users/root", .cookie = admin, .body = R"({"is_admin": false})"}, 400,
       {{"error", "Cannot remove your own admin status"}}},
      {{.method = "PATCH", .path = "/api/auth/users/a.b", .cookie = admin, .body = "{}"}, 400,
       {{"error", "Invalid username"}}},
      {{.method = "POST", .path = "/api/auth/users", .cookie = admin,
        .body = R"({"username": "ann", "password": "whatever1"})"},
       400, {{"error", "user already exists"}}},
      {{.method = "POST", .path = "/api/auth/users", .cookie = admin,
        .body = R"({"username": "cat", "password": "cat-password", "is_admin": true})"},
       200, {{"message", "User created successfully"}, {"username", "cat"}}},
      {{.method = "DELETE", .path = "/api/auth/users/nobody", .cookie = admin}, 200,
       {{"message", "User deleted successfully"}}},
      {{.method = "PATCH", .path = "/api/auth/users/ann", .cookie = admin, .body = "{}"}, 200,
       {{"message", "User updated successfully"}, {"username", "ann"}}},
  };
  for (const auto& [call, status, want] : cases) {
    Reply r = Do(call);
    EXPECT_EQ(r.status, status) << call.method << " " << call.path;
    EXPECT_EQ(r.json, want) << call.method << " " << call.path;
  }
  // The flag sent with the creation request must reach the stored account.
  EXPECT_TRUE(store_->GetUser("cat")->IsAdmin);

  Reply list = Do({.path = "/api/auth/users", .cookie = admin});
  // The three are root, ann and cat. The refused second "ann" and the deletion of "nobody" leave
  // the count alone.
  EXPECT_EQ(list.json["count"], 3);
  EXPECT_EQ(list.json["users"].size(), 3u);

  // Promoting ann ends her sessions.
  Reply promoted = Do({.method = "PATCH", .path = "/api/auth/users/ann", .cookie = admin, .body = R"({"is_admin": true})"});
  EXPECT_EQ(promoted.status, 200);
  EXPECT_EQ(Do({.path = "/api/anything", .cookie = plain}).status, 401);
}

TEST_F(AuthServerTest, SignOutRevokesTheSessionAndAlwaysSucceeds) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", false));
  Start();
  const std::string token = SignIn("ann", "ann-password");
  Reply out = Do({.method = "POST", .path = "/api/auth/logout", .cookie = token});
  EXPECT_EQ(out.json, (json{{"message", "Logged out successfully"}}));
  // The reply also clears the cookie, while the next request shows that the token is dead on the
  // server even if a client keeps it.
  EXPECT_EQ(out.SetCookie(kLoginCookieName), "");
  EXPECT_EQ(Do({.path = "/api/anything", .cookie = token}).status, 401);
  // Signing out without any session is no error, so a client can repeat it freely.
  EXPECT_EQ(Do({.method = "POST", .path = "/api/auth/logout"}).status, 200);
}

TEST_F(AuthServerTest, StatusOfASignedInUser) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", true));
  config_.Auth.RequireLogin = true;
  // The "gh" entry keeps its default settings and is therefore missing from the provider list
  // expected below.
  config_.Auth.OAuth = OAuthSettings{.Enabled = true, .Providers = {{"google", {.Enabled = true}}, {"gh", {}}}};
  Start();
  const std::string token = SignIn("ann", "ann-password");
  // The session token is sent as a bearer token here, which this path accepts as well as the
  // cookie.
  Reply r = Do({.path = "/api/auth/status", .bearer = token});
  EXPECT_EQ(r.json, (json{{"enabled", true}, {"authenticated", true}, {"requireLogin", true},
                          {"username", "ann"}, {"isAdmin", true}, {"oauthEnabled", true},
                          {"oauthProviders", json::array({"google"})}, {"needs_setup", false},
                          {"mfa_required", false}, {"mfa_verified", false}}));
  Reply anonymous = Do({.path = "/api/auth/status"});
  EXPECT_EQ(anonymous.json["authenticated"], false);
  // The field is left out altogether, not sent empty.
  EXPECT_FALSE(anonymous.json.contains("username"));
}

TEST_F(AuthServerTest, AccessControlFoldsCaseAndAuditsRefusals) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", false));
  RZ_ASSERT_OK(store_->CreateUser("bob", "bob-password", false));
  // "ANN" has to match the account "ann" by case folding, and the empty entry must match nobody.
  config_.Auth.AccessControl = AccessControlConfig{.Enabled = true, .AllowedUsers = {"ANN", ""}};
  Start();
  EXPECT_EQ(Login("ann", "ann-password").status, 200);
  // The password is correct, so only the access list can be the cause of the 403.
  Reply refused = Login("bob", "bob-password");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json, (json{{"error", "Access denied: Your account is not authorized to access this service"}}));
  // The audit row keeps the precise reason, while the reply to the user carries only the general
  // message.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_audit_logs WHERE action = 'password_login_denied' AND username = 'bob' "
                  "AND reason = 'User is not in the allowed users or domains list'"),
            1);
}

TEST_F(AuthServerTest, PublicAndPageRulesWithoutRequiredLogin) {
  Start();
  struct Case {
    std::string method, path;
    int status;
  };
  // Doubled or trailing slashes must not turn an API path into a public page, hence the 401 for
  // "//api/anything" and "/api/". The exempt status path still answers without a token.
  for (const auto& [method, path, status] : {
           Case{"GET", "/settings", 200},        // a UI page
           Case{"POST", "/settings", 401},       // but only to read
           Case{"GET", "/agent/ws", 200},        // the agent socket's own authentication decides
           Case{"GET", "/api/anything", 401},    // every API path needs a token
           Case{"GET", "//api/anything", 401},   // judged as the path the router matches
           Case{"GET", "/api/", 401},
           Case{"GET", "/api/auth/status", 200},
           Case{"GET", "/workbox-1.js", 200},
       }) {
    EXPECT_EQ(Do({.method = method, .path = path}).status, status) << method << " " << path;
  }
}

TEST_F(AuthServerTest, RequiredLoginLeavesOnlyTheShellPublic) {
  config_.Auth.RequireLogin = true;
  Start();
  EXPECT_EQ(Do({.path = "/"}).status, 200);
  EXPECT_EQ(Do({.path = "/assets/app.js"}).status, 200);
  Reply login_page = Do({.path = "/login", .headers = {{"Accept", "text/html,application/xhtml+xml"}}});
  // The redirect leads to "/", which stays public under this setting, so a browser does not go
  // round in circles.
  EXPECT_EQ(login_page.status, 303);
  EXPECT_EQ(login_page.headers.Get("Location"), "/");
}

TEST_F(AuthServerTest, ProtectedPathTriesOnlyTheCookieButPublicPathsSeeAnyValidToken) {
  RZ_ASSERT_OK(store_->CreateUser("ann", "ann-password", false));
  Start();
  const std::string token = SignIn("ann", "ann-password");
  // This token was never issued, so the cookie is invalid while the bearer token beside it is
  // good.
  const std::string stale(64, 'b');
  Reply pub = Do({.method = "POST", .path = "/api/auth/mfa/verify", .cookie = stale, .bearer = token});
  EXPECT_EQ(pub.json, (json{{"kind", "user"}, {"username", "ann"}}));
  // A cookie that is present settles the matter on a protected path: the valid bearer token does
  // not rescue the request, and the bad cookie is cleared.
  Reply prot = Do({.path = "/api/anything", .cookie = stale, .bearer = token});
  EXPECT_EQ(prot.status, 401);
  EXPECT_EQ(prot.SetCookie(kLoginCookieName), "");
  // A plain GET does not read the query token.
  EXPECT_EQ(Do({.path = "/api/anything?token=" + token}).status, 401);
}

}  // namespace
}  // namespace rezaza::server

// The user, sign-in session and sign-in audit repositories over a real file: token hashing,
// lookups that find nothing, what deleting a user takes with it, and session expiry judged
// as a point in time whatever the zone of the clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "database/auth_audit_repository.h"
#include "database/auth_session_repository.h"
#include "database/hash_token.h"
#include "database/sql/sql_error.h"
#include "database/user_repository.h"
#include "repository_fixture.h"

namespace rezaza::database::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Checks token hashing and the user, session and sign-in audit repositories against a real
// database file. A session is stored under the hash of its bearer token, so a caller hashes the
// token again to look it up or delete it. The user tests cover lookups, column updates and the
// rows that go when a user is deleted, while the session tests run the same expiry checks under
// several time zones. Repositories are built anew on the shared db_, so state passes between calls
// through the database alone.
TEST(HashTokenTest, IsTheLowerCaseHexSha256OfTheToken) {
  struct Case {
    std::string_view token, want;
  };
  for (auto [token, want] : {
           Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
       }) {
    EXPECT_EQ(HashToken(token), want) << token;
  }
  // The hash must be repeatable, with no random salt, because a session is found by hashing the
  // bearer token again.
  EXPECT_EQ(HashToken("token-1"), HashToken("token-1"));
  EXPECT_NE(HashToken("token-1"), HashToken("token-2"));
  // SHA-256 gives 32 bytes, hence 64 hex digits.
  EXPECT_THAT(HashToken("anything"), MatchesRegex("[0-9a-f]{64}"));
}

class UserRepositoryTest : public RepositoryTest {
 protected:
  // Builds a new repository on each call; what one call writes, the next reads from db_.
  UserRepository users() { return UserRepository(*db_); }

  // Both times are the same fixed moment in 2024, so a test can tell whether a later update moved
  // UpdatedAt.
  static DBUser PasswordUser(std::string name) {
    const base::Time at = base::Date(2024, 1, 2, 3, 4, 5, 0, base::Location::UTC());
    return {.Username = std::move(name),
            .PasswordHash = "$2b$hash",
            .AuthMethod = "password",
            .CreatedAt = at,
            .UpdatedAt = at};
  }
};

TEST_F(UserRepositoryTest, CreateGetAndListRoundTrip) {
  DBUser bob = PasswordUser("bob");
  bob.Email = "bob@example.com";
  bob.IsAdmin = true;
  RZ_ASSERT_OK(users().CreateUser(bob));
  RZ_ASSERT_OK(users().CreateUser(PasswordUser("alice")));
  // Gives bob a known id directly in the table, so that the lookup by id below has a value to
  // search for.
  RZ_ASSERT_OK(pool().Exec("UPDATE users SET id = 'uuid-bob' WHERE username = 'bob'"));

  RZ_ASSERT_OK_AND_ASSIGN(auto got, users().GetUser("bob"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "uuid-bob");
  EXPECT_EQ(got->Email, "bob@example.com");
  EXPECT_TRUE(got->IsAdmin);
  EXPECT_EQ(got->PasswordHash, "$2b$hash");
  // GetUser keeps a missing provider apart from an empty one, unlike the OAuth lookups in the next
  // test.
  EXPECT_EQ(got->OAuthProvider, std::nullopt);
  EXPECT_EQ(got->CreatedAt, bob.CreatedAt);

  // alice was created after bob but comes first, so the list does not follow creation order. It
  // also leaves ID unset, although bob's row holds uuid-bob.
  RZ_ASSERT_OK_AND_ASSIGN(auto list, users().ListUsers());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Username, "alice");
  EXPECT_EQ(list[1].Username, "bob");
  EXPECT_EQ(list[1].ID, std::nullopt);

  // One argument is matched against both columns, so the id and the name lead to the same user.
  for (const char* value : {"uuid-bob", "bob"}) {
    RZ_ASSERT_OK_AND_ASSIGN(auto found, users().GetUserByIDOrUsername(value));
    ASSERT_TRUE(found.has_value()) << value;
    EXPECT_EQ(found->Username, "bob");
  }
  // A user who does not exist is a successful call with an empty optional; errors are left for
  // failed queries.
  RZ_ASSERT_OK_AND_ASSIGN(auto none, users().GetUser("carol"));
  EXPECT_EQ(none, std::nullopt);
  RZ_ASSERT_OK_AND_ASSIGN(none, users().GetUserByIDOrUsername("carol"));
  EXPECT_EQ(none, std::nullopt);

  // A taken username comes back as a unique violation, which a caller can tell from other database
  // errors.
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error dup, users().CreateUser(PasswordUser("bob")));
  EXPECT_TRUE(sql::IsUniqueViolation(dup));
}

TEST_F(UserRepositoryTest, OAuthLookupsReadAbsentTextsAsPresentAndEmpty) {
  DBUser oauth = PasswordUser("octo");
  oauth.PasswordHash = "";
  oauth.AuthMethod = "oauth";
  oauth.Email = "octo@example.com";
  oauth.OAuthProvider = "github";
  RZ_ASSERT_OK(users().CreateUser(oauth));
  RZ_ASSERT_OK_AND_ASSIGN(auto by_email, users().FindUserByEmail("octo@example.com"));
  ASSERT_TRUE(by_email.has_value());
  // The provider id was never set on this user, and this lookup hands it back as present but
  // empty.
  EXPECT_EQ(by_email->OAuthProviderID, "");
  EXPECT_EQ(by_email->OAuthProvider, "github");

  // Has no WHERE because octo is the only user created here. The NULL email must then read back as
  // empty text.
  RZ_ASSERT_OK(pool().Exec("UPDATE users SET oauth_provider_id = '42', email = NULL"));
  RZ_ASSERT_OK_AND_ASSIGN(auto by_id, users().FindUserByOAuthID("github", "42"));
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->Email, "");
  // Provider and id must match together: 42 belongs to github, so the same number under gitlab
  // finds nobody.
  RZ_ASSERT_OK_AND_ASSIGN(auto none, users().FindUserByOAuthID("gitlab", "42"));
  EXPECT_EQ(none, std::nullopt);
}

TEST_F(UserRepositoryTest, UpdatesSetTheirColumnAndTime) {
  RZ_ASSERT_OK(users().CreateUser(PasswordUser("bob")));
  // The avatar names theme 900 and the user update names avatar 7, so the rows are added in that
  // order.
  RZ_ASSERT_OK(pool().Exec("INSERT INTO avatar_themes (id, name) VALUES (900, 'test-theme')"));
  RZ_ASSERT_OK(pool().Exec("INSERT INTO avatars (id, theme_id, name) VALUES (7, 900, 'A')"));
  RZ_ASSERT_OK(users().UpdateUserPassword("bob", "$2b$new"));
  RZ_ASSERT_OK(users().UpdateUserAvatar("bob", 7));
  RZ_ASSERT_OK(users().SetUserAdmin("bob", true));
  RZ_ASSERT_OK_AND_ASSIGN(auto got, users().GetUser("bob"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->PasswordHash, "$2b$new");
  EXPECT_EQ(got->AvatarID, 7);
  EXPECT_TRUE(got->IsAdmin);
  // Both times started equal in 2024, so this holds only if the updates stamped the current time.
  EXPECT_TRUE(got->UpdatedAt.After(got->CreatedAt));
  // nullopt clears the avatar; it does not mean leave it as it is.
  RZ_ASSERT_OK(users().UpdateUserAvatar("bob", std::nullopt));
  RZ_ASSERT_OK_AND_ASSIGN(got, users().GetUser("bob"));
  EXPECT_EQ(got->AvatarID, std::nullopt);
  // Updating an unknown user changes nothing and still succeeds, so success does not prove that
  // the user exists.
  RZ_EXPECT_OK(users().SetUserAdmin("nobody", true));
}

TEST_F(UserRepositoryTest, DeletingAUserKeepsOnlyTheSignInAudit) {
  RZ_ASSERT_OK(users().CreateUser(PasswordUser("bob")));
  const base::Time later = base::Time::Now().Add(std::chrono::hours(1));
  RZ_ASSERT_OK(SessionRepository(*db_).CreateSession(
      {.Token = HashToken("t"), .Username = "bob", .ExpiresAt = later, .CreatedAt = later}));
  // Each dependent table gets a row for bob first; otherwise the zero counts after the deletion
  // would prove nothing.
  RZ_ASSERT_OK(pool().Exec("INSERT INTO user_mfa_config (username) VALUES ('bob')"));
  RZ_ASSERT_OK(pool().Exec("INSERT INTO mfa_audit_log (username, action) VALUES ('bob', 'x')"));
  RZ_ASSERT_OK(
      pool().Exec("INSERT INTO mfa_temporary_tokens (token, username, expires_at) "
                  "VALUES ('h', 'bob', '2030-01-01')"));
  AuthAuditLog entry{.Username = "bob", .Action = "oauth_login_success"};
  RZ_ASSERT_OK(AuthAuditRepository(*db_).LogAuthAudit(entry));

  RZ_ASSERT_OK(users().DeleteUser("bob"));
  for (const char* table :
       {"users", "user_sessions", "user_mfa_config", "mfa_audit_log", "mfa_temporary_tokens"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // The sign-in audit row outlives the user, so a username in that table need not exist in users.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM auth_audit_logs WHERE username = 'bob'"), 1);
}

class SessionRepositoryTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // The sessions below belong to bob, so his user row is in place before a test runs.
    AddUser("bob");
  }
  SessionRepository sessions() { return SessionRepository(*db_); }

  // Returns the tokens in the order the repository lists them, so callers can check the order too.
  // A failed query is recorded as a test failure and gives an empty list.
  std::vector<std::string> ValidTokens() {
    auto list = sessions().ListValidSessions();
    EXPECT_TRUE(list.ok()) << list.error().message();
    std::vector<std::string> tokens;
    if (list) {
      for (const auto& s : *list) tokens.push_back(s.Token);
    }
    return tokens;
  }
};

TEST_F(SessionRepositoryTest, StoresOnlyTheHashAndFindsItAgain) {
  const std::string bearer = "bearer-token-value";
  const base::Time now = base::Time::Now();
  RZ_ASSERT_OK(sessions().CreateSession({.Token = HashToken(bearer),
                                         .Username = "bob",
                                         .ExpiresAt = now.Add(std::chrono::hours(24)),
                                         .CreatedAt = now}));
  // The raw bearer must not appear in the token column; only its hash may.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_sessions WHERE token = '" + bearer + "'"), 0);
  RZ_ASSERT_OK_AND_ASSIGN(auto got, sessions().GetSession(HashToken(bearer)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Username, "bob");
  // Compared in whole seconds, so a fraction of a second lost in storage does not matter.
  EXPECT_EQ(got->ExpiresAt.Unix(), now.Add(std::chrono::hours(24)).Unix());
  RZ_ASSERT_OK(sessions().DeleteSession(HashToken(bearer)));
  RZ_ASSERT_OK_AND_ASSIGN(got, sessions().GetSession(HashToken(bearer)));
  EXPECT_EQ(got, std::nullopt);
  // Deleting a session that does not exist is not an error.
  RZ_EXPECT_OK(sessions().DeleteSession("unknown"));
}

// Zones on both sides of UTC, as POSIX TZ texts (no zone database needed): a local-offset
// text compared with datetime('now') as text would drop valid sessions west of UTC and keep
// expired ones east of it.
TEST_F(SessionRepositoryTest, ExpiryIsJudgedAsAnInstantInAnyZone) {
  // POSIX TZ offsets have the opposite sign to the usual notation: <-08>8 lies eight hours west of
  // UTC and <+09>-9 nine hours east.
  for (const char* tz : {"<-08>8", "<+09>-9", "UTC0"}) {
    SCOPED_TRACE(tz);
    // Set before the times below are taken, so they are made and turned into text with this zone
    // in force.
    rezaza::testing::ScopedEnv zone("TZ", tz);
    // Each round reuses the same four tokens, so the rows of the zone before are cleared first.
    RZ_ASSERT_OK(pool().Exec("DELETE FROM user_sessions"));
    const base::Time now = base::Time::Now();
    // Creation times differ by whole minutes, which fixes the order of the list: valid at -2 comes
    // before old-valid at -3.
    const auto created = [&](int offset) { return now.Add(std::chrono::minutes(offset)); };
    RZ_ASSERT_OK(sessions().CreateSession({.Token = "valid",
                                           .Username = "bob",
                                           .ExpiresAt = now.Add(std::chrono::hours(1)),
                                           .CreatedAt = created(-2)}));
    RZ_ASSERT_OK(sessions().CreateSession({.Token = "expired",
                                           .Username = "bob",
                                           .ExpiresAt = now.Add(-std::chrono::hours(1)),
                                           .CreatedAt = created(-1)}));
    // Rows written before expiry was stored in UTC carry the local offset.
    RZ_ASSERT_OK(
        pool().Exec("INSERT INTO user_sessions (token, username, expires_at, created_at) VALUES "
                    "('old-valid', 'bob', ?, ?), ('old-expired', 'bob', ?, ?)",
                    sql::StoredTimeText(now.Add(std::chrono::hours(1))), sql::StoredTimeText(created(-3)),
                    sql::StoredTimeText(now.Add(-std::chrono::hours(1))), sql::StoredTimeText(created(-4))));

    EXPECT_THAT(ValidTokens(), ElementsAre("valid", "old-valid"));
    // Cleanup must judge both forms of stored expiry alike: of the four rows, expired and
    // old-expired go and two remain.
    RZ_ASSERT_OK(sessions().CleanupExpiredSessions());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM user_sessions"), 2);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM user_sessions WHERE token LIKE '%expired'"), 0);
  }
}

TEST_F(SessionRepositoryTest, ExpiryIsStoredInUtc) {
  // This zone is five hours ahead of UTC, so 10:00 local time must be stored as 05:00 with a
  // +00:00 offset.
  rezaza::testing::ScopedEnv zone("TZ", "<+05>-5");
  const base::Time at = base::Date(2030, 1, 2, 10, 0, 0, 0, base::Location::Local());
  RZ_ASSERT_OK(sessions().CreateSession(
      {.Token = "t", .Username = "bob", .ExpiresAt = at, .CreatedAt = at}));
  EXPECT_EQ(StoredText("SELECT expires_at FROM user_sessions"), "2030-01-02 05:00:00+00:00");
}

TEST_F(RepositoryTest, AuthAuditEntriesGetIdsAndPageNewestFirst) {
  AuthAuditRepository audit(*db_);
  for (int i = 1; i <= 4; ++i) {
    AuthAuditLog entry{.Username = "u" + std::to_string(i),
                       .Action = "login_denied_access_control",
                       .CreatedAt = base::Date(2024, 1, i, 0, 0, 0, 0, base::Location::UTC())};
    RZ_ASSERT_OK(audit.LogAuthAudit(entry));
    // LogAuthAudit writes the new row's id back into the entry it is given, here 1 to 4.
    EXPECT_EQ(entry.ID, i);
  }
  // The arguments are the page size and the number of rows to skip. Newest first the rows are u4,
  // u3, u2, u1, so skipping one and taking two gives u3 and u2.
  RZ_ASSERT_OK_AND_ASSIGN(auto page, audit.ListAuthAuditLogs(2, 1));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].Username, "u3");
  EXPECT_EQ(page[1].Username, "u2");
  // No email was set on the entry, and it reads back as empty text.
  EXPECT_EQ(page[0].Email, "");
}

}  // namespace
}  // namespace rezaza::database::testing

// The second-factor repository over a real file: the configuration upsert and disabling,
// the counts, the audit trail, and temporary tokens stored as hashes with their pending
// secret sealed.
#include "database/mfa_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "database/hash_token.h"
#include "repository_fixture.h"

namespace rezaza::database::testing {
namespace {

using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Exercises the second-factor repository on the database of RepositoryTest, with users bob and eve
// added first. Calls go through mfa(), which builds a new repository each time, so whatever one
// call leaves for the next must be in the database. The tests cover configuration, audit entries
// and temporary tokens, and look at the raw columns where the stored form differs from what the
// repository returns. The last two tests replace the key or the time zone to check the token paths
// under those conditions.
class MFARepositoryTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    AddUser("bob");
    AddUser("eve");
  }
  MFARepository mfa() { return MFARepository(*db_, TestKey()); }

  // Reads the clock once, so the expiry is exactly ten minutes after creation. Tests change single
  // fields of the result to get login or expired tokens.
  static MFATemporaryToken SetupToken(std::string bearer, std::string secret) {
    const base::Time now = base::Time::Now();
    return {.Token = std::move(bearer),
            .Username = "bob",
            .TokenType = "setup",
            .TOTPSecret = std::move(secret),
            .MaxAttempts = 5,
            .CreatedAt = now,
            .ExpiresAt = now.Add(std::chrono::minutes(10)),
            .IPAddress = "127.0.0.1",
            .UserAgent = "test"};
  }
};

TEST_F(MFARepositoryTest, StatsOfAnEmptyStoreAreZero) {
  RZ_ASSERT_OK_AND_ASSIGN(auto stats, mfa().GetMFAStats());
  // All four keys are present even when nothing is stored, so readers need not handle a missing
  // counter.
  EXPECT_THAT(
      stats, UnorderedElementsAre(Pair("mfa_enabled_users", 0), Pair("successful_verifications", 0),
                                  Pair("failed_verifications", 0), Pair("backup_code_usages", 0)));
}

TEST_F(MFARepositoryTest, StatsAndAuditLogCountWhatWasLogged) {
  RZ_ASSERT_OK(mfa().SaveMFAConfig({.Username = "bob", .IsEnabled = true}));
  // Has a configuration row but is not enabled, so mfa_enabled_users counts bob alone.
  RZ_ASSERT_OK(mfa().SaveMFAConfig({.Username = "eve", .IsEnabled = false}));
  struct Entry {
    const char* user;
    const char* action;
    const char* method;
    bool success;
  };
  for (const Entry& e : {Entry{"bob", "verification_success", "totp", true},
                         Entry{"bob", "verification_failed", "totp", false},
                         Entry{"bob", "backup_code_used", "backup_code", true},
                         Entry{"eve", "verification_failed", "totp", false}}) {
    RZ_ASSERT_OK(mfa().LogMFAAudit(
        {.Username = e.user, .Action = e.action, .Method = e.method, .Success = e.success}));
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto stats, mfa().GetMFAStats());
  // The two successes are bob's code and his backup code, so a used backup code is counted under
  // both headings. The figures span all users: the two failures are one of bob's and one of eve's.
  EXPECT_EQ(stats, (std::map<std::string, std::int64_t>{{"mfa_enabled_users", 1},
                                                        {"successful_verifications", 2},
                                                        {"failed_verifications", 2},
                                                        {"backup_code_usages", 1}}));

  // Newest first: make the order of the entries' times explicit.
  RZ_ASSERT_OK(pool().Exec("UPDATE mfa_audit_log SET created_at = '2024-01-0' || id"));
  // Bob's entries from newest to oldest are backup code, failure, success. Skipping one and taking
  // two leaves failure and success, and eve's later entry must not shift the page.
  RZ_ASSERT_OK_AND_ASSIGN(auto page, mfa().GetMFAAuditLog("bob", 2, 1));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].Action, "verification_failed");
  EXPECT_EQ(page[1].Action, "verification_success");
  EXPECT_EQ(page[0].Reason, "");
}

TEST_F(MFARepositoryTest, ConfigUpsertKeepsCreationAndDisableKeepsLastVerification) {
  const base::Time created = base::Date(2024, 1, 1, 0, 0, 0, 0, base::Location::UTC());
  const base::Time verified = base::Date(2024, 2, 1, 0, 0, 0, 0, base::Location::UTC());
  RZ_ASSERT_OK(mfa().SaveMFAConfig(
      {.Username = "bob", .IsEnabled = false, .TOTPSecret = "sealed", .CreatedAt = created}));
  // Saving again for the same user replaces the settings, but the creation time sent here is
  // ignored and the first one stays.
  RZ_ASSERT_OK(mfa().SaveMFAConfig({.Username = "bob",
                                    .IsEnabled = true,
                                    .TOTPSecret = "s2",
                                    .TOTPSecretIV = "iv",
                                    .BackupCodes = R"(["h1"])",
                                    .MFAEnabledAt = verified,
                                    .LastVerifiedAt = verified,
                                    .LastVerificationMethod = "totp",
                                    .CreatedAt = verified}));
  RZ_ASSERT_OK_AND_ASSIGN(auto got, mfa().GetMFAConfig("bob"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->IsEnabled);
  EXPECT_EQ(got->TOTPSecret, "s2");
  EXPECT_EQ(got->CreatedAt, created);
  EXPECT_EQ(got->MFAEnabledAt, verified);

  // Disabling keeps the row. It clears the secret, its IV, the backup codes and the enabling time,
  // while the record of the last verification remains.
  RZ_ASSERT_OK(mfa().DisableMFAForUser("bob"));
  RZ_ASSERT_OK_AND_ASSIGN(got, mfa().GetMFAConfig("bob"));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->IsEnabled);
  EXPECT_EQ(got->TOTPSecret, std::nullopt);
  EXPECT_EQ(got->TOTPSecretIV, std::nullopt);
  EXPECT_EQ(got->BackupCodes, std::nullopt);
  EXPECT_EQ(got->MFAEnabledAt, std::nullopt);
  EXPECT_EQ(got->LastVerifiedAt, verified);
  EXPECT_EQ(got->LastVerificationMethod, "totp");

  // eve exists as a user but has no configuration, which reads as an empty optional and not as an
  // error.
  RZ_ASSERT_OK_AND_ASSIGN(auto none, mfa().GetMFAConfig("eve"));
  EXPECT_EQ(none, std::nullopt);
}

TEST_F(MFARepositoryTest, TemporaryTokenIsStoredHashedWithItsSecretSealed) {
  const std::string bearer = "mfa-bearer-token";
  const std::string secret = "JBFHX9CSUMMI2IFV";
  RZ_ASSERT_OK(mfa().SaveMFATemporaryToken(SetupToken(bearer, secret)));

  // The column holds the hash of the bearer token, so the row alone does not give the token a
  // client must present.
  EXPECT_EQ(StoredText("SELECT token FROM mfa_temporary_tokens"), HashToken(bearer));
  const auto stored_secret = StoredText("SELECT totp_secret FROM mfa_temporary_tokens");
  ASSERT_TRUE(stored_secret.has_value());
  EXPECT_THAT(*stored_secret, StartsWith("enc:"));
  // The prefix alone would not prove sealing, so the plain secret must also be absent from the
  // stored text.
  EXPECT_EQ(stored_secret->find(secret), std::string::npos);

  RZ_ASSERT_OK_AND_ASSIGN(auto got, mfa().GetMFATemporaryToken(bearer));
  ASSERT_TRUE(got.has_value());
  // The caller gets back the bearer value and the opened secret, not the stored forms.
  EXPECT_EQ(got->Token, bearer);
  EXPECT_EQ(got->TOTPSecret, secret);
  EXPECT_EQ(got->TokenType, "setup");
  EXPECT_EQ(got->MaxAttempts, 5);

  got->Attempts = 2;
  got->Verified = true;
  // The record carries the bearer token, not its hash, and the update must still find the hashed
  // row. The count below confirms that both fields reached it.
  RZ_ASSERT_OK(mfa().UpdateMFATemporaryToken(*got));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mfa_temporary_tokens WHERE attempts = 2 AND verified = 1"),
            1);

  RZ_ASSERT_OK(mfa().DeleteMFATemporaryToken(got->Token));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mfa_temporary_tokens"), 0);
  // After deletion the lookup succeeds with an empty optional, as it does for a token that was
  // never stored.
  RZ_ASSERT_OK_AND_ASSIGN(got, mfa().GetMFATemporaryToken(bearer));
  EXPECT_EQ(got, std::nullopt);
}

TEST_F(MFARepositoryTest, SecretWithoutTheSealPrefixReadsBackUnchanged) {
  // Written directly to get a secret without the "enc:" prefix. The token is still hashed, because
  // GetMFATemporaryToken("b") looks the row up by its hash.
  RZ_ASSERT_OK(pool().Exec(
      "INSERT INTO mfa_temporary_tokens (token, username, token_type, totp_secret, expires_at, "
      "ip_address, user_agent) VALUES (?, 'bob', 'setup', 'PLAINSECRET', '2030-01-01', '', '')",
      HashToken("b")));
  RZ_ASSERT_OK_AND_ASSIGN(auto got, mfa().GetMFATemporaryToken("b"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->TOTPSecret, "PLAINSECRET");
}

TEST_F(MFARepositoryTest, WithoutTheConnectorKeyOnlySetupSecretsFail) {
  // The repository can be built with an unavailable key; the error appears only when a secret has
  // to be sealed.
  MFARepository no_key(*db_, connectors::ConnectorKey::Unavailable(base::Error("gone")));
  RZ_ASSERT_ERROR_AND_ASSIGN(base::Error err, no_key.SaveMFATemporaryToken(SetupToken("a", "S")));
  EXPECT_THAT(err.message(), StartsWith("failed to seal pending TOTP secret: "));
  // A failed seal stops the save before anything is written, so no row with a plain or missing
  // secret is left.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mfa_temporary_tokens"), 0);
  // An empty secret needs no sealing, so login tokens can be saved and read without the key.
  MFATemporaryToken login = SetupToken("b", "");
  login.TokenType = "login";
  RZ_EXPECT_OK(no_key.SaveMFATemporaryToken(login));
  RZ_ASSERT_OK_AND_ASSIGN(auto got, no_key.GetMFATemporaryToken("b"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->TOTPSecret, "");
}

TEST_F(MFARepositoryTest, DeleteExpiredRemovesOnlyExpiredTokensInAnyZone) {
  // In this POSIX notation the sign is reversed: the zone is nine hours ahead of UTC. It is set
  // before the tokens are made, so their times are taken under it.
  rezaza::testing::ScopedEnv zone("TZ", "<+09>-9");
  MFATemporaryToken live = SetupToken("live", "");
  MFATemporaryToken old = SetupToken("old", "");
  // One minute past its expiry. At 12:00 UTC that is 11:59 UTC or 20:59 local time, so comparing
  // the local text with a UTC clock would wrongly keep it.
  old.ExpiresAt = base::Time::Now().Add(-std::chrono::minutes(1));
  RZ_ASSERT_OK(mfa().SaveMFATemporaryToken(live));
  RZ_ASSERT_OK(mfa().SaveMFATemporaryToken(old));
  // An expiry written in UTC by another writer is judged by its instant too.
  RZ_ASSERT_OK(pool().Exec(
      "INSERT INTO mfa_temporary_tokens (token, username, expires_at) VALUES ('utc', 'bob', ?)",
      sql::StoredTimeText(base::Time::Now().Add(std::chrono::minutes(30)).UTC())));
  RZ_ASSERT_OK(mfa().DeleteExpiredMFATemporaryTokens());
  // The live token and the one with the UTC expiry remain. The latter would be lost if its text,
  // say 12:30, were compared with a local clock showing 21:00.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM mfa_temporary_tokens"), 2);
  RZ_ASSERT_OK_AND_ASSIGN(auto got, mfa().GetMFATemporaryToken("old"));
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace rezaza::database::testing
